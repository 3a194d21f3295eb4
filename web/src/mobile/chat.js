// The chat pane of the phone: bubbles, cards and short notices (toasts).

import { $, el } from '../shared/dom.js';
import { hourMinute } from '../shared/text.js';

export function toast(text, kind) {
  const box = $('toasts');
  const t = el('div', 'toast' + (kind ? ' ' + kind : ''), text);
  box.appendChild(t);
  while (box.children.length > 3) box.removeChild(box.firstChild);
  setTimeout(() => t.remove(), 4000);
}

export function add(node) {
  $('chat').appendChild(node);
  $('welcome').hidden = true;
  return node;
}

export function userBubble(text, ts) {
  const b = el('div', 'bubble user');
  b.appendChild(el('div', 'text', text));
  const time = hourMinute(ts || Date.now() / 1000);
  if (time) b.appendChild(el('div', 'time', time));
  return add(b);
}

export function card(cls, title) {
  const c = el('div', 'card ' + cls);
  if (title !== undefined) c.appendChild(el('div', 'card-title', title));
  return add(c);
}
