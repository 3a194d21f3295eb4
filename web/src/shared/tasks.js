// The task summaries of a `task_list` message, read the same way by both pages.
//
// The service may send the conversation (`history`) of the active task only; every other summary then has an
// empty history and its true `messages` count. An empty history is therefore the task's conversation only when
// it is the active task's or when the task has no messages: a page must not redraw a task from it otherwise, but
// keep what it shows until the task is opened (made active), whose `task_list` carries the history.

import { str } from './text.js';

export function readTask(t) {
  const history = Array.isArray(t.history) ? t.history : [];
  const messages = Number(t.messages) || 0;
  const active = t.active === true;
  return {
    id: str(t.id),
    name: str(t.name),
    created_at: Number(t.created_at) || 0,
    messages,
    active,
    workspace: t.workspace === null || t.workspace === undefined ? null : str(t.workspace),
    history,
    historyKnown: active || history.length > 0 || messages === 0,
  };
}

// The tasks of a `task_list` message, in the order sent (oldest first); entries that are not objects dropped.
export function readTaskList(m) {
  const tasks = Array.isArray(m.tasks) ? m.tasks : [];
  return tasks.filter((t) => t && typeof t === 'object' && !Array.isArray(t)).map(readTask);
}
