// One agent run on the phone: a bubble per round with its reasoning, cards for tools, plans, retries and
// approvals, and one closing bubble with the answer (or the exception) and the generated files.

import { el } from '../shared/dom.js';
import { renderMarkdown } from '../shared/markdown.js';
import { INTERRUPTED_TEXT, SEND } from '../shared/protocol.js';
import { commitStreams, TextStream } from '../shared/stream.js';
import { baseName, isBlank, str } from '../shared/text.js';
import { add, card } from './chat.js';
import { send } from './link.js';
import { serverFileUrl } from './server.js';
import { S } from './state.js';

export function newRun() {
  return { bubble: null, iteration: 0, stream: null, reasoning: null, reasoningStream: null, tools: [],
    finalText: '', exception: '', files: [] };
}

export function run() {
  if (!S.run) {
    S.run = newRun();
    S.awaiting = Math.max(0, S.awaiting - 1);
  }
  return S.run;
}

export function roundBubble(reasoning, iteration) {
  const r = run();
  commitStreams();
  const b = el('div', 'bubble assistant');
  const details = el('details', 'reasoning');
  details.appendChild(el('summary', null, '思考过程'));
  const body = el('div', 'reasoning-body');
  details.appendChild(body);
  details.hidden = true;
  const text = el('div', 'text');
  b.append(details, text);
  add(b);
  r.bubble = b;
  r.iteration = iteration || 0;
  r.reasoning = details;
  r.reasoningStream = new TextStream(body);
  r.stream = new TextStream(text);
  if (!isBlank(reasoning)) {
    details.hidden = false;
    r.reasoningStream.push(str(reasoning));
  }
  return r;
}

export function currentBubble() {
  const r = run();
  return r.bubble ? r : roundBubble('');
}

export function retryText(stage, attempt, max) {
  return '↻ ' + (stage === 'llm' ? 'LLM' : '知识库') + ' 调用失败，重试中（' + attempt + '/' + max + '）';
}

export function approvalCard(m) {
  const c = card('approval', '🔐 需要批准：' + str(m.tool_name));
  if (!isBlank(m.args)) c.appendChild(el('pre', 'args', str(m.args)));
  if (!isBlank(m.reason)) c.appendChild(el('div', 'reason', str(m.reason)));
  const actions = el('div', 'actions');
  const yes = el('button', 'primary-btn', '批准');
  yes.type = 'button';
  const no = el('button', 'danger-btn', '拒绝');
  no.type = 'button';
  const answer = (approved) => {
    send({ type: SEND.APPROVE, id: str(m.id), approved });
    actions.textContent = '';
    actions.appendChild(el('span', 'answered', approved ? '已批准' : '已拒绝'));
  };
  yes.addEventListener('click', () => answer(true));
  no.addEventListener('click', () => answer(false));
  actions.append(yes, no);
  c.appendChild(actions);
}

export function closeRun() {
  const r = S.run;
  if (!r) return;
  commitStreams();
  S.run = null;
  const b = el('div', 'bubble assistant closing');
  if (r.exception) {
    b.appendChild(el('div', 'text error', '出现异常，' + r.exception));
  } else if (r.finalText) {
    // The answer was streamed into the last round's bubble; the closing bubble now carries it.
    if (r.bubble) {
      const t = r.bubble.querySelector('.text');
      if (t) t.textContent = '';
      if (r.reasoning && r.reasoning.hidden) r.bubble.remove();
    }
    const t = el('div', 'text');
    renderMarkdown(t, r.finalText);
    b.appendChild(t);
  } else {
    b.appendChild(el('div', 'text', '已结束'));
  }
  if (r.files.length) {
    const clip = el('button', 'clip', '📎 ' + r.files.length);
    clip.type = 'button';
    clip.setAttribute('aria-label', '生成的文件（' + r.files.length + '）');
    clip.setAttribute('aria-expanded', 'false');
    const list = el('ul', 'files');
    list.hidden = true;
    for (const p of r.files) {
      const li = el('li');
      const a = el('a', null, baseName(p));
      a.href = serverFileUrl(p);
      a.title = p;
      a.setAttribute('download', baseName(p));
      li.appendChild(a);
      list.appendChild(li);
    }
    clip.addEventListener('click', () => {
      list.hidden = !list.hidden;
      clip.setAttribute('aria-expanded', list.hidden ? 'false' : 'true');
    });
    b.append(clip, list);
  }
  add(b);
}

// The connection dropped: the run shown is closed, and when one was going on or awaited the user is told.
export function endInProgress() {
  const active = !!S.run || S.awaiting > 0;
  if (S.run) closeRun();
  S.run = null;
  S.awaiting = 0;
  if (active) add(el('div', 'card warn', INTERRUPTED_TEXT));
}
