// The input box: sending, its height, and the keys it answers (with the skill palette open or not).

import { $ } from '../shared/dom.js';
import { SEND } from '../shared/protocol.js';
import { isBlank } from '../shared/text.js';
import { appendUser, pane, scrollToBottom } from './chat.js';
import { runDemo } from './demo.js';
import { send } from './link.js';
import { notice } from './notices.js';
import { chooseSkill, closePalette, movePalette, palette, paletteOpen } from './palette.js';
import { updateRunning } from './run_state.js';
import { S } from './state.js';

export function submitInput() {
  const input = $('input');
  const text = input.value;
  if (isBlank(text)) return;
  closePalette();
  if (text.includes('全列表块显示用例')) {
    input.value = '';
    autoSize();
    appendUser(text);
    runDemo(pane());
    scrollToBottom();
    return;
  }
  const msg = { type: SEND.CHAT, message: text };
  if (!S.newTaskView && S.viewTaskId) msg.task_id = S.viewTaskId;
  if (!send(msg)) {
    notice('未连接到服务，请稍候再试', 'error');
    return;
  }
  if (S.newTaskView) S.newTaskSent = true;
  input.value = '';
  autoSize();
  appendUser(text);
  S.awaiting.push(pane());
  updateRunning();
  scrollToBottom();
  input.focus();
}

export function autoSize() {
  const input = $('input');
  input.style.height = 'auto';
  input.style.height = Math.min(input.scrollHeight, 240) + 'px';
}

export function onKeyDown(e) {
  if (paletteOpen()) {
    if (e.key === 'ArrowDown') { e.preventDefault(); movePalette(1); return; }
    if (e.key === 'ArrowUp') { e.preventDefault(); movePalette(-1); return; }
    if ((e.key === 'Enter' && !e.shiftKey) || e.key === 'Tab') {
      e.preventDefault();
      chooseSkill(palette.index);
      return;
    }
    if (e.key === 'Escape') { e.preventDefault(); closePalette(); return; }
  }
  if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
    e.preventDefault();
    submitInput();
  }
}
