// What each server message does to the phone page.

import { $, el } from '../shared/dom.js';
import { EVENT, isRequestError, opensRun, REPLY, SEND } from '../shared/protocol.js';
import { commitStreams } from '../shared/stream.js';
import { isBlank, str } from '../shared/text.js';
import { card, toast } from './chat.js';
import { send } from './link.js';
import { approvalCard, closeRun, currentBubble, retryText, roundBubble, run } from './run.js';
import { S } from './state.js';
import { onStatus } from './status.js';
import { onTaskList } from './tasks.js';

export function dispatch(m) {
  switch (m.type) {
    case EVENT.THINKING: {
      const n = Number(m.iteration) || 0;
      if (opensRun(m) && S.run && S.run.bubble) closeRun();
      const r = S.run;
      if (r && r.bubble && n > 0 && r.iteration === n) {
        // The same round again, now with its whole reasoning (after a streamed or a non-streamed reply): it
        // belongs in this round's bubble, in place of the fragments, not in a second bubble that repeats it.
        if (!isBlank(m.reasoning)) {
          r.reasoning.hidden = false;
          r.reasoningStream.replace(str(m.reasoning));
        }
      } else {
        roundBubble(m.reasoning, n);
      }
      break;
    }
    case EVENT.REASONING_DELTA: {
      const r = currentBubble();
      r.reasoning.hidden = false;
      r.reasoningStream.push(str(m.delta));
      break;
    }
    case EVENT.TEXT_DELTA: currentBubble().stream.push(str(m.delta)); break;
    case EVENT.TOOL_CALL: {
      const r = run();
      commitStreams();
      const c = card('tool');
      const d = el('details');
      d.open = true;
      d.appendChild(el('summary', 'card-title', '🔧 ' + str(m.name)));
      if (!isBlank(m.args)) d.appendChild(el('pre', 'args', str(m.args)));
      c.appendChild(d);
      r.tools.push({ name: str(m.name), details: d, done: false });
      break;
    }
    case EVENT.TOOL_RESULT: {
      const r = run();
      commitStreams();
      for (let i = r.tools.length - 1; i >= 0; i -= 1) {
        const t = r.tools[i];
        if (!t.done && t.name === str(m.name)) {
          t.done = true;
          t.details.open = false;
          break;
        }
      }
      const ok = m.success === true;
      const c = card(ok ? 'result ok' : 'result fail');
      const d = el('details');
      d.appendChild(el('summary', 'card-title', (ok ? '✅ ' : '❌ ') + str(m.name)));
      d.appendChild(el('pre', 'result-text', str(m.result)));
      d.open = !ok && str(m.result).length < 400;
      c.appendChild(d);
      break;
    }
    case EVENT.STEP_STATUS:
      run();
      commitStreams();
      if (m.status === 'running') card('status', str(m.label) + ' 执行中…');
      else if (m.status === 'error') card('status error', str(m.label) + '：' + (str(m.detail) || '失败'));
      break;
    case EVENT.PLAN: {
      run();
      commitStreams();
      const c = card('plan', '📋 计划');
      const ol = el('ol');
      for (const s of Array.isArray(m.steps) ? m.steps : []) ol.appendChild(el('li', null, str(s)));
      c.appendChild(ol);
      break;
    }
    case EVENT.RETRY:
      run();
      commitStreams();
      card('retry', retryText(str(m.stage), m.attempt, m.max)).title = str(m.reason);
      break;
    case EVENT.LOOP_WARNING:
      run();
      toast('⚠️ ' + str(m.message), 'warn');
      break;
    case EVENT.USAGE:
      run();
      $('usage').textContent = 'tokens: ' + (Number(m.total_tokens) || 0);
      break;
    case EVENT.APPROVAL_REQUEST:
      run();
      commitStreams();
      approvalCard(m);
      break;
    case EVENT.CONTENT: run().finalText = str(m.text).trim(); break;
    case EVENT.TASK_ABORTED: run().exception = str(m.message); break;
    case EVENT.ERROR: {
      const text = str(m.message);
      if ((S.run || S.awaiting > 0) && !isRequestError(text)) run().exception = text;
      else toast(text, 'error');
      break;
    }
    case EVENT.FILES: {
      const r = run();
      for (const p of Array.isArray(m.paths) ? m.paths : []) {
        const s = str(p);
        if (s && !r.files.includes(s)) r.files.push(s);
      }
      break;
    }
    case EVENT.DONE:
      run();
      closeRun();
      send({ type: SEND.TASK_LIST });
      break;
    case REPLY.STATUS: onStatus(m); break;
    case REPLY.TASK_LIST: onTaskList(m); break;
    case REPLY.TASK_CREATED:
    case REPLY.TASK_SWITCHED:
    case REPLY.TASK_DELETED:
      send({ type: SEND.TASK_LIST });
      break;
    default: break; // info, stopped and other replies are not shown here
  }
}
