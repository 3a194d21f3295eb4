// The chat area: one pane per task that was shown, the user's bubbles and system lines, and the scroll position.

import { $, el } from '../shared/dom.js';
import { clockTime } from '../shared/text.js';
import { renderHistory } from './history.js';
import { taskById } from './tasks.js';

export function chat() {
  return $('chat');
}

export function nearBottom() {
  const c = chat();
  return c.scrollHeight - c.scrollTop - c.clientHeight < 80;
}

export function scrollToBottom() {
  const c = chat();
  c.scrollTop = c.scrollHeight;
}

// One pane per task that was shown, so switching back and forth keeps a live run's timeline; a pane is built
// from the task's history the first time it is needed. NEW_PANE holds the unsaved new task.
export const NEW_PANE = '\u0000new';
export const panes = new Map();
export let currentPane = null;

export function makePane() {
  const p = el('div', 'pane');
  p.hidden = true;
  chat().appendChild(p);
  return p;
}

export function updateWelcome() {
  const hide = !!(currentPane && currentPane.childElementCount);
  // Runs every frame; assigning the unchanged value would still mark the page's style for recalculation.
  if ($('welcome').hidden !== hide) $('welcome').hidden = hide;
}

export function showPane(p) {
  for (const other of panes.values()) other.hidden = other !== p;
  p.hidden = false;
  currentPane = p;
  updateWelcome();
  scrollToBottom();
}

// Panes made for a task whose summary did not carry its conversation (only the active task's does): each is
// filled from the first task list that carries it, unless something was shown in it meanwhile.
const unreplayed = new Set();

export function paneForTask(id) {
  let p = panes.get(id);
  if (!p) {
    p = makePane();
    panes.set(id, p);
    const task = taskById(id);
    if (task && task.historyKnown) renderHistory(task, p);
    else unreplayed.add(id);
  }
  return p;
}

export function replayWaitingPanes() {
  for (const id of Array.from(unreplayed)) {
    const p = panes.get(id);
    const task = taskById(id);
    if (p && task && !task.historyKnown) continue;
    unreplayed.delete(id);
    if (p && task && !p.childElementCount) renderHistory(task, p);
  }
}

export function newPane() {
  const old = panes.get(NEW_PANE);
  if (old && !old.childElementCount) return old;
  if (old) {
    old.remove();
    panes.delete(NEW_PANE);
  }
  const p = makePane();
  panes.set(NEW_PANE, p);
  return p;
}

export function pane() {
  if (!currentPane) showPane(newPane());
  return currentPane;
}

export function dropPane(id) {
  const p = panes.get(id);
  if (!p) return;
  panes.delete(id);
  unreplayed.delete(id);
  if (p === currentPane) {
    p.textContent = '';
    panes.set(id, p);
    updateWelcome();
  } else {
    p.remove();
  }
}

export function appendUser(text, ts, target) {
  const b = el('div', 'bubble user');
  b.appendChild(el('div', 'bubble-text', text));
  const time = clockTime(ts || Date.now() / 1000);
  if (time) b.appendChild(el('div', 'bubble-time', time));
  (target || pane()).appendChild(b);
  updateWelcome();
  return b;
}

export function appendSystemLine(text, cls, target) {
  const line = el('div', 'system-line' + (cls ? ' ' + cls : ''), text);
  (target || pane()).appendChild(line);
  updateWelcome();
  return line;
}
