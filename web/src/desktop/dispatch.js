// What each server message does to the desktop page.

import { EVENT, isRequestError, opensRun, REPLY, RUN_EVENTS, SEND } from '../shared/protocol.js';
import { str } from '../shared/text.js';
import { addApproval, clearApprovals, settleApproval } from './approvals.js';
import { dropPane } from './chat.js';
import { send } from './link.js';
import { notice } from './notices.js';
import { currentRun, runActive, updateRunning } from './run_state.js';
import { applyRunEvent } from './run_view.js';
import { S } from './state.js';
import { onStatus } from './status.js';
import { onContextCleared, onTaskList } from './tasks.js';
import { onDirList } from './workspace.js';

// `info` messages about context compaction or memory belong to the run; other ones are notices.
export const MEMORY_WORDS = ['上下文', '摘要', '压缩', 'memory', '记忆', '文档'];

export function dispatch(m) {
  const type = m.type;
  if (type === EVENT.ERROR) {
    const text = str(m.message);
    if (runActive() && !isRequestError(text)) applyRunEvent(currentRun(), m);
    else notice(text, 'error');
    return;
  }
  if (type === EVENT.INFO) {
    const text = str(m.message);
    if (S.run && MEMORY_WORDS.some((w) => text.includes(w))) S.run.systemLine(text);
    else notice(text);
    return;
  }
  if (RUN_EVENTS.has(type)) {
    if (opensRun(m) && S.run && S.run.step) {
      S.run.interrupt();
      S.run = null;
      clearApprovals();
    }
    const view = currentRun();
    if (type === EVENT.APPROVAL_REQUEST) {
      addApproval(m, false);
      view.line('approval-line', '🔐 等待批准：' + str(m.tool_name));
      return;
    }
    if (type === EVENT.STEP_STATUS && (m.status === 'running' || m.status === 'error')) settleApproval(m.label);
    if (applyRunEvent(view, m)) {
      S.run = null;
      clearApprovals();
      updateRunning();
      send({ type: SEND.TASK_LIST });
    }
    return;
  }
  switch (type) {
    case REPLY.STATUS: onStatus(m); break;
    case REPLY.TASK_LIST: onTaskList(m); break;
    case REPLY.DIR_LIST: onDirList(m); break;
    case REPLY.CONTEXT_CLEARED: onContextCleared(); break;
    case REPLY.TASK_DELETED:
      dropPane(str(m.id));
      send({ type: SEND.TASK_LIST });
      break;
    case REPLY.TASK_CREATED:
    case REPLY.TASK_SWITCHED:
      send({ type: SEND.TASK_LIST });
      break;
    default: break; // other replies need nothing here
  }
}
