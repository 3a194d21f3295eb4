// The desktop page's connection to the service: one WebSocket to /ws, whose messages are applied once per frame.

import { authRequired, forgetToken, storedToken } from '../shared/auth.js';
import { applyEach, FrameQueue } from '../shared/batch.js';
import { Connection } from '../shared/connection.js';
import { $ } from '../shared/dom.js';
import { fetchWithLimit } from '../shared/http.js';
import { SEND } from '../shared/protocol.js';
import { commitStreams } from '../shared/stream.js';
import { nearBottom, scrollToBottom, updateWelcome } from './chat.js';
import { dispatch } from './dispatch.js';
import { showLogin } from './login.js';
import { loadSkills } from './palette.js';
import { endInProgress } from './run_state.js';
import { loadBuild } from './settings.js';

export function wsUrl(token) {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
  let url = proto + '//' + location.host + '/ws';
  if (token) url += '?token=' + encodeURIComponent(token);
  return url;
}

export function setConn(state) {
  const c = $('conn-state');
  c.dataset.state = state;
  c.textContent = state === 'online' ? '已连接' : state === 'connecting' ? '连接中…' : '未连接';
}

export const frames = new FrameQueue((batch) => {
  const stick = nearBottom();
  applyEach(batch, dispatch);
  commitStreams();
  updateWelcome();
  if (stick) scrollToBottom();
});

export const link = new Connection({
  url: () => wsUrl(storedToken()),
  onState: setConn,
  onOpen() {
    send({ type: SEND.GET_STATUS });
    send({ type: SEND.TASK_LIST });
    loadSkills();
    loadBuild();
  },
  onMessage: (m) => frames.push(m),
  onClose() {
    frames.flush();
    endInProgress(true);
  },
  authRequired: () => authRequired(fetchWithLimit),
  forgetToken,
  onLoginNeeded: () => showLogin(),
});

// Sends only while the socket is open; false when the message could not go out.
export function send(obj) {
  return link.send(obj);
}

export function connect() {
  link.connect();
}
