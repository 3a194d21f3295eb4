// Whether a run is going on, where its events go, and how the page ends it when the connection drops.

import { $ } from '../shared/dom.js';
import { INTERRUPTED_TEXT } from '../shared/protocol.js';
import { clearApprovals } from './approvals.js';
import { appendSystemLine, pane, paneForTask, updateWelcome } from './chat.js';
import { RunView } from './run_view.js';
import { S } from './state.js';

export function runActive() {
  return !!S.run || S.awaiting.length > 0;
}

export function updateRunning() {
  $('stop-btn').hidden = !runActive();
}

export function currentRun() {
  if (!S.run) {
    // A run started here goes where it was asked for; one started elsewhere belongs to the active task.
    let parent = S.awaiting.shift();
    if (!parent) parent = S.activeTaskId ? paneForTask(S.activeTaskId) : pane();
    S.run = new RunView(parent);
    updateRunning();
    updateWelcome();
  }
  return S.run;
}

export function endInProgress(interrupted) {
  const wasActive = runActive();
  const target = S.run ? S.run.root.parentNode : S.awaiting[0];
  if (S.run) S.run.interrupt();
  S.run = null;
  S.awaiting = [];
  clearApprovals();
  updateRunning();
  if (interrupted && wasActive) {
    appendSystemLine(INTERRUPTED_TEXT, 'warning', target || null);
  }
}
