// The input box of the phone.

import { $ } from '../shared/dom.js';
import { SEND } from '../shared/protocol.js';
import { isBlank } from '../shared/text.js';
import { toast, userBubble } from './chat.js';
import { send } from './link.js';
import { S } from './state.js';

export function submit() {
  const input = $('input');
  const text = input.value;
  if (isBlank(text)) return;
  const msg = { type: SEND.CHAT, message: text };
  if (S.activeTaskId) msg.task_id = S.activeTaskId;
  if (!send(msg)) {
    toast('未连接到服务，请稍候再试', 'error');
    return;
  }
  input.value = '';
  autoSize();
  userBubble(text);
  S.awaiting += 1;
  const c = $('chat');
  c.scrollTop = c.scrollHeight;
  input.focus();
}

export function autoSize() {
  const input = $('input');
  input.style.height = 'auto';
  input.style.height = Math.min(input.scrollHeight, 160) + 'px';
}
