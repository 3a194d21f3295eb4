// Pelmox mobile remote: a compact chat for the same agent over the same WebSocket protocol. Every run is
// broadcast, so a run started on the desktop shows up here and its approvals can be answered here.

import { $ } from '../shared/dom.js';
import { authRequired, storedToken } from '../shared/auth.js';
import { SEND } from '../shared/protocol.js';
import { storage } from '../shared/storage.js';
import { autoSize, submit } from './composer.js';
import { connect, link, send } from './link.js';
import { logout, showLogin, submitLogin } from './login.js';
import { closePanels, openPanel } from './panels.js';
import { endInProgress } from './run.js';
import { SERVER_KEY, serverFetch } from './server.js';
import { S } from './state.js';
import { applySelection } from './status.js';

export function bind() {
  const input = $('input');
  $('composer').addEventListener('submit', (e) => {
    e.preventDefault();
    submit();
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      submit();
    }
  });
  input.addEventListener('input', autoSize);
  $('tasks-btn').addEventListener('click', () => openPanel('tasks-panel'));
  $('status-btn').addEventListener('click', () => openPanel('status-panel'));
  $('tasks-close').addEventListener('click', closePanels);
  $('status-close').addEventListener('click', closePanels);
  $('scrim').addEventListener('click', closePanels);
  $('status-refresh').addEventListener('click', () => send({ type: SEND.GET_STATUS }));
  $('new-task-btn').addEventListener('click', () => {
    const answer = window.prompt('新任务名称（可留空）', '');
    if (answer === null) return;
    const msg = { type: SEND.TASK_CREATE };
    if (answer.trim()) msg.name = answer.trim();
    send(msg);
    closePanels();
  });
  $('clear-btn').addEventListener('click', () => {
    if (!window.confirm('清空当前任务的上下文？')) return;
    const msg = { type: SEND.CLEAR_CONTEXT };
    if (S.activeTaskId) msg.task_id = S.activeTaskId;
    send(msg);
    closePanels();
  });
  $('provider-select').addEventListener('change', applySelection);
  $('model-apply').addEventListener('click', applySelection);
  $('model-input').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      applySelection();
    }
  });
  $('autonomy-select').addEventListener('change', (e) => send({ type: SEND.SET_AUTONOMY, level: e.target.value }));
  $('server-save').addEventListener('click', () => {
    const v = $('server-url').value.trim();
    if (v) storage.set('localStorage', SERVER_KEY, v);
    else storage.remove('localStorage', SERVER_KEY);
    closePanels();
    if (link.disconnect()) endInProgress();
    S.shownTaskId = null;
    connect();
  });
  $('logout-btn').addEventListener('click', logout);
  $('login-form').addEventListener('submit', submitLogin);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') closePanels();
  });
}

export async function start() {
  bind();
  // When the service cannot be asked, connect anyway: the socket tells.
  const required = (await authRequired(serverFetch)) === true;
  if (required && !storedToken()) showLogin();
  else connect();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
