// The names of the WebSocket protocol as the pages use them: what they send, the agent events of a run, the
// replies to requests, and the fixed texts by which a refused request is told apart from a failed run.

import { isBlank, str } from './text.js';

// Messages a page sends.
export const SEND = Object.freeze({
  CHAT: 'chat',
  STOP: 'stop',
  APPROVE: 'approve',
  TASK_CREATE: 'task_create',
  TASK_SWITCH: 'task_switch',
  TASK_RENAME: 'task_rename',
  TASK_DELETE: 'task_delete',
  TASK_LIST: 'task_list',
  TASK_SET_WORKSPACE: 'task_set_workspace',
  CLEAR_CONTEXT: 'clear_context',
  SET_PROVIDER: 'set_provider',
  SET_MODEL: 'set_model',
  SET_AUTONOMY: 'set_autonomy',
  SET_TOVIRA: 'set_tovira',
  LIST_DIRS: 'list_dirs',
  GET_STATUS: 'get_status',
});

// Agent events, broadcast to every connection while a run goes on.
export const EVENT = Object.freeze({
  THINKING: 'thinking',
  TEXT_DELTA: 'text_delta',
  REASONING_DELTA: 'reasoning_delta',
  TOOL_CALL: 'tool_call',
  TOOL_RESULT: 'tool_result',
  STEP_STATUS: 'step_status',
  CONTENT: 'content',
  FILES: 'files',
  PLAN: 'plan',
  USAGE: 'usage',
  APPROVAL_REQUEST: 'approval_request',
  LOOP_WARNING: 'loop_warning',
  RETRY: 'retry',
  TASK_ABORTED: 'task_aborted',
  STOPPED: 'stopped',
  DONE: 'done',
  ERROR: 'error',
  INFO: 'info',
});

// The events that belong to a run (`error` and `info` may also answer a request and are told apart elsewhere).
export const RUN_EVENTS = new Set([
  EVENT.THINKING, EVENT.TEXT_DELTA, EVENT.REASONING_DELTA, EVENT.TOOL_CALL, EVENT.TOOL_RESULT, EVENT.STEP_STATUS,
  EVENT.CONTENT, EVENT.FILES, EVENT.PLAN, EVENT.USAGE, EVENT.APPROVAL_REQUEST, EVENT.LOOP_WARNING, EVENT.RETRY,
  EVENT.TASK_ABORTED, EVENT.STOPPED, EVENT.DONE,
]);

// Replies and notices that are not agent events.
export const REPLY = Object.freeze({
  STATUS: 'status',
  TASK_LIST: 'task_list',
  DIR_LIST: 'dir_list',
  CONTEXT_CLEARED: 'context_cleared',
  TASK_CREATED: 'task_created',
  TASK_SWITCHED: 'task_switched',
  TASK_DELETED: 'task_deleted',
});

export const AUTONOMY_LEVELS = Object.freeze(['supervised', 'autonomous', 'yolo']);

// A refused request of this tab and a failed run share the `error` type. The refusals have these fixed forms,
// which no run failure takes, so a rename of a task deleted elsewhere stays a notice instead of failing the run
// that happens to be going.
export const REQUEST_ERRORS = Object.freeze([/^Invalid message: /, /^Unknown task '/, /^Cannot delete task '/,
  /^Cannot rename task '/, /^Task not found$/, /^no active task$/, /^未知的模型服务 '/]);

export function isRequestError(text) {
  return REQUEST_ERRORS.some((re) => re.test(text));
}

// Every run opens with step 1 and no reasoning; seeing that during a run means the previous run's end was lost
// (a lagging connection skips messages), so that run is closed rather than merged with this one.
export function opensRun(m) {
  return m.type === EVENT.THINKING && Number(m.iteration) === 1 && isBlank(m.reasoning);
}

// Compaction summaries in a task's history carry this text; they are shown, other system messages are not.
export const SUMMARY_MARK = '历史对话摘要';

export const INTERRUPTED_TEXT = '⚠️ 连接中断：任务可能未完成（服务重启或网络断开）。请重新提问。';

// A message as the service sends it: JSON text of an object with a string `type`; anything else is dropped.
export function parseMessage(data) {
  if (typeof data !== 'string') return null;
  let m;
  try {
    m = JSON.parse(data);
  } catch (e) {
    return null;
  }
  return m && typeof m === 'object' && !Array.isArray(m) && typeof m.type === 'string' ? m : null;
}

// The providers of a `status` message as { id, name } (the name falls back to the id), and the current one: the
// active provider when it is listed, else the first, else none.
export function readProviders(m) {
  const providers = (Array.isArray(m.providers) ? m.providers : [])
    .filter((p) => p && typeof p === 'object')
    .map((p) => ({ id: str(p.id), name: str(p.name) || str(p.id) }));
  const active = str(m.active_provider);
  const current = providers.some((p) => p.id === active) ? active : providers.length ? providers[0].id : '';
  return { providers, current };
}
