// The task sidebar and the task title: the last task list, opening, creating, renaming and deleting tasks.

import { $, el, setText } from '../shared/dom.js';
import { pressGuard, syncList } from '../shared/keyed.js';
import { SEND } from '../shared/protocol.js';
import { readTaskList } from '../shared/tasks.js';
import { relativeTime } from '../shared/text.js';
import { dropPane, NEW_PANE, newPane, paneForTask, panes, replayWaitingPanes, showPane } from './chat.js';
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
  replayWaitingPanes();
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

// The sidebar, newest task first, updated in place (see shared/keyed.js): a click held across an update still
// lands, the focus stays where it was, and an open task menu stays open while its task is listed.
let guard = null;

export function renderTaskList() {
  const list = $('task-list');
  if (!guard) guard = pressGuard(list, renderTaskList);
  if (guard.held()) return;
  if (openMenu && !openMenu.isConnected) openMenu = null;
  if (!S.tasks.length) {
    closeTaskMenu();
    if (!(list.childElementCount === 1 && list.firstElementChild.classList.contains('task-empty'))) {
      list.textContent = '';
      list.appendChild(el('li', 'task-empty', '还没有任务'));
    }
    return;
  }
  syncList(list, S.tasks.slice().reverse(), { key: (t) => t.id, create: taskItem, update: updateTaskItem });
}

function taskItem(t) {
  const id = t.id;
  const item = el('li', 'task');
  const open = el('button', 'task-open');
  open.type = 'button';
  open.dataset.id = id;
  open.append(el('span', 'task-name'), el('span', 'task-meta'));
  open.addEventListener('click', () => openTask(id));
  const more = el('button', 'icon-btn task-more', '⋯');
  more.type = 'button';
  more.setAttribute('aria-haspopup', 'menu');
  more.addEventListener('click', (e) => {
    e.stopPropagation();
    showTaskMenu(item, taskById(id) || t);
  });
  item.append(open, more);
  return item;
}

function updateTaskItem(item, t) {
  const name = t.name || '未命名任务';
  item.classList.toggle('active', t.active);
  item.classList.toggle('viewing', !S.newTaskView && t.id === S.viewTaskId);
  const open = item.firstElementChild;
  const more = open.nextElementSibling;
  setText(open.querySelector('.task-name'), name);
  setText(open.querySelector('.task-meta'), relativeTime(t.created_at) + (t.active ? '（' + t.messages + ' 条消息）' : ''));
  let mark = open.querySelector('.task-active-mark');
  if (t.active && !mark) {
    open.setAttribute('aria-current', 'true');
    mark = el('span', 'task-active-mark', '● 当前');
    open.appendChild(mark);
  } else if (!t.active && mark) {
    open.removeAttribute('aria-current');
    mark.remove();
  }
  const label = '任务菜单：' + name;
  if (more.getAttribute('aria-label') !== label) more.setAttribute('aria-label', label);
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
    const current = taskById(task.id) || task;
    const answer = window.prompt('新的任务名称', current.name);
    if (answer === null) return;
    const name = answer.trim();
    if (!name) return;
    send({ type: SEND.TASK_RENAME, id: task.id, name });
  });
  del.addEventListener('click', () => {
    closeTaskMenu();
    const current = taskById(task.id) || task;
    if (window.confirm('删除任务「' + (current.name || '未命名任务') + '」？')) send({ type: SEND.TASK_DELETE, id: task.id });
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
