// Pelmox desktop workbench: wiring of the page's controls and the start-up.

import { $ } from '../shared/dom.js';
import { authRequired, storedToken } from '../shared/auth.js';
import { fetchWithLimit } from '../shared/http.js';
import { SEND } from '../shared/protocol.js';
import { autoSize, onKeyDown, submitInput } from './composer.js';
import { kb, KB_PAGE, loadKbDocs, openKb } from './kb.js';
import { connect, send } from './link.js';
import { showLogin, submitLogin } from './login.js';
import { closePalette, palette, updatePalette } from './palette.js';
import { updateRunning } from './run_state.js';
import { applyTheme, renderAvatarGrid, renderIdentity, toggleTheme } from './settings.js';
import { closeSidebar, openSidebar } from './sidebar.js';
import { S } from './state.js';
import { closeTaskMenu, openMenu, renderTaskList, startNewTask } from './tasks.js';
import { toggleVoice } from './voice.js';
import { chooseWorkspace, listDirs, openWorkspacePicker, parentPath } from './workspace.js';

export function bind() {
  const input = $('input');
  $('composer').addEventListener('submit', (e) => {
    e.preventDefault();
    submitInput();
  });
  input.addEventListener('keydown', onKeyDown);
  input.addEventListener('input', () => {
    palette.index = 0;
    updatePalette();
    autoSize();
  });
  input.addEventListener('blur', () => setTimeout(closePalette, 150));

  $('stop-btn').addEventListener('click', () => {
    send({ type: SEND.STOP });
    input.focus();
  });
  $('clear-btn').addEventListener('click', () => {
    if (!window.confirm('清空当前任务的上下文？')) return;
    const msg = { type: SEND.CLEAR_CONTEXT };
    if (S.activeTaskId) msg.task_id = S.activeTaskId;
    send(msg);
    input.focus();
  });
  $('mic-btn').addEventListener('click', toggleVoice);
  $('new-task-btn').addEventListener('click', startNewTask);

  $('provider-select').addEventListener('change', (e) => {
    const id = e.target.value;
    if (id === S.currentProvider) return;
    if (send({ type: SEND.SET_PROVIDER, name: id })) S.currentProvider = id;
    else e.target.value = S.currentProvider;
  });
  $('autonomy-select').addEventListener('change', (e) => {
    const level = e.target.value;
    if (send({ type: SEND.SET_AUTONOMY, level })) S.autonomy = level;
    else e.target.value = S.autonomy;
  });

  $('workspace-btn').addEventListener('click', openWorkspacePicker);
  $('ws-up').addEventListener('click', () => listDirs(parentPath($('ws-path').value.trim())));
  $('ws-go').addEventListener('click', () => listDirs($('ws-path').value.trim()));
  $('ws-path').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      listDirs($('ws-path').value.trim());
    }
  });
  $('ws-cancel').addEventListener('click', () => $('workspace-dialog').close());
  $('ws-choose').addEventListener('click', chooseWorkspace);

  $('kb-open-btn').addEventListener('click', openKb);
  $('kb-close').addEventListener('click', () => $('kb-dialog').close());
  $('kb-search').addEventListener('submit', (e) => {
    e.preventDefault();
    kb.q = $('kb-q').value.trim();
    kb.offset = 0;
    loadKbDocs();
  });
  $('kb-reset').addEventListener('click', () => {
    kb.q = '';
    kb.category = null;
    kb.domain = null;
    kb.offset = 0;
    $('kb-q').value = '';
    loadKbDocs();
  });
  $('kb-prev').addEventListener('click', () => {
    kb.offset = Math.max(0, kb.offset - KB_PAGE);
    loadKbDocs();
  });
  $('kb-next').addEventListener('click', () => {
    kb.offset += KB_PAGE;
    loadKbDocs();
  });
  $('kb-doc-back').addEventListener('click', () => {
    $('kb-doc').hidden = true;
    $('kb-docs').hidden = false;
  });
  $('kb-config').addEventListener('submit', (e) => {
    e.preventDefault();
    const url = $('kb-config-url').value.trim();
    if (!url) return;
    if (send({ type: SEND.SET_TOVIRA, base_api: url })) {
      $('kb-url').value = url;
      setTimeout(openKb, 500);
    }
  });

  $('settings-btn').addEventListener('click', () => {
    renderAvatarGrid();
    $('settings-dialog').showModal();
  });
  $('avatar-btn').addEventListener('click', () => {
    renderAvatarGrid();
    $('settings-dialog').showModal();
  });
  $('kb-save').addEventListener('click', () => {
    send({ type: SEND.SET_TOVIRA, base_api: $('kb-url').value });
  });
  $('kb-url').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      send({ type: SEND.SET_TOVIRA, base_api: $('kb-url').value });
    }
  });
  for (const id of ['workspace-dialog', 'kb-dialog', 'settings-dialog']) {
    $(id).addEventListener('close', () => input.focus());
  }

  $('theme-btn').addEventListener('click', toggleTheme);
  $('sidebar-open').addEventListener('click', openSidebar);
  $('sidebar-close').addEventListener('click', closeSidebar);
  $('sidebar-scrim').addEventListener('click', closeSidebar);
  $('login-form').addEventListener('submit', submitLogin);
  document.addEventListener('click', (e) => {
    if (openMenu && !openMenu.contains(e.target)) closeTaskMenu();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      closeTaskMenu();
      closeSidebar();
    }
  });
  // Relative times in the sidebar age; refresh them now and then.
  setInterval(renderTaskList, 60000);
}

export async function start() {
  applyTheme();
  renderIdentity();
  bind();
  updateRunning();
  $('input').focus();
  // When the service cannot be asked, connect anyway: the socket tells.
  const required = (await authRequired(fetchWithLimit)) === true;
  if (required && !storedToken()) showLogin();
  else connect();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
