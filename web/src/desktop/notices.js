// Short notices in the corner: request errors, progress, and what needs no place in the conversation.

import { $, el } from '../shared/dom.js';

export function notice(text, kind) {
  const box = $('notices');
  const n = el('div', 'notice' + (kind ? ' ' + kind : ''), text);
  box.appendChild(n);
  while (box.children.length > 4) box.removeChild(box.firstChild);
  setTimeout(() => n.remove(), 5000);
}
