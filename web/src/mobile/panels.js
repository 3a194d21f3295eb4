// The two drawers: tasks and status.

import { $ } from '../shared/dom.js';
import { SEND } from '../shared/protocol.js';
import { storage } from '../shared/storage.js';
import { send } from './link.js';
import { SERVER_KEY } from './server.js';

export function openPanel(id) {
  closePanels();
  $(id).hidden = false;
  $('scrim').hidden = false;
  if (id === 'tasks-panel') send({ type: SEND.TASK_LIST });
  if (id === 'status-panel') {
    send({ type: SEND.GET_STATUS });
    $('server-url').value = storage.get('localStorage', SERVER_KEY);
  }
}

export function closePanels() {
  $('tasks-panel').hidden = true;
  $('status-panel').hidden = true;
  $('scrim').hidden = true;
}
