// The phone page's connection to the service: one WebSocket, whose messages are applied once per frame.

import { authRequired, forgetToken, storedToken } from '../shared/auth.js';
import { applyEach, FrameQueue } from '../shared/batch.js';
import { Connection } from '../shared/connection.js';
import { $, setHidden } from '../shared/dom.js';
import { SEND } from '../shared/protocol.js';
import { commitStreams } from '../shared/stream.js';
import { dispatch } from './dispatch.js';
import { showLogin } from './login.js';
import { endInProgress } from './run.js';
import { server, serverFetch } from './server.js';

export function setConn(state) {
  const dot = $('conn-dot');
  dot.dataset.state = state;
  dot.setAttribute('aria-label', state === 'online' ? '已连接' : state === 'connecting' ? '连接中' : '未连接');
}

export const frames = new FrameQueue((batch) => {
  const c = $('chat');
  const stick = c.scrollHeight - c.scrollTop - c.clientHeight < 80;
  applyEach(batch, dispatch);
  commitStreams();
  // Runs every frame; assigning the unchanged value would still mark the page's style for recalculation.
  setHidden($('welcome'), c.childElementCount > 1);
  if (stick) c.scrollTop = c.scrollHeight;
});

export const link = new Connection({
  url() {
    const token = storedToken();
    let url = server().ws + '/ws';
    if (token) url += '?token=' + encodeURIComponent(token);
    return url;
  },
  onState: setConn,
  onOpen() {
    send({ type: SEND.GET_STATUS });
    send({ type: SEND.TASK_LIST });
  },
  onMessage: (m) => frames.push(m),
  onClose() {
    frames.flush();
    endInProgress();
  },
  authRequired: () => authRequired(serverFetch),
  forgetToken,
  onLoginNeeded: () => showLogin(),
});

export function send(obj) {
  return link.send(obj);
}

export function connect() {
  link.connect();
}
