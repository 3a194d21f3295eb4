// The task list of the phone and the replay of the active task's conversation.

import { $, el } from '../shared/dom.js';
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

export function renderTasks() {
  const list = $('task-list');
  list.textContent = '';
  if (!S.tasks.length) list.appendChild(el('li', 'empty', '还没有任务'));
  for (const t of S.tasks.slice().reverse()) {
    const li = el('li');
    const b = el('button', 'task' + (t.active ? ' active' : ''));
    b.type = 'button';
    b.appendChild(el('span', 'name', t.name || '未命名任务'));
    if (t.active) b.appendChild(el('span', 'meta', '（' + t.messages + ' 条消息）'));
    b.addEventListener('click', () => {
      send({ type: SEND.TASK_SWITCH, id: t.id });
      closePanels();
    });
    li.appendChild(b);
    list.appendChild(li);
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
