// Replay of a task's conversation: user messages as bubbles, each following group of assistant and tool
// messages as one run, compaction summaries as system lines.

import { SUMMARY_MARK } from '../shared/protocol.js';
import { commitStreams } from '../shared/stream.js';
import { isBlank, str } from '../shared/text.js';
import { appendSystemLine, appendUser } from './chat.js';
import { RunView } from './run_view.js';

export function renderHistory(task, target) {
  let view = null;
  let toolsById = new Map();
  let iteration = 0;
  const closeView = () => {
    if (view) view.finish();
    view = null;
    toolsById = new Map();
    iteration = 0;
  };
  for (const msg of task.history) {
    if (!msg || typeof msg !== 'object') continue;
    const role = str(msg.role);
    const content = str(msg.content);
    if (role === 'user') {
      closeView();
      appendUser(content, Number(msg.ts) || 0, target);
    } else if (role === 'system') {
      if (content.includes(SUMMARY_MARK)) {
        if (view) view.systemLine(content);
        else appendSystemLine('ℹ️ ' + content, 'summary', target);
      }
    } else if (role === 'assistant') {
      if (!view) view = new RunView(target, { history: true });
      iteration += 1;
      view.thinking(iteration, msg.reasoning);
      const calls = Array.isArray(msg.tool_calls) ? msg.tool_calls : [];
      if (calls.length) {
        if (!isBlank(content)) view.textDelta(content);
        view.closeSegment();
        for (const c of calls) {
          const fn = c && typeof c.function === 'object' && c.function ? c.function : {};
          const args = str(fn.arguments);
          const entry = view.toolElement(str(fn.name), args.length > 200 ? args.slice(0, 200) + '...' : args);
          if (c && c.id) toolsById.set(str(c.id), entry);
        }
      } else if (!isBlank(content)) {
        view.record.finalText = content.trim();
      }
    } else if (role === 'tool') {
      const entry = toolsById.get(str(msg.tool_call_id));
      if (entry && !entry.finished) view.finishTool(entry, content, null);
    }
  }
  closeView();
  commitStreams();
}
