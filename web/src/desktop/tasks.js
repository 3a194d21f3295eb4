// The task sidebar and the task title: the last task list, opening, creating, renaming and deleting tasks.

import { $, el } from '../shared/dom.js';
import { SEND } from '../shared/protocol.js';
import { readTaskList } from '../shared/tasks.js';
import { relativeTime } from '../shared/text.js';
import { dropPane, NEW_PANE, newPane, paneForTask, panes, showPane } from './chat.js';
import { send } from './link.js';
import { notice } from './notices.js';
import { closeSidebar } from './sidebar.js';
import { S } from './state.js';

export function taskById(id) {
  return S.tasks.find((t) => t.id === id) || null;
}

export function onTaskList(m) {
  S.tasks = readTaskList(m);
  const active = S.tasks.find((t) => t.active);
  S.activeTaskId = active ? active.id : '';

  if (S.newTaskView) {
    // The first message of a new task created it; it is now the active one, and its pane already shows it.
    if (S.newTaskSent && S.activeTaskId) {
      const p = panes.get(NEW_PANE);
      panes.delete(NEW_PANE);
      if (p && !panes.has(S.activeTaskId)) panes.set(S.activeTaskId, p);
      S.viewTaskId = S.activeTaskId;
      S.newTaskView = false;
      S.newTaskSent = false;
      showPane(paneForTask(S.viewTaskId));
    }
  } else if (S.pendingSwitch && S.pendingSwitch === S.activeTaskId) {
    S.pendingSwitch = null;
    S.viewTaskId = S.activeTaskId;
    showPane(paneForTask(S.viewTaskId));
  } else if (S.viewTaskId === null || !taskById(S.viewTaskId)) {
    S.viewTaskId = S.activeTaskId || null;
    if (S.viewTaskId) {
      showPane(paneForTask(S.viewTaskId));
    } else {
      S.newTaskView = true;
      S.newTaskSent = false;
      showPane(newPane());
    }
  }
  renderTaskList();
  renderTitle();
}

export function renderTitle() {
  const task = S.newTaskView ? null : taskById(S.viewTaskId);
  $('task-title').textContent = task ? task.name : '新任务';
  document.title = (task ? task.name + ' · ' : '') + 'Pelmox 工作台';
  const active = taskById(S.activeTaskId);
  const ws = active && active.workspace;
  $('workspace-label').textContent = ws || '未设置工作目录';
  $('workspace-btn').title = ws ? '工作目录：' + ws : '选择工作目录';
}

export let openMenu = null;

export function closeTaskMenu() {
  if (openMenu) {
    openMenu.remove();
    openMenu = null;
  }
}

export function renderTaskList() {
  closeTaskMenu();
  const list = $('task-list');
  list.textContent = '';
  if (!S.tasks.length) {
    list.appendChild(el('li', 'task-empty', '还没有任务'));
    return;
  }
  for (const t of S.tasks.slice().reverse()) {
    const item = el('li', 'task');
    if (t.active) item.classList.add('active');
    if (!S.newTaskView && t.id === S.viewTaskId) item.classList.add('viewing');
    const open = el('button', 'task-open');
    open.type = 'button';
    open.dataset.id = t.id;
    const name = el('span', 'task-name', t.name || '未命名任务');
    const meta = el('span', 'task-meta', relativeTime(t.created_at));
    if (t.active) meta.textContent += '（' + t.messages + ' 条消息）';
    open.append(name, meta);
    if (t.active) {
      open.setAttribute('aria-current', 'true');
      open.appendChild(el('span', 'task-active-mark', '● 当前'));
    }
    open.addEventListener('click', () => openTask(t.id));
    const more = el('button', 'icon-btn task-more', '⋯');
    more.type = 'button';
    more.setAttribute('aria-label', '任务菜单：' + (t.name || '未命名任务'));
    more.setAttribute('aria-haspopup', 'menu');
    more.addEventListener('click', (e) => {
      e.stopPropagation();
      showTaskMenu(item, t);
    });
    item.append(open, more);
    list.appendChild(item);
  }
}

export function showTaskMenu(item, task) {
  const wasOpen = openMenu && openMenu.parentNode === item;
  closeTaskMenu();
  if (wasOpen) return;
  const menu = el('div', 'task-menu');
  menu.setAttribute('role', 'menu');
  const rename = el('button', null, '重命名');
  rename.type = 'button';
  rename.setAttribute('role', 'menuitem');
  const del = el('button', 'danger', '删除');
  del.type = 'button';
  del.setAttribute('role', 'menuitem');
  rename.addEventListener('click', () => {
    closeTaskMenu();
    const answer = window.prompt('新的任务名称', task.name);
    if (answer === null) return;
    const name = answer.trim();
    if (!name) return;
    send({ type: SEND.TASK_RENAME, id: task.id, name });
  });
  del.addEventListener('click', () => {
    closeTaskMenu();
    if (window.confirm('删除任务「' + (task.name || '未命名任务') + '」？')) send({ type: SEND.TASK_DELETE, id: task.id });
  });
  menu.append(rename, del);
  item.appendChild(menu);
  openMenu = menu;
  rename.focus();
}

export function openTask(id) {
  closeSidebar();
  S.newTaskView = false;
  S.newTaskSent = false;
  if (id === S.activeTaskId && id === S.viewTaskId) return;
  S.pendingSwitch = id;
  send({ type: SEND.TASK_SWITCH, id });
}

export function startNewTask() {
  closeSidebar();
  S.newTaskView = true;
  S.newTaskSent = false;
  S.pendingSwitch = null;
  showPane(newPane());
  renderTaskList();
  renderTitle();
  $('input').focus();
}

export function onContextCleared() {
  if (S.activeTaskId) dropPane(S.activeTaskId);
  notice('上下文已清空');
  send({ type: SEND.TASK_LIST });
}
