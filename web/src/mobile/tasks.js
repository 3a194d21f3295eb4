// The task list of the phone and the replay of the active task's conversation.

import { $, el, setText } from '../shared/dom.js';
import { pressGuard, syncList } from '../shared/keyed.js';
import { renderMarkdown } from '../shared/markdown.js';
import { SEND, SUMMARY_MARK } from '../shared/protocol.js';
import { readTaskList } from '../shared/tasks.js';
import { isBlank, str } from '../shared/text.js';
import { add, card, userBubble } from './chat.js';
import { send } from './link.js';
import { closePanels } from './panels.js';
import { S } from './state.js';

export function onTaskList(m) {
  S.tasks = readTaskList(m);
  const active = S.tasks.find((t) => t.active);
  S.activeTaskId = active ? active.id : '';
  $('task-name').textContent = active ? active.name : 'Pelmox';
  renderTasks();
  // The page follows the active task, whose summary carries its conversation.
  if (S.activeTaskId !== S.shownTaskId && !S.run && S.awaiting === 0) {
    S.shownTaskId = S.activeTaskId;
    replay(active);
  }
}

// The task list, newest first, updated in place (see shared/keyed.js): a tap or click held across an update
// still lands, and the focus stays on its task.
let guard = null;

export function renderTasks() {
  const list = $('task-list');
  if (!guard) guard = pressGuard(list, renderTasks);
  if (guard.held()) return;
  if (!S.tasks.length) {
    if (!(list.childElementCount === 1 && list.firstElementChild.classList.contains('empty'))) {
      list.textContent = '';
      list.appendChild(el('li', 'empty', '还没有任务'));
    }
    return;
  }
  syncList(list, S.tasks.slice().reverse(), { key: (t) => t.id, create: taskItem, update: updateTaskItem });
}

function taskItem(t) {
  const id = t.id;
  const li = el('li');
  const b = el('button', 'task');
  b.type = 'button';
  b.appendChild(el('span', 'name'));
  b.addEventListener('click', () => {
    send({ type: SEND.TASK_SWITCH, id });
    closePanels();
  });
  li.appendChild(b);
  return li;
}

function updateTaskItem(li, t) {
  const b = li.firstElementChild;
  b.classList.toggle('active', t.active);
  setText(b.firstElementChild, t.name || '未命名任务');
  let meta = b.querySelector('.meta');
  if (t.active) {
    if (!meta) meta = b.appendChild(el('span', 'meta'));
    setText(meta, '（' + t.messages + ' 条消息）');
  } else if (meta) {
    meta.remove();
  }
}

// A short replay of a task's conversation: the user's messages and the assistant's answers.
export function replay(task) {
  const c = $('chat');
  const welcome = $('welcome');
  c.textContent = '';
  c.appendChild(welcome);
  welcome.hidden = false;
  if (!task || !Array.isArray(task.history)) return;
  for (const msg of task.history) {
    if (!msg || typeof msg !== 'object') continue;
    const content = str(msg.content);
    if (msg.role === 'user') {
      userBubble(content, Number(msg.ts) || 0);
    } else if (msg.role === 'assistant') {
      for (const call of Array.isArray(msg.tool_calls) ? msg.tool_calls : []) {
        const fn = call && call.function && typeof call.function === 'object' ? call.function : {};
        card('tool', '🔧 ' + str(fn.name));
      }
      if (!isBlank(content) && !(Array.isArray(msg.tool_calls) && msg.tool_calls.length)) {
        const b = el('div', 'bubble assistant closing');
        const t = el('div', 'text');
        renderMarkdown(t, content.trim());
        b.appendChild(t);
        add(b);
      }
    } else if (msg.role === 'system' && content.includes(SUMMARY_MARK)) {
      card('status', 'ℹ️ ' + content);
    }
  }
  c.scrollTop = c.scrollHeight;
}
