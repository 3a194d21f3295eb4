// The view of one agent run: a header, a timeline of steps (reasoning, explanation, tools), the plan, the
// answer and the generated files.

import { fileUrl } from '../shared/auth.js';
import { el } from '../shared/dom.js';
import { renderMarkdown } from '../shared/markdown.js';
import { EVENT } from '../shared/protocol.js';
import { commitStreams, TextStream } from '../shared/stream.js';
import { baseName, IMAGE_EXT, isBlank, pathsInText, str } from '../shared/text.js';

export const STATE_LABEL = {
  running: '运行中…',
  done: '已完成',
  failed: '失败',
  stopped: '已停止',
  interrupted: '已中断',
  history: '历史记录',
};

export function retryText(stage, attempt, max) {
  return '↻ ' + (stage === 'llm' ? 'LLM' : '知识库') + ' 调用失败，正在重试（' + attempt + '/' + max + '）';
}

// One agent run: a header, a timeline of steps (reasoning, explanation, tools), the plan, the answer, files.
export class RunView {
  constructor(parent, options) {
    const opts = options || {};
    this.local = !!opts.local;
    this.root = el('section', 'run');
    this.root.setAttribute('aria-label', '运行记录');
    const head = el('header', 'run-head');
    this.stateEl = el('span', 'run-state');
    this.usageEl = el('span', 'run-usage');
    head.append(el('span', 'run-icon', '◆'), this.stateEl, this.usageEl);
    this.planEl = el('div', 'plan');
    this.planEl.hidden = true;
    this.timeline = el('div', 'timeline');
    this.answerEl = el('div', 'answer');
    this.answerEl.hidden = true;
    this.filesEl = el('div', 'files');
    this.filesEl.hidden = true;
    this.root.append(head, this.planEl, this.timeline, this.answerEl, this.filesEl);
    parent.appendChild(this.root);
    this.step = null;
    this.tools = []; // tool elements in order, for matching results
    this.record = { plan: [], files: [], finalText: '', exception: '', stopped: false };
    this.closed = false;
    this.setState(opts.history ? 'history' : 'running');
  }

  setState(state) {
    this.state = state;
    this.root.dataset.state = state;
    this.stateEl.textContent = STATE_LABEL[state] || state;
  }

  newStep(iteration) {
    this.closeSegment();
    const block = el('div', 'step');
    const title = el('div', 'step-title', '步骤 ' + iteration);
    const reasoning = el('details', 'reasoning');
    reasoning.hidden = true;
    reasoning.open = true;
    const summary = el('summary', null, '思考过程');
    const reasoningBody = el('div', 'reasoning-body');
    reasoning.append(summary, reasoningBody);
    const body = el('div', 'step-body');
    block.append(title, reasoning, body);
    this.timeline.appendChild(block);
    this.step = {
      iteration,
      block,
      reasoning,
      reasoningBody,
      reasoningStream: null,
      body,
      segment: null,
      segmentStream: null,
    };
    return this.step;
  }

  currentStep() {
    return this.step || this.newStep(1);
  }

  thinking(iteration, reasoning) {
    const n = Number(iteration) || 1;
    const step = this.step && this.step.iteration === n ? this.step : this.newStep(n);
    if (!isBlank(reasoning)) {
      // A streamed reply that goes on to call tools repeats its whole reasoning once complete. That text takes
      // the place of the fragments instead of following them: shown twice it reads as two thoughts, and it is
      // the complete one where a lagging connection skipped fragments or a failed stream left some behind.
      step.reasoning.hidden = false;
      if (!step.reasoningStream) step.reasoningStream = new TextStream(step.reasoningBody);
      step.reasoningStream.replace(str(reasoning));
    }
  }

  reasoningDelta(delta) {
    const step = this.currentStep();
    step.reasoning.hidden = false;
    if (!step.reasoningStream) step.reasoningStream = new TextStream(step.reasoningBody);
    step.reasoningStream.push(str(delta));
  }

  textDelta(delta) {
    const step = this.currentStep();
    if (!step.segment) {
      step.segment = el('div', 'segment streaming');
      step.segmentStream = new TextStream(step.segment);
      step.body.appendChild(step.segment);
    }
    step.segmentStream.push(str(delta));
  }

  // The text streamed before a tool call explains that call; it stays as plain text.
  closeSegment() {
    const step = this.step;
    if (!step || !step.segment) return;
    step.segmentStream.commit();
    step.segment.className = 'segment explanation';
    if (isBlank(step.segment.textContent)) step.segment.remove();
    step.segment = null;
    step.segmentStream = null;
  }

  toolElement(name, args) {
    const step = this.currentStep();
    const tool = el('div', 'tool running');
    const head = el('div', 'tool-head');
    const status = el('span', 'tool-status', '运行中');
    head.append(el('span', 'tool-icon', '🔧'), el('span', 'tool-name', name), status);
    tool.appendChild(head);
    if (!isBlank(args)) tool.appendChild(el('pre', 'tool-args', args));
    step.body.appendChild(tool);
    const entry = { tool, status, name: str(name), finished: false };
    this.tools.push(entry);
    return entry;
  }

  toolCall(name, args) {
    this.closeSegment();
    const step = this.currentStep();
    step.reasoning.open = false;
    step.reasoning.classList.add('collapsed');
    this.toolElement(str(name), str(args));
  }

  finishTool(entry, result, success) {
    entry.finished = true;
    entry.tool.classList.remove('running');
    entry.tool.classList.add(success === null ? 'finished' : success ? 'ok' : 'fail');
    entry.status.textContent = success === null ? '已完成' : success ? '成功' : '失败';
    if (!isBlank(result)) {
      const details = el('details', 'tool-result');
      const summary = el('summary', null, success === false ? '错误信息' : '结果');
      const pre = el('pre', null, result);
      details.append(summary, pre);
      details.open = success === false && str(result).length < 600;
      entry.tool.appendChild(details);
    }
  }

  toolResult(name, result, success) {
    let entry = null;
    for (let i = this.tools.length - 1; i >= 0; i -= 1) {
      const t = this.tools[i];
      if (!t.finished && t.name === str(name)) {
        entry = t;
        break;
      }
    }
    // Denied and skipped calls report a result without having run.
    if (!entry) {
      this.closeSegment();
      entry = this.toolElement(str(name), '');
    }
    this.finishTool(entry, str(result), success === true);
  }

  plan(steps) {
    const list = Array.isArray(steps) ? steps.map(str) : [];
    this.record.plan = list;
    this.planEl.textContent = '';
    const ol = el('ol', 'plan-steps');
    for (const s of list) ol.appendChild(el('li', 'plan-step', s));
    this.planEl.append(el('div', 'plan-title', '📋 计划'), ol);
    this.planEl.hidden = list.length === 0;
  }

  usage(p, c, t) {
    this.usageEl.textContent = 'tokens: 输入 ' + (p | 0) + ' · 输出 ' + (c | 0) + ' · 合计 ' + (t | 0);
  }

  line(cls, text, title) {
    this.closeSegment();
    const line = el('div', 'run-line ' + cls, text);
    if (title) line.title = title;
    this.currentStep().body.appendChild(line);
    return line;
  }

  retry(stage, attempt, max, reason) {
    this.line('retry', retryText(str(stage), attempt, max), str(reason));
  }

  loopWarning(message, count) {
    this.line('warning', '⚠️ ' + str(message) + '（重复 ' + (Number(count) || 0) + ' 次）');
  }

  systemLine(text) {
    this.line('system', 'ℹ️ ' + str(text));
  }

  content(text) {
    this.record.finalText = str(text).trim();
    // The final answer replaces the streamed segment it was made from.
    const step = this.step;
    if (step && step.segment) {
      step.segmentStream.commit();
      step.segment.remove();
      step.segment = null;
      step.segmentStream = null;
    }
  }

  files(paths) {
    if (!Array.isArray(paths)) return;
    for (const p of paths) {
      const s = str(p);
      if (s && !this.record.files.includes(s)) this.record.files.push(s);
    }
  }

  fail(message) {
    this.record.exception = str(message);
    this.line('error', '❌ ' + str(message));
    this.setState('failed');
  }

  stopped() {
    this.record.stopped = true;
    this.line('stopped', '⏹ 已按要求停止');
    this.setState('stopped');
  }

  renderFinal() {
    if (this.record.finalText) {
      renderMarkdown(this.answerEl, this.record.finalText);
      this.answerEl.hidden = false;
      for (const p of pathsInText(this.record.finalText)) {
        if (!this.record.files.includes(p)) this.record.files.push(p);
      }
    }
  }

  renderFiles() {
    const files = this.record.files;
    this.filesEl.textContent = '';
    if (!files.length) {
      this.filesEl.hidden = true;
      return;
    }
    this.filesEl.appendChild(el('div', 'files-title', '📎 生成的文件'));
    const list = el('ul', 'file-list');
    for (const path of files) {
      const item = el('li', 'file');
      const link = el('a', 'file-link', baseName(path));
      link.href = fileUrl(path, false);
      link.title = path;
      link.setAttribute('download', baseName(path));
      item.appendChild(link);
      if (IMAGE_EXT.test(path) && !this.local) {
        const img = el('img', 'file-preview');
        img.alt = baseName(path);
        img.loading = 'lazy';
        img.src = fileUrl(path, true);
        img.addEventListener('error', () => img.remove());
        item.appendChild(img);
      }
      list.appendChild(item);
    }
    this.filesEl.appendChild(list);
    this.filesEl.hidden = false;
  }

  finish() {
    if (this.closed) return;
    this.closed = true;
    commitStreams();
    this.closeSegment();
    this.renderFinal();
    this.renderFiles();
    // Steps that ended up with nothing to show (a direct answer) would only add noise.
    for (const block of Array.from(this.timeline.children)) {
      const body = block.querySelector('.step-body');
      const reasoning = block.querySelector('.reasoning');
      if (body && !body.childElementCount && reasoning && reasoning.hidden) block.remove();
    }
    if (this.state === 'running') this.setState('done');
  }

  interrupt() {
    if (this.closed) return;
    this.finish();
    if (this.state === 'done' && !this.record.finalText) this.setState('interrupted');
  }
}

// Applies one agent event to a run view. Returns true for the event that ends the run.
export function applyRunEvent(view, m) {
  switch (m.type) {
    case EVENT.THINKING: view.thinking(m.iteration, m.reasoning); break;
    case EVENT.REASONING_DELTA: view.reasoningDelta(m.delta); break;
    case EVENT.TEXT_DELTA: view.textDelta(m.delta); break;
    case EVENT.TOOL_CALL: view.toolCall(m.name, m.args); break;
    case EVENT.TOOL_RESULT: view.toolResult(m.name, m.result, m.success); break;
    case EVENT.STEP_STATUS: break;
    case EVENT.PLAN: view.plan(m.steps); break;
    case EVENT.USAGE: view.usage(m.prompt_tokens, m.completion_tokens, m.total_tokens); break;
    case EVENT.RETRY: view.retry(m.stage, m.attempt, m.max, m.reason); break;
    case EVENT.LOOP_WARNING: view.loopWarning(m.message, m.repeated_count); break;
    case EVENT.CONTENT: view.content(m.text); break;
    case EVENT.FILES: view.files(m.paths); break;
    case EVENT.ERROR:
    case EVENT.TASK_ABORTED: view.fail(m.message); break;
    case EVENT.STOPPED: view.stopped(); break;
    case EVENT.DONE: view.finish(); return true;
    default: break;
  }
  return false;
}
