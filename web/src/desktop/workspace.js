// The workspace picker: browse the service's directories and set the active task's working directory.

import { $, el } from '../shared/dom.js';
import { SEND } from '../shared/protocol.js';
import { isBlank, str } from '../shared/text.js';
import { send } from './link.js';
import { notice } from './notices.js';
import { S } from './state.js';
import { taskById } from './tasks.js';

export const picker = { path: '' };

export function pathSep() {
  return S.platform === 'windows' ? '\\' : '/';
}

export function joinPath(base, name) {
  if (!base) return name;
  const sep = pathSep();
  return base.endsWith(sep) || base.endsWith('/') ? base + name : base + sep + name;
}

export function parentPath(path) {
  const sep = pathSep();
  let p = path;
  if (p.length > 1 && (p.endsWith(sep) || p.endsWith('/')) && !/^[A-Za-z]:[\\/]$/.test(p)) p = p.slice(0, -1);
  if (/^[A-Za-z]:[\\/]?$/.test(p)) return '';
  const i = Math.max(p.lastIndexOf(sep), p.lastIndexOf('/'));
  if (i < 0) return '';
  if (i === 0) return sep;
  const head = p.slice(0, i);
  return /^[A-Za-z]:$/.test(head) ? head + sep : head;
}

export function listDirs(path) {
  const msg = { type: SEND.LIST_DIRS };
  if (!isBlank(path)) msg.path = path;
  $('ws-dirs').textContent = '';
  $('ws-dirs').appendChild(el('li', 'dir-empty', '加载中…'));
  send(msg);
}

export function openWorkspacePicker() {
  const active = taskById(S.activeTaskId);
  if (!active) {
    notice('请先创建或选择一个任务', 'error');
    return;
  }
  picker.path = active.workspace || '';
  $('ws-path').value = picker.path;
  $('workspace-dialog').showModal();
  listDirs(picker.path);
}

export function onDirList(m) {
  const dialog = $('workspace-dialog');
  if (!dialog.open) return;
  picker.path = str(m.path);
  $('ws-path').value = picker.path;
  const list = $('ws-dirs');
  list.textContent = '';
  const dirs = Array.isArray(m.dirs) ? m.dirs.map(str) : [];
  if (!dirs.length) {
    list.appendChild(el('li', 'dir-empty', picker.path ? '没有子目录' : '没有可列出的根目录，请直接输入路径'));
    return;
  }
  for (const d of dirs) {
    const li = el('li');
    const b = el('button', 'dir', '📁 ' + d);
    b.type = 'button';
    b.addEventListener('click', () => listDirs(joinPath(picker.path, d)));
    li.appendChild(b);
    list.appendChild(li);
  }
}

export function chooseWorkspace() {
  const path = $('ws-path').value.trim();
  if (!path) return;
  if (send({ type: SEND.TASK_SET_WORKSPACE, workspace: path })) $('workspace-dialog').close();
}
