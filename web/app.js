// Pelmox desktop workbench.
//
// One WebSocket to /ws carries everything that drives the agent; a few fetches read the skills, the build
// information, generated files and the knowledge base. Two rules hold throughout:
//   * Text from the model, tools, file names, task names or the knowledge base reaches the page only through
//     textContent. The one exception is the final answer, which is Markdown turned into HTML and then sanitised
//     (marked + DOMPurify, bundled in front of this file by the build; without them the answer stays plain text).
//   * Server messages are queued and applied once per animation frame, so a stream of thousands of fragments or
//     hundreds of tool calls costs one layout per frame instead of one per message.
(function () {
  'use strict';

  // ---------------------------------------------------------------- small helpers

  const $ = (id) => document.getElementById(id);

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function str(v) {
    return typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v);
  }

  function isBlank(s) {
    return str(s).trim() === '';
  }

  function fetchWithLimit(url, options) {
    const opts = Object.assign({ cache: 'no-store' }, options || {});
    if (typeof AbortSignal !== 'undefined' && AbortSignal.timeout) opts.signal = AbortSignal.timeout(20000);
    return fetch(url, opts);
  }

  function clockTime(seconds) {
    if (!seconds) return '';
    const d = new Date(seconds * 1000);
    const pad = (n) => String(n).padStart(2, '0');
    const today = new Date();
    const hm = pad(d.getHours()) + ':' + pad(d.getMinutes());
    if (d.toDateString() === today.toDateString()) return hm;
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + hm;
  }

  function relativeTime(seconds) {
    if (!seconds) return '';
    const diff = Math.max(0, Date.now() / 1000 - seconds);
    if (diff < 60) return '刚刚';
    if (diff < 3600) return Math.floor(diff / 60) + ' 分钟前';
    if (diff < 86400) return Math.floor(diff / 3600) + ' 小时前';
    if (diff < 86400 * 30) return Math.floor(diff / 86400) + ' 天前';
    return clockTime(seconds);
  }

  const IMAGE_EXT = /\.(png|jpe?g|gif|webp|bmp|svg)$/i;

  function baseName(path) {
    const parts = str(path).split(/[\\/]/).filter(Boolean);
    return parts.length ? parts[parts.length - 1] : str(path);
  }

  // Absolute or home-relative paths with an extension, as the model tends to mention the files it wrote.
  function pathsInText(text) {
    const found = [];
    const re = /(?:^|[\s(（「『"'`：:])((?:~|[A-Za-z]:)?[\\/][^\s`'"<>()（）「」『』，。；！？、*]+\.[A-Za-z0-9]{1,8})(?=$|[\s`'")）」』，。；！？、,.;:!?*])/g;
    let m;
    while ((m = re.exec(str(text))) !== null) found.push(m[1]);
    return found;
  }

  // ---------------------------------------------------------------- storage

  const storage = {
    get(area, key) {
      try { return window[area].getItem(key) || ''; } catch (e) { return ''; }
    },
    set(area, key, value) {
      try { window[area].setItem(key, value); } catch (e) { /* storage disabled: the session still works */ }
    },
    remove(area, key) {
      try { window[area].removeItem(key); } catch (e) { /* nothing stored */ }
    },
  };

  function storedToken() {
    return storage.get('localStorage', 'plmox_token') || storage.get('sessionStorage', 'plmox_session');
  }

  function storeToken(token) {
    storage.set('localStorage', 'plmox_token', token);
    storage.set('sessionStorage', 'plmox_session', token);
  }

  function forgetToken() {
    storage.remove('localStorage', 'plmox_token');
    storage.remove('sessionStorage', 'plmox_session');
  }

  function storedUser() {
    try {
      const u = JSON.parse(storage.get('localStorage', 'plmox_user') || 'null');
      return u && typeof u === 'object' ? u : null;
    } catch (e) {
      return null;
    }
  }

  function fileUrl(path, inline) {
    let url = '/api/files?path=' + encodeURIComponent(path);
    if (inline) url += '&inline=1';
    const token = storedToken();
    if (token) url += '&token=' + encodeURIComponent(token);
    return url;
  }

  // ---------------------------------------------------------------- Markdown of answers

  let sanitizerReady = false;

  function setUpSanitizer() {
    if (!window.DOMPurify || sanitizerReady) return;
    sanitizerReady = true;
    window.DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A' && node.hasAttribute('href')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      }
    });
  }

  function escapeHtml(s) {
    return str(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }

  // Raw HTML inside an answer is shown as text, not parsed: the sanitiser below is the second wall, not the
  // only one (and an answer has no business carrying markup of its own).
  let parser = null;

  function markdownParser(md) {
    if (!parser) {
      const options = {
        gfm: true,
        breaks: true,
        async: false,
        renderer: {
          html(token) {
            const text = escapeHtml(token.text !== undefined ? token.text : token.raw);
            return token.block ? '<p>' + text + '</p>' : text;
          },
        },
      };
      parser = typeof md.Marked === 'function' ? new md.Marked(options) : md;
    }
    return parser;
  }

  function renderMarkdown(target, text) {
    target.textContent = '';
    const md = window.marked;
    const purify = window.DOMPurify;
    if (md && typeof md.parse === 'function' && purify && typeof purify.sanitize === 'function') {
      setUpSanitizer();
      try {
        const html = markdownParser(md).parse(str(text));
        const clean = purify.sanitize(String(html), {
          USE_PROFILES: { html: true },
          FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'iframe', 'object', 'embed'],
          FORBID_ATTR: ['style'],
        });
        target.innerHTML = clean;
        target.classList.add('markdown');
        target.classList.remove('plain');
        return;
      } catch (e) {
        // fall through to plain text
      }
    }
    target.textContent = str(text);
    target.classList.add('plain');
  }

  // ---------------------------------------------------------------- state

  const S = {
    ws: null,
    opened: false,
    reconnectTimer: 0,
    tasks: [],
    activeTaskId: '',
    viewTaskId: null, // the task whose conversation the chat pane shows
    newTaskView: false, // an unsaved new task is shown
    newTaskSent: false, // ... and its first message went out
    pendingSwitch: null,
    providers: [],
    currentProvider: '',
    autonomy: 'supervised',
    platform: '',
    skills: [],
    run: null, // the RunView receiving the events of the current run
    awaiting: [], // per chat sent whose run has not shown up yet: the pane it was sent from
    kbFilled: false,
  };

  // ---------------------------------------------------------------- notices

  function notice(text, kind) {
    const box = $('notices');
    const n = el('div', 'notice' + (kind ? ' ' + kind : ''), text);
    box.appendChild(n);
    while (box.children.length > 4) box.removeChild(box.firstChild);
    setTimeout(() => n.remove(), 5000);
  }

  // ---------------------------------------------------------------- frame batching

  // Text streams: fragments are kept per target and written once per frame.
  const dirtyStreams = new Set();

  // A stream's text fills its parent element as a column of blocks. The browser lays out a block's text as one
  // piece whenever any of it changes, so with a single block a long answer cost more with every frame; with a new
  // block after the line that passes STREAM_BLOCK characters, a frame costs about what arrived in it. A block ends
  // only after a line break, which keeps the blocks invisible, unless one line runs past STREAM_BLOCK_MAX.
  const STREAM_BLOCK = 1024;
  const STREAM_BLOCK_MAX = 4096;

  class TextStream {
    constructor(parent) {
      this.parent = parent;
      this.text = null; // the text node of the open block
      this.pending = '';
    }
    push(s) {
      if (!s) return;
      this.pending += s;
      dirtyStreams.add(this);
    }
    commit() {
      let rest = this.pending;
      this.pending = '';
      dirtyStreams.delete(this);
      while (rest) {
        if (!this.text || this.text.length >= STREAM_BLOCK_MAX) {
          const block = document.createElement('div');
          this.text = document.createTextNode('');
          block.appendChild(this.text);
          this.parent.appendChild(block);
        }
        const size = this.text.length;
        let n = Math.min(rest.length, STREAM_BLOCK_MAX - size);
        // A surrogate pair is never parted between two blocks: it goes whole into the next one.
        const code = rest.charCodeAt(n - 1);
        if (n < rest.length && code >= 0xd800 && code <= 0xdbff) n -= 1;
        if (n === 0) {
          this.text = null;
          continue;
        }
        const lineEnd = rest.indexOf('\n', Math.max(0, STREAM_BLOCK - size - 1));
        const full = lineEnd >= 0 && lineEnd < n;
        if (full) n = lineEnd + 1;
        this.text.appendData(rest.slice(0, n));
        rest = rest.slice(n);
        if (full) this.text = null;
      }
    }
    replace(s) {
      this.pending = '';
      this.parent.textContent = '';
      this.text = null;
      this.push(s);
      this.commit();
    }
  }

  function commitStreams() {
    for (const s of Array.from(dirtyStreams)) s.commit();
  }

  const queue = [];
  let flushScheduled = false;
  let rafId = 0;
  let timerId = 0;

  function enqueue(msg) {
    queue.push(msg);
    if (flushScheduled) return;
    flushScheduled = true;
    rafId = requestAnimationFrame(flush);
    // A hidden tab gets no animation frames; a slow timer keeps the state current there.
    timerId = setTimeout(flush, 300);
  }

  function flush() {
    cancelAnimationFrame(rafId);
    clearTimeout(timerId);
    flushScheduled = false;
    const stick = nearBottom();
    const batch = queue.splice(0, queue.length);
    for (const m of batch) {
      try {
        dispatch(m);
      } catch (e) {
        console.error('pelmox: message not applied', m && m.type, e);
      }
    }
    commitStreams();
    updateWelcome();
    if (stick) scrollToBottom();
  }

  function chat() {
    return $('chat');
  }

  function nearBottom() {
    const c = chat();
    return c.scrollHeight - c.scrollTop - c.clientHeight < 80;
  }

  function scrollToBottom() {
    const c = chat();
    c.scrollTop = c.scrollHeight;
  }

  // ---------------------------------------------------------------- the run view

  const STATE_LABEL = {
    running: '运行中…',
    done: '已完成',
    failed: '失败',
    stopped: '已停止',
    interrupted: '已中断',
    history: '历史记录',
  };

  function retryText(stage, attempt, max) {
    return '↻ ' + (stage === 'llm' ? 'LLM' : '知识库') + ' 调用失败，正在重试（' + attempt + '/' + max + '）';
  }

  // One agent run: a header, a timeline of steps (reasoning, explanation, tools), the plan, the answer, files.
  class RunView {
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
  function applyRunEvent(view, m) {
    switch (m.type) {
      case 'thinking': view.thinking(m.iteration, m.reasoning); break;
      case 'reasoning_delta': view.reasoningDelta(m.delta); break;
      case 'text_delta': view.textDelta(m.delta); break;
      case 'tool_call': view.toolCall(m.name, m.args); break;
      case 'tool_result': view.toolResult(m.name, m.result, m.success); break;
      case 'step_status': break;
      case 'plan': view.plan(m.steps); break;
      case 'usage': view.usage(m.prompt_tokens, m.completion_tokens, m.total_tokens); break;
      case 'retry': view.retry(m.stage, m.attempt, m.max, m.reason); break;
      case 'loop_warning': view.loopWarning(m.message, m.repeated_count); break;
      case 'content': view.content(m.text); break;
      case 'files': view.files(m.paths); break;
      case 'error':
      case 'task_aborted': view.fail(m.message); break;
      case 'stopped': view.stopped(); break;
      case 'done': view.finish(); return true;
      default: break;
    }
    return false;
  }

  // ---------------------------------------------------------------- chat panes

  // One pane per task that was shown, so switching back and forth keeps a live run's timeline; a pane is built
  // from the task's history the first time it is needed. NEW_PANE holds the unsaved new task.
  const NEW_PANE = '\u0000new';
  const panes = new Map();
  let currentPane = null;

  function makePane() {
    const p = el('div', 'pane');
    p.hidden = true;
    chat().appendChild(p);
    return p;
  }

  function updateWelcome() {
    const hide = !!(currentPane && currentPane.childElementCount);
    // Runs every frame; assigning the unchanged value would still mark the page's style for recalculation.
    if ($('welcome').hidden !== hide) $('welcome').hidden = hide;
  }

  function showPane(p) {
    for (const other of panes.values()) other.hidden = other !== p;
    p.hidden = false;
    currentPane = p;
    updateWelcome();
    scrollToBottom();
  }

  function paneForTask(id) {
    let p = panes.get(id);
    if (!p) {
      p = makePane();
      panes.set(id, p);
      const task = taskById(id);
      if (task) renderHistory(task, p);
    }
    return p;
  }

  function newPane() {
    const old = panes.get(NEW_PANE);
    if (old && !old.childElementCount) return old;
    if (old) {
      old.remove();
      panes.delete(NEW_PANE);
    }
    const p = makePane();
    panes.set(NEW_PANE, p);
    return p;
  }

  function pane() {
    if (!currentPane) showPane(newPane());
    return currentPane;
  }

  function dropPane(id) {
    const p = panes.get(id);
    if (!p) return;
    panes.delete(id);
    if (p === currentPane) {
      p.textContent = '';
      panes.set(id, p);
      updateWelcome();
    } else {
      p.remove();
    }
  }

  function appendUser(text, ts, target) {
    const b = el('div', 'bubble user');
    b.appendChild(el('div', 'bubble-text', text));
    const time = clockTime(ts || Date.now() / 1000);
    if (time) b.appendChild(el('div', 'bubble-time', time));
    (target || pane()).appendChild(b);
    updateWelcome();
    return b;
  }

  function appendSystemLine(text, cls, target) {
    const line = el('div', 'system-line' + (cls ? ' ' + cls : ''), text);
    (target || pane()).appendChild(line);
    updateWelcome();
    return line;
  }

  // ---------------------------------------------------------------- approvals

  function addApproval(m, local) {
    const box = $('approvals');
    const card = el('div', 'approval');
    card.setAttribute('role', 'alert');
    card.dataset.tool = str(m.tool_name);
    const title = el('div', 'approval-title');
    title.append(el('span', null, '🔐 需要批准：'), el('strong', null, str(m.tool_name)));
    card.appendChild(title);
    if (!isBlank(m.args)) card.appendChild(el('pre', 'approval-args', str(m.args)));
    if (!isBlank(m.reason)) card.appendChild(el('div', 'approval-reason', str(m.reason)));
    const actions = el('div', 'approval-actions');
    const yes = el('button', 'primary-btn', '批准');
    yes.type = 'button';
    const no = el('button', 'danger-btn', '拒绝');
    no.type = 'button';
    const answer = (approved) => {
      if (!local) send({ type: 'approve', id: str(m.id), approved });
      card.remove();
      $('input').focus();
    };
    yes.addEventListener('click', () => answer(true));
    no.addEventListener('click', () => answer(false));
    actions.append(yes, no);
    card.appendChild(actions);
    box.appendChild(card);
  }

  // Another tab may answer first: the call's status then shows that it is no longer waiting.
  function settleApproval(toolName) {
    for (const card of $('approvals').children) {
      if (card.dataset.tool === str(toolName)) {
        card.remove();
        return;
      }
    }
  }

  function clearApprovals() {
    $('approvals').textContent = '';
  }

  // ---------------------------------------------------------------- running state

  function runActive() {
    return !!S.run || S.awaiting.length > 0;
  }

  function updateRunning() {
    $('stop-btn').hidden = !runActive();
  }

  function currentRun() {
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

  function endInProgress(interrupted) {
    const wasActive = runActive();
    const target = S.run ? S.run.root.parentNode : S.awaiting[0];
    if (S.run) S.run.interrupt();
    S.run = null;
    S.awaiting = [];
    clearApprovals();
    updateRunning();
    if (interrupted && wasActive) {
      appendSystemLine('⚠️ 连接中断：任务可能未完成（服务重启或网络断开）。请重新提问。', 'warning', target || null);
    }
  }

  const RUN_EVENTS = new Set([
    'thinking', 'text_delta', 'reasoning_delta', 'tool_call', 'tool_result', 'step_status', 'content', 'files',
    'plan', 'usage', 'approval_request', 'loop_warning', 'retry', 'task_aborted', 'stopped', 'done',
  ]);

  const MEMORY_WORDS = ['上下文', '摘要', '压缩', 'memory', '记忆', '文档'];

  // A refused request of this tab and a failed run share the `error` type. The refusals have these fixed forms,
  // which no run failure takes, so a rename of a task deleted elsewhere stays a notice instead of failing the
  // run that happens to be going.
  const REQUEST_ERRORS = [/^Invalid message: /, /^Unknown task '/, /^Cannot delete task '/, /^Cannot rename task '/,
    /^Task not found$/, /^no active task$/, /^未知的模型服务 '/];

  function isRequestError(text) {
    return REQUEST_ERRORS.some((re) => re.test(text));
  }

  // ---------------------------------------------------------------- dispatch of server messages

  function dispatch(m) {
    const type = m.type;
    if (type === 'error') {
      const text = str(m.message);
      if (runActive() && !isRequestError(text)) applyRunEvent(currentRun(), m);
      else notice(text, 'error');
      return;
    }
    if (type === 'info') {
      const text = str(m.message);
      if (S.run && MEMORY_WORDS.some((w) => text.includes(w))) S.run.systemLine(text);
      else notice(text);
      return;
    }
    if (RUN_EVENTS.has(type)) {
      // Every run opens with step 1 and no reasoning; seeing that again means the previous run's end was lost
      // (a lagging connection skips messages), so that run is closed rather than merged with this one.
      if (type === 'thinking' && Number(m.iteration) === 1 && isBlank(m.reasoning) && S.run && S.run.step) {
        S.run.interrupt();
        S.run = null;
        clearApprovals();
      }
      const view = currentRun();
      if (type === 'approval_request') {
        addApproval(m, false);
        view.line('approval-line', '🔐 等待批准：' + str(m.tool_name));
        return;
      }
      if (type === 'step_status' && (m.status === 'running' || m.status === 'error')) settleApproval(m.label);
      if (applyRunEvent(view, m)) {
        S.run = null;
        clearApprovals();
        updateRunning();
        send({ type: 'task_list' });
      }
      return;
    }
    switch (type) {
      case 'status': onStatus(m); break;
      case 'task_list': onTaskList(m); break;
      case 'dir_list': onDirList(m); break;
      case 'context_cleared': onContextCleared(); break;
      case 'task_deleted':
        dropPane(str(m.id));
        send({ type: 'task_list' });
        break;
      case 'task_created':
      case 'task_switched':
        send({ type: 'task_list' });
        break;
      default: break; // other replies need nothing here
    }
  }

  // ---------------------------------------------------------------- status

  function onStatus(m) {
    if (!Array.isArray(m.providers)) {
      // A progress notice in status form: show it, keep the menus as they are.
      const text = str(m.message || m.text || m.status);
      notice(text || '状态已更新');
      return;
    }
    S.providers = m.providers
      .filter((p) => p && typeof p === 'object')
      .map((p) => ({ id: str(p.id), name: str(p.name) || str(p.id) }));
    const active = str(m.active_provider);
    S.currentProvider = S.providers.some((p) => p.id === active)
      ? active
      : S.providers.length ? S.providers[0].id : '';
    const sel = $('provider-select');
    sel.textContent = '';
    for (const p of S.providers) {
      const o = el('option', null, p.name);
      o.value = p.id;
      sel.appendChild(o);
    }
    sel.value = S.currentProvider;
    sel.disabled = S.providers.length === 0;

    const level = str(m.autonomy);
    if (['supervised', 'autonomous', 'yolo'].includes(level)) {
      S.autonomy = level;
      $('autonomy-select').value = level;
    }
    $('model-label').textContent = str(m.model);
    $('model-label').title = '当前模型';

    const tools = Array.isArray(m.tools) ? m.tools.map(str) : [];
    const count = Number.isFinite(Number(m.tool_count)) ? Number(m.tool_count) : tools.length;
    const badge = $('tool-badge');
    badge.textContent = count + ' 个工具';
    badge.title = tools.join('\n');
    badge.hidden = false;

    S.platform = str(m.platform);

    const kbUrl = str(m.tovira_base_api);
    const kbInput = $('kb-url');
    if (!S.kbFilled && kbInput.value === '') {
      kbInput.value = kbUrl;
      S.kbFilled = true;
    }
    $('kb-state').textContent = kbUrl ? '已配置' : '未配置';
    $('kb-state').dataset.state = kbUrl ? 'on' : 'off';
  }

  // ---------------------------------------------------------------- tasks

  function taskById(id) {
    return S.tasks.find((t) => t.id === id) || null;
  }

  function onTaskList(m) {
    const tasks = Array.isArray(m.tasks) ? m.tasks.filter((t) => t && typeof t === 'object') : [];
    S.tasks = tasks.map((t) => ({
      id: str(t.id),
      name: str(t.name),
      created_at: Number(t.created_at) || 0,
      messages: Number(t.messages) || 0,
      active: t.active === true,
      workspace: t.workspace === null || t.workspace === undefined ? null : str(t.workspace),
      history: Array.isArray(t.history) ? t.history : [],
    }));
    const active = S.tasks.find((t) => t.active);
    S.activeTaskId = active ? active.id : '';

    if (S.newTaskView) {
      // The first message of a new task created it; it is now the active one, and its pane already shows it.
      if (S.newTaskSent && S.activeTaskId) {
        const p = panes.get(NEW_PANE);
        panes.delete(NEW_PANE);
        if (p && !panes.has(S.activeTaskId)) panes.set(S.activeTaskId, p);
        S.viewTaskId = S.activeTaskId;
        S.newTaskView = false;
        S.newTaskSent = false;
        showPane(paneForTask(S.viewTaskId));
      }
    } else if (S.pendingSwitch && S.pendingSwitch === S.activeTaskId) {
      S.pendingSwitch = null;
      S.viewTaskId = S.activeTaskId;
      showPane(paneForTask(S.viewTaskId));
    } else if (S.viewTaskId === null || !taskById(S.viewTaskId)) {
      S.viewTaskId = S.activeTaskId || null;
      if (S.viewTaskId) {
        showPane(paneForTask(S.viewTaskId));
      } else {
        S.newTaskView = true;
        S.newTaskSent = false;
        showPane(newPane());
      }
    }
    renderTaskList();
    renderTitle();
  }

  function renderTitle() {
    const task = S.newTaskView ? null : taskById(S.viewTaskId);
    $('task-title').textContent = task ? task.name : '新任务';
    document.title = (task ? task.name + ' · ' : '') + 'Pelmox 工作台';
    const active = taskById(S.activeTaskId);
    const ws = active && active.workspace;
    $('workspace-label').textContent = ws || '未设置工作目录';
    $('workspace-btn').title = ws ? '工作目录：' + ws : '选择工作目录';
  }

  let openMenu = null;

  function closeTaskMenu() {
    if (openMenu) {
      openMenu.remove();
      openMenu = null;
    }
  }

  function renderTaskList() {
    closeTaskMenu();
    const list = $('task-list');
    list.textContent = '';
    if (!S.tasks.length) {
      list.appendChild(el('li', 'task-empty', '还没有任务'));
      return;
    }
    for (const t of S.tasks.slice().reverse()) {
      const item = el('li', 'task');
      if (t.active) item.classList.add('active');
      if (!S.newTaskView && t.id === S.viewTaskId) item.classList.add('viewing');
      const open = el('button', 'task-open');
      open.type = 'button';
      open.dataset.id = t.id;
      const name = el('span', 'task-name', t.name || '未命名任务');
      const meta = el('span', 'task-meta', relativeTime(t.created_at));
      if (t.active) meta.textContent += '（' + t.messages + ' 条消息）';
      open.append(name, meta);
      if (t.active) {
        open.setAttribute('aria-current', 'true');
        open.appendChild(el('span', 'task-active-mark', '● 当前'));
      }
      open.addEventListener('click', () => openTask(t.id));
      const more = el('button', 'icon-btn task-more', '⋯');
      more.type = 'button';
      more.setAttribute('aria-label', '任务菜单：' + (t.name || '未命名任务'));
      more.setAttribute('aria-haspopup', 'menu');
      more.addEventListener('click', (e) => {
        e.stopPropagation();
        showTaskMenu(item, t);
      });
      item.append(open, more);
      list.appendChild(item);
    }
  }

  function showTaskMenu(item, task) {
    const wasOpen = openMenu && openMenu.parentNode === item;
    closeTaskMenu();
    if (wasOpen) return;
    const menu = el('div', 'task-menu');
    menu.setAttribute('role', 'menu');
    const rename = el('button', null, '重命名');
    rename.type = 'button';
    rename.setAttribute('role', 'menuitem');
    const del = el('button', 'danger', '删除');
    del.type = 'button';
    del.setAttribute('role', 'menuitem');
    rename.addEventListener('click', () => {
      closeTaskMenu();
      const answer = window.prompt('新的任务名称', task.name);
      if (answer === null) return;
      const name = answer.trim();
      if (!name) return;
      send({ type: 'task_rename', id: task.id, name });
    });
    del.addEventListener('click', () => {
      closeTaskMenu();
      if (window.confirm('删除任务「' + (task.name || '未命名任务') + '」？')) send({ type: 'task_delete', id: task.id });
    });
    menu.append(rename, del);
    item.appendChild(menu);
    openMenu = menu;
    rename.focus();
  }

  function openTask(id) {
    closeSidebar();
    S.newTaskView = false;
    S.newTaskSent = false;
    if (id === S.activeTaskId && id === S.viewTaskId) return;
    S.pendingSwitch = id;
    send({ type: 'task_switch', id });
  }

  function startNewTask() {
    closeSidebar();
    S.newTaskView = true;
    S.newTaskSent = false;
    S.pendingSwitch = null;
    showPane(newPane());
    renderTaskList();
    renderTitle();
    $('input').focus();
  }

  function onContextCleared() {
    if (S.activeTaskId) dropPane(S.activeTaskId);
    notice('上下文已清空');
    send({ type: 'task_list' });
  }

  // History replay: user messages as bubbles, each following group of assistant and tool messages as one run.
  function renderHistory(task, target) {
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
        if (content.includes('历史对话摘要')) {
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

  // ---------------------------------------------------------------- sending

  function send(obj) {
    const ws = S.ws;
    if (!ws || ws.readyState !== WebSocket.OPEN) return false;
    ws.send(JSON.stringify(obj));
    return true;
  }

  function submitInput() {
    const input = $('input');
    const text = input.value;
    if (isBlank(text)) return;
    closePalette();
    if (text.includes('全列表块显示用例')) {
      input.value = '';
      autoSize();
      appendUser(text);
      runDemo(pane());
      scrollToBottom();
      return;
    }
    const msg = { type: 'chat', message: text };
    if (!S.newTaskView && S.viewTaskId) msg.task_id = S.viewTaskId;
    if (!send(msg)) {
      notice('未连接到服务，请稍候再试', 'error');
      return;
    }
    if (S.newTaskView) S.newTaskSent = true;
    input.value = '';
    autoSize();
    appendUser(text);
    S.awaiting.push(pane());
    updateRunning();
    scrollToBottom();
    input.focus();
  }

  function autoSize() {
    const input = $('input');
    input.style.height = 'auto';
    input.style.height = Math.min(input.scrollHeight, 240) + 'px';
  }

  // ---------------------------------------------------------------- skill palette

  const palette = { items: [], index: 0 };

  function paletteOpen() {
    return !$('skill-palette').hidden;
  }

  function closePalette() {
    $('skill-palette').hidden = true;
    $('input').setAttribute('aria-expanded', 'false');
    $('input').removeAttribute('aria-activedescendant');
  }

  function updatePalette() {
    const text = $('input').value;
    const m = /^\/(\S*)$/.exec(text);
    if (!m || !S.skills.length) {
      closePalette();
      return;
    }
    const typed = m[1].toLowerCase();
    palette.items = S.skills.filter((s) => s.name.toLowerCase().startsWith(typed));
    if (!palette.items.length) {
      closePalette();
      return;
    }
    palette.index = Math.min(palette.index, palette.items.length - 1);
    const list = $('skill-palette');
    list.textContent = '';
    palette.items.forEach((s, i) => {
      const li = el('li', 'skill' + (i === palette.index ? ' selected' : ''));
      li.id = 'skill-opt-' + i;
      li.setAttribute('role', 'option');
      li.setAttribute('aria-selected', i === palette.index ? 'true' : 'false');
      li.append(el('span', 'skill-name', '/' + s.name), el('span', 'skill-desc', s.description));
      li.addEventListener('mousedown', (e) => {
        e.preventDefault();
        chooseSkill(i);
      });
      list.appendChild(li);
    });
    list.hidden = false;
    $('input').setAttribute('aria-expanded', 'true');
    $('input').setAttribute('aria-activedescendant', 'skill-opt-' + palette.index);
  }

  function chooseSkill(i) {
    const s = palette.items[i];
    if (!s) return;
    const input = $('input');
    input.value = '/' + s.name + ' ';
    closePalette();
    input.focus();
    input.setSelectionRange(input.value.length, input.value.length);
    autoSize();
  }

  function movePalette(delta) {
    const n = palette.items.length;
    if (!n) return;
    palette.index = (palette.index + delta + n) % n;
    updatePalette();
  }

  async function loadSkills() {
    try {
      const r = await fetchWithLimit('/api/skills');
      if (!r.ok) return;
      const j = await r.json();
      const list = j && Array.isArray(j.skills) ? j.skills : [];
      S.skills = list
        .filter((s) => s && typeof s === 'object' && !isBlank(s.name))
        .map((s) => ({ name: str(s.name), description: str(s.description) }));
    } catch (e) {
      // no palette without skills
    }
  }

  async function loadBuild() {
    try {
      const r = await fetchWithLimit('/api/build');
      if (!r.ok) return;
      const j = await r.json();
      $('build-label').textContent = '版本:' + str(j.version) + '.' + str(j.build);
    } catch (e) {
      // the label stays empty
    }
  }

  // ---------------------------------------------------------------- connection

  function setConn(state) {
    const c = $('conn-state');
    c.dataset.state = state;
    c.textContent = state === 'online' ? '已连接' : state === 'connecting' ? '连接中…' : '未连接';
  }

  function wsUrl(token) {
    const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
    let url = proto + '//' + location.host + '/ws';
    if (token) url += '?token=' + encodeURIComponent(token);
    return url;
  }

  function scheduleReconnect() {
    clearTimeout(S.reconnectTimer);
    S.reconnectTimer = setTimeout(connect, 3000);
  }

  function connect() {
    clearTimeout(S.reconnectTimer);
    if (S.ws) return;
    const token = storedToken();
    let ws;
    try {
      ws = new WebSocket(wsUrl(token));
    } catch (e) {
      scheduleReconnect();
      return;
    }
    S.ws = ws;
    S.opened = false;
    setConn('connecting');
    ws.addEventListener('open', () => {
      if (S.ws !== ws) return;
      S.opened = true;
      setConn('online');
      send({ type: 'get_status' });
      send({ type: 'task_list' });
      loadSkills();
      loadBuild();
    });
    ws.addEventListener('message', (e) => {
      if (S.ws !== ws || typeof e.data !== 'string') return;
      let m;
      try {
        m = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      if (m && typeof m === 'object' && typeof m.type === 'string') enqueue(m);
    });
    ws.addEventListener('close', () => {
      if (S.ws !== ws) return;
      const wasOpen = S.opened;
      S.ws = null;
      S.opened = false;
      setConn('offline');
      flush();
      endInProgress(true);
      if (wasOpen) scheduleReconnect();
      else afterRefusedOpen();
    });
  }

  // The socket never opened. When the service asks for a password the token was missing or rejected: forget it
  // and ask for a login. When the service cannot be reached at all, it is probably restarting: try again later.
  async function afterRefusedOpen() {
    let required = null;
    try {
      const r = await fetchWithLimit('/api/auth-status');
      if (r.ok) required = (await r.json()).required === true;
    } catch (e) {
      required = null;
    }
    if (required === true) {
      forgetToken();
      showLogin();
    } else {
      scheduleReconnect();
    }
  }

  // ---------------------------------------------------------------- login

  function showLogin() {
    $('login-overlay').hidden = false;
    $('login-error').textContent = '';
    $('login-pass').value = '';
    $('login-pass').focus();
  }

  function hideLogin() {
    $('login-overlay').hidden = true;
  }

  async function submitLogin(e) {
    e.preventDefault();
    const button = $('login-submit');
    const errorLine = $('login-error');
    errorLine.textContent = '';
    button.disabled = true;
    try {
      const r = await fetchWithLimit('/api/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ username: $('login-user').value, password: $('login-pass').value }),
      });
      let j = null;
      try {
        j = await r.json();
      } catch (err) {
        j = null;
      }
      if (j && j.ok === true && typeof j.token === 'string' && j.token) {
        storeToken(j.token);
        if (j.user && typeof j.user === 'object') storage.set('localStorage', 'plmox_user', JSON.stringify(j.user));
        renderIdentity();
        hideLogin();
        connect();
        $('input').focus();
      } else {
        errorLine.textContent = '用户名或密码错误';
      }
    } catch (err) {
      errorLine.textContent = '登录请求失败，请重试';
    } finally {
      button.disabled = false;
    }
  }

  // ---------------------------------------------------------------- identity, avatar, theme

  const AVATARS = ['🦊', '🐼', '🐱', '🐶', '🦉', '🐧', '🐯', '🐸', '🐙', '🦄', '🐳', '🌵'];

  function renderIdentity() {
    const user = storedUser();
    const avatar = storage.get('localStorage', 'pelmox_avatar');
    const btn = $('avatar-btn');
    btn.textContent = AVATARS.includes(avatar) ? avatar : str(user && user.initials) || 'OP';
    $('user-name').textContent = str(user && user.name) || '本机用户';
  }

  function renderAvatarGrid() {
    const grid = $('avatar-grid');
    grid.textContent = '';
    const current = storage.get('localStorage', 'pelmox_avatar');
    const choices = [''].concat(AVATARS);
    for (const a of choices) {
      const b = el('button', 'avatar-choice', a || '无');
      b.type = 'button';
      b.setAttribute('aria-label', a ? '头像 ' + a : '不使用头像');
      b.setAttribute('aria-pressed', a === current ? 'true' : 'false');
      b.addEventListener('click', () => {
        if (a) storage.set('localStorage', 'pelmox_avatar', a);
        else storage.set('localStorage', 'pelmox_avatar', '');
        renderIdentity();
        renderAvatarGrid();
      });
      grid.appendChild(b);
    }
  }

  function applyTheme() {
    let theme = storage.get('localStorage', 'pelmox-theme');
    if (theme !== 'light' && theme !== 'dark') {
      theme = window.matchMedia && window.matchMedia('(prefers-color-scheme: light)').matches ? 'light' : 'dark';
    }
    document.documentElement.dataset.theme = theme;
  }

  function toggleTheme() {
    const next = document.documentElement.dataset.theme === 'light' ? 'dark' : 'light';
    storage.set('localStorage', 'pelmox-theme', next);
    applyTheme();
  }

  // ---------------------------------------------------------------- sidebar on narrow screens

  function openSidebar() {
    document.body.classList.add('sidebar-open');
    $('sidebar-scrim').hidden = false;
  }

  function closeSidebar() {
    document.body.classList.remove('sidebar-open');
    $('sidebar-scrim').hidden = true;
  }

  // ---------------------------------------------------------------- workspace picker

  const picker = { path: '' };

  function pathSep() {
    return S.platform === 'windows' ? '\\' : '/';
  }

  function joinPath(base, name) {
    if (!base) return name;
    const sep = pathSep();
    return base.endsWith(sep) || base.endsWith('/') ? base + name : base + sep + name;
  }

  function parentPath(path) {
    const sep = pathSep();
    let p = path;
    if (p.length > 1 && (p.endsWith(sep) || p.endsWith('/')) && !/^[A-Za-z]:[\\/]$/.test(p)) p = p.slice(0, -1);
    if (/^[A-Za-z]:[\\/]?$/.test(p)) return '';
    const i = Math.max(p.lastIndexOf(sep), p.lastIndexOf('/'));
    if (i < 0) return '';
    if (i === 0) return sep;
    const head = p.slice(0, i);
    return /^[A-Za-z]:$/.test(head) ? head + sep : head;
  }

  function listDirs(path) {
    const msg = { type: 'list_dirs' };
    if (!isBlank(path)) msg.path = path;
    $('ws-dirs').textContent = '';
    $('ws-dirs').appendChild(el('li', 'dir-empty', '加载中…'));
    send(msg);
  }

  function openWorkspacePicker() {
    const active = taskById(S.activeTaskId);
    if (!active) {
      notice('请先创建或选择一个任务', 'error');
      return;
    }
    picker.path = active.workspace || '';
    $('ws-path').value = picker.path;
    $('workspace-dialog').showModal();
    listDirs(picker.path);
  }

  function onDirList(m) {
    const dialog = $('workspace-dialog');
    if (!dialog.open) return;
    picker.path = str(m.path);
    $('ws-path').value = picker.path;
    const list = $('ws-dirs');
    list.textContent = '';
    const dirs = Array.isArray(m.dirs) ? m.dirs.map(str) : [];
    if (!dirs.length) {
      list.appendChild(el('li', 'dir-empty', picker.path ? '没有子目录' : '没有可列出的根目录，请直接输入路径'));
      return;
    }
    for (const d of dirs) {
      const li = el('li');
      const b = el('button', 'dir', '📁 ' + d);
      b.type = 'button';
      b.addEventListener('click', () => listDirs(joinPath(picker.path, d)));
      li.appendChild(b);
      list.appendChild(li);
    }
  }

  function chooseWorkspace() {
    const path = $('ws-path').value.trim();
    if (!path) return;
    if (send({ type: 'task_set_workspace', workspace: path })) $('workspace-dialog').close();
  }

  // ---------------------------------------------------------------- knowledge-base explorer

  const KB_PAGE = 40;
  const kb = { offset: 0, category: null, domain: null, q: '', count: 0, total: null };

  function kbUrl(path, params) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(params || {})) {
      if (v !== null && v !== undefined && v !== '') q.set(k, String(v));
    }
    const token = storedToken();
    if (token) q.set('token', token);
    const qs = q.toString();
    return '/api/kb/' + path + (qs ? '?' + qs : '');
  }

  async function kbFetch(path, params) {
    let r;
    try {
      r = await fetchWithLimit(kbUrl(path, params));
    } catch (e) {
      return { ok: false, status: 0, text: '资料库请求失败，请重试' };
    }
    if (!r.ok) {
      let text = '';
      try {
        text = await r.text();
      } catch (e) {
        text = '';
      }
      return { ok: false, status: r.status, text: text || 'HTTP ' + r.status };
    }
    try {
      return { ok: true, json: await r.json() };
    } catch (e) {
      return { ok: false, status: r.status, text: '资料库返回的内容无法解析' };
    }
  }

  function kbError(res) {
    const box = $('kb-error');
    box.textContent = res.text;
    box.hidden = false;
    if (res.status === 400 && res.text.includes('未配置')) $('kb-config').hidden = false;
  }

  function firstArray(j, keys) {
    if (Array.isArray(j)) return j;
    if (!j || typeof j !== 'object') return [];
    for (const k of keys) {
      if (Array.isArray(j[k])) return j[k];
      if (j[k] && typeof j[k] === 'object') {
        const inner = firstArray(j[k], keys);
        if (inner.length) return inner;
      }
    }
    return [];
  }

  function label(o, keys) {
    if (!o || typeof o !== 'object') return str(o);
    for (const k of keys) if (!isBlank(o[k])) return str(o[k]);
    return '';
  }

  function renderKbStats(j) {
    const box = $('kb-stats');
    box.textContent = '';
    const src = j && typeof j === 'object' && j.data && typeof j.data === 'object' ? j.data : j;
    if (!src || typeof src !== 'object') return;
    const names = {
      documents: '文档', document_count: '文档', total_documents: '文档', docs: '文档',
      chunks: '片段', chunk_count: '片段', total_chunks: '片段',
      categories: '分类', category_count: '分类', domains: '领域', domain_count: '领域',
    };
    for (const [k, v] of Object.entries(src)) {
      if (typeof v !== 'number' && typeof v !== 'string') continue;
      box.appendChild(el('span', 'kb-stat', (names[k] || k) + ' ' + v));
    }
  }

  function renderKbTree(nodes, parent, depth) {
    for (const n of nodes) {
      if (!n || typeof n !== 'object') continue;
      const li = el('li', 'kb-node');
      const id = n.id !== undefined ? str(n.id) : '';
      const b = el('button', 'kb-cat', label(n, ['name', 'title', 'label', 'path']) || id);
      b.type = 'button';
      b.dataset.depth = String(depth);
      const count = n.doc_count !== undefined ? n.doc_count : n.count;
      if (count !== undefined) b.appendChild(el('span', 'kb-count', str(count)));
      b.addEventListener('click', () => {
        kb.category = { id, name: b.firstChild.textContent };
        kb.offset = 0;
        loadKbDocs();
      });
      li.appendChild(b);
      const kids = firstArray(n, ['children', 'subcategories', 'items']);
      if (kids.length && depth < 8) {
        const ul = el('ul', 'kb-sub');
        renderKbTree(kids, ul, depth + 1);
        li.appendChild(ul);
      }
      parent.appendChild(li);
    }
  }

  function renderKbDomains(list) {
    const box = $('kb-domains');
    box.textContent = '';
    for (const d of list) {
      const id = d && typeof d === 'object' ? str(d.id) : str(d);
      const name = label(d, ['name', 'title', 'label']) || id;
      const li = el('li');
      const b = el('button', 'kb-domain', name);
      b.type = 'button';
      b.addEventListener('click', () => {
        kb.domain = { id, name };
        kb.offset = 0;
        loadKbDocs();
      });
      li.appendChild(b);
      box.appendChild(li);
    }
    if (!list.length) box.appendChild(el('li', 'kb-empty', '无'));
  }

  function renderKbFilter() {
    const box = $('kb-filter');
    box.textContent = '';
    const parts = [];
    if (kb.category) parts.push('分类：' + kb.category.name);
    if (kb.domain) parts.push('领域：' + kb.domain.name);
    if (kb.q) parts.push('搜索：' + kb.q);
    box.textContent = parts.length ? parts.join(' · ') : '全部文档';
  }

  async function loadKbDocs() {
    $('kb-doc').hidden = true;
    $('kb-docs').hidden = false;
    renderKbFilter();
    const list = $('kb-docs');
    list.textContent = '';
    list.appendChild(el('li', 'kb-empty', '加载中…'));
    const params = { limit: KB_PAGE, offset: kb.offset };
    if (kb.category) params.category_id = kb.category.id;
    if (kb.domain) params.domain_id = kb.domain.id;
    if (kb.q) params.q = kb.q;
    const res = await kbFetch('docs', params);
    list.textContent = '';
    if (!res.ok) {
      kbError(res);
      updateKbPager();
      return;
    }
    const docs = firstArray(res.json, ['documents', 'items', 'docs', 'data', 'results']);
    const total = res.json && typeof res.json === 'object' ? Number(res.json.total ?? res.json.count) : NaN;
    kb.count = docs.length;
    kb.total = Number.isFinite(total) ? total : null;
    if (!docs.length) list.appendChild(el('li', 'kb-empty', '没有文档'));
    for (const d of docs) {
      const id = d && typeof d === 'object' ? str(d.id ?? d.doc_id) : str(d);
      const li = el('li');
      const b = el('button', 'kb-doc-item');
      b.type = 'button';
      b.appendChild(el('span', 'kb-doc-name', label(d, ['title', 'name', 'filename', 'doc_title', 'path']) || id));
      const meta = [];
      if (d && Array.isArray(d.category_path)) meta.push(d.category_path.map(str).join(' / '));
      const when = label(d, ['updated_at', 'created_at']);
      if (when) meta.push(when);
      if (meta.length) b.appendChild(el('span', 'kb-doc-sub', meta.join(' · ')));
      b.addEventListener('click', () => openKbDoc(id));
      li.appendChild(b);
      list.appendChild(li);
    }
    updateKbPager();
  }

  function updateKbPager() {
    const page = Math.floor(kb.offset / KB_PAGE) + 1;
    $('kb-page').textContent = '第 ' + page + ' 页' + (kb.total !== null ? ' / 共 ' + kb.total + ' 篇' : '');
    $('kb-prev').disabled = kb.offset === 0;
    $('kb-next').disabled = kb.total !== null ? kb.offset + KB_PAGE >= kb.total : kb.count < KB_PAGE;
  }

  async function openKbDoc(id) {
    if (!id) return;
    const res = await kbFetch('doc', { id });
    if (!res.ok) {
      kbError(res);
      return;
    }
    const j = res.json && typeof res.json === 'object' && res.json.data && typeof res.json.data === 'object'
      ? res.json.data : res.json;
    $('kb-docs').hidden = true;
    $('kb-doc').hidden = false;
    $('kb-doc-title').textContent = label(j, ['title', 'name', 'filename', 'path']) || id;
    const meta = $('kb-doc-meta');
    meta.textContent = '';
    if (j && typeof j === 'object') {
      for (const k of ['path', 'domain', 'created_at', 'updated_at']) {
        if (!isBlank(j[k]) && typeof j[k] !== 'object') meta.appendChild(el('span', 'kb-stat', k + ': ' + str(j[k])));
      }
      if (Array.isArray(j.category_path)) meta.appendChild(el('span', 'kb-stat', j.category_path.map(str).join(' / ')));
    }
    const text = j && typeof j === 'object' ? label(j, ['content', 'text', 'body', 'markdown']) : str(j);
    $('kb-doc-content').textContent = text || JSON.stringify(j, null, 2);
  }

  async function openKb() {
    closeSidebar();
    const dialog = $('kb-dialog');
    if (!dialog.open) dialog.showModal();
    $('kb-error').hidden = true;
    $('kb-config').hidden = true;
    const [stats, tree, domains] = await Promise.all([kbFetch('stats'), kbFetch('tree'), kbFetch('domains')]);
    if (stats.ok) renderKbStats(stats.json);
    else kbError(stats);
    const treeBox = $('kb-tree');
    treeBox.textContent = '';
    if (tree.ok) renderKbTree(firstArray(tree.json, ['tree', 'categories', 'children', 'data', 'items']), treeBox, 0);
    if (!treeBox.children.length) treeBox.appendChild(el('li', 'kb-empty', '无'));
    renderKbDomains(domains.ok ? firstArray(domains.json, ['domains', 'items', 'data']) : []);
    if (stats.ok || tree.ok || domains.ok) loadKbDocs();
    else renderKbFilter();
  }

  // ---------------------------------------------------------------- voice input

  let recognition = null;

  function insertAtCursor(text) {
    const input = $('input');
    const start = input.selectionStart ?? input.value.length;
    const end = input.selectionEnd ?? input.value.length;
    input.value = input.value.slice(0, start) + text + input.value.slice(end);
    const pos = start + text.length;
    input.setSelectionRange(pos, pos);
    input.focus();
    autoSize();
  }

  function setMic(on) {
    $('mic-btn').setAttribute('aria-pressed', on ? 'true' : 'false');
    $('mic-btn').classList.toggle('on', on);
  }

  function toggleVoice() {
    const Recognition = window.SpeechRecognition || window.webkitSpeechRecognition;
    if (!Recognition) {
      notice('当前浏览器不支持语音输入', 'error');
      return;
    }
    if (recognition) {
      recognition.abort();
      recognition = null;
      setMic(false);
      return;
    }
    const rec = new Recognition();
    rec.lang = 'zh-CN';
    rec.interimResults = false;
    rec.continuous = false;
    rec.onresult = (e) => {
      let text = '';
      for (let i = e.resultIndex; i < e.results.length; i += 1) {
        if (e.results[i].isFinal) text += e.results[i][0].transcript;
      }
      if (text) insertAtCursor(text);
    };
    rec.onend = () => {
      if (recognition === rec) recognition = null;
      setMic(false);
    };
    rec.onerror = () => {
      if (recognition === rec) recognition = null;
      setMic(false);
    };
    recognition = rec;
    setMic(true);
    try {
      rec.start();
    } catch (e) {
      recognition = null;
      setMic(false);
    }
  }

  // ---------------------------------------------------------------- built-in demo

  // A sample run with every kind of block, made here without the service, to check the rendering.
  function runDemo(target) {
    const view = new RunView(target, { local: true });
    const events = [
      { type: 'thinking', iteration: 1 },
      { type: 'reasoning_delta', delta: '用户想看所有块的样子。' },
      { type: 'reasoning_delta', delta: '先列计划，再调用工具。' },
      { type: 'plan', steps: ['查看工作目录', '写一份示例报告', '总结结果'] },
      { type: 'text_delta', delta: '我先看看工作目录里有什么。' },
      { type: 'step_status', label: 'list_directory', status: 'running' },
      { type: 'tool_call', name: 'list_directory', args: '{"path": "."}' },
      { type: 'tool_result', name: 'list_directory', result: 'notes.txt\nreport/\n<script>alert(1)</script>.md', success: true },
      { type: 'step_status', label: 'list_directory', status: 'done' },
      { type: 'usage', prompt_tokens: 1200, completion_tokens: 85, total_tokens: 1285 },
      { type: 'thinking', iteration: 2 },
      { type: 'retry', stage: 'llm', attempt: 1, max: 3, reason: '示例：连接超时' },
      { type: 'retry', stage: 'tovira', attempt: 1, max: 2, reason: '示例：知识库暂时不可用' },
      { type: 'text_delta', delta: '现在写入报告。' },
      { type: 'step_status', label: 'write_file', status: 'running' },
      { type: 'tool_call', name: 'write_file', args: '{"path": "report/示例报告.md", "content": "# 示例"}' },
      { type: 'tool_result', name: 'write_file', result: 'Wrote 8 bytes to report/示例报告.md', success: true },
      { type: 'step_status', label: 'write_file', status: 'done' },
      { type: 'thinking', iteration: 3 },
      { type: 'tool_result', name: 'run_command', result: 'Denied by user', success: false },
      { type: 'step_status', label: 'run_command', status: 'error', detail: 'denied by user' },
      { type: 'loop_warning', message: '同一个调用重复出现，已跳过', repeated_count: 3 },
      { type: 'tool_call', name: 'read_file', args: '{"path": "missing.txt"}' },
      { type: 'tool_result', name: 'read_file', result: 'Error: file not found', success: false },
      { type: 'thinking', iteration: 4, reasoning: '信息足够了，可以回答。' },
      { type: 'text_delta', delta: '## 结果\n\n' },
      { type: 'text_delta', delta: '报告已写好。' },
      { type: 'content', text: '## 结果\n\n报告已写好，包含：\n\n- **目录概览**\n- 一张表格\n\n| 项目 | 状态 |\n|---|---|\n| 目录 | ✅ |\n| 报告 | ✅ |\n\n```sh\ncat report/示例报告.md\n```\n\n<img src=x onerror="alert(1)"> 这段 HTML 会被清理。' },
      { type: 'files', paths: ['/tmp/pelmox-demo/report/示例报告.md'] },
      { type: 'done' },
    ];
    for (const ev of events) applyRunEvent(view, ev);
    view.systemLine('上下文已压缩：示例摘要');
    addApproval({ id: 'demo', tool_name: 'run_command', args: '{"command": "ls -la"}',
      reason: 'This tool can modify your system. Approve to proceed.' }, true);

    const failed = new RunView(target, { local: true });
    for (const ev of [{ type: 'thinking', iteration: 1 }, { type: 'error', message: '示例：模型调用失败' },
      { type: 'files', paths: [] }, { type: 'done' }]) applyRunEvent(failed, ev);
    const stopped = new RunView(target, { local: true });
    for (const ev of [{ type: 'thinking', iteration: 1 }, { type: 'text_delta', delta: '正在处理…' },
      { type: 'stopped' }, { type: 'files', paths: [] }, { type: 'done' }]) applyRunEvent(stopped, ev);
    commitStreams();
  }

  // ---------------------------------------------------------------- wiring

  function onKeyDown(e) {
    if (paletteOpen()) {
      if (e.key === 'ArrowDown') { e.preventDefault(); movePalette(1); return; }
      if (e.key === 'ArrowUp') { e.preventDefault(); movePalette(-1); return; }
      if ((e.key === 'Enter' && !e.shiftKey) || e.key === 'Tab') {
        e.preventDefault();
        chooseSkill(palette.index);
        return;
      }
      if (e.key === 'Escape') { e.preventDefault(); closePalette(); return; }
    }
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      submitInput();
    }
  }

  function bind() {
    const input = $('input');
    $('composer').addEventListener('submit', (e) => {
      e.preventDefault();
      submitInput();
    });
    input.addEventListener('keydown', onKeyDown);
    input.addEventListener('input', () => {
      palette.index = 0;
      updatePalette();
      autoSize();
    });
    input.addEventListener('blur', () => setTimeout(closePalette, 150));

    $('stop-btn').addEventListener('click', () => {
      send({ type: 'stop' });
      input.focus();
    });
    $('clear-btn').addEventListener('click', () => {
      if (!window.confirm('清空当前任务的上下文？')) return;
      const msg = { type: 'clear_context' };
      if (S.activeTaskId) msg.task_id = S.activeTaskId;
      send(msg);
      input.focus();
    });
    $('mic-btn').addEventListener('click', toggleVoice);
    $('new-task-btn').addEventListener('click', startNewTask);

    $('provider-select').addEventListener('change', (e) => {
      const id = e.target.value;
      if (id === S.currentProvider) return;
      if (send({ type: 'set_provider', name: id })) S.currentProvider = id;
      else e.target.value = S.currentProvider;
    });
    $('autonomy-select').addEventListener('change', (e) => {
      const level = e.target.value;
      if (send({ type: 'set_autonomy', level })) S.autonomy = level;
      else e.target.value = S.autonomy;
    });

    $('workspace-btn').addEventListener('click', openWorkspacePicker);
    $('ws-up').addEventListener('click', () => listDirs(parentPath($('ws-path').value.trim())));
    $('ws-go').addEventListener('click', () => listDirs($('ws-path').value.trim()));
    $('ws-path').addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        listDirs($('ws-path').value.trim());
      }
    });
    $('ws-cancel').addEventListener('click', () => $('workspace-dialog').close());
    $('ws-choose').addEventListener('click', chooseWorkspace);

    $('kb-open-btn').addEventListener('click', openKb);
    $('kb-close').addEventListener('click', () => $('kb-dialog').close());
    $('kb-search').addEventListener('submit', (e) => {
      e.preventDefault();
      kb.q = $('kb-q').value.trim();
      kb.offset = 0;
      loadKbDocs();
    });
    $('kb-reset').addEventListener('click', () => {
      kb.q = '';
      kb.category = null;
      kb.domain = null;
      kb.offset = 0;
      $('kb-q').value = '';
      loadKbDocs();
    });
    $('kb-prev').addEventListener('click', () => {
      kb.offset = Math.max(0, kb.offset - KB_PAGE);
      loadKbDocs();
    });
    $('kb-next').addEventListener('click', () => {
      kb.offset += KB_PAGE;
      loadKbDocs();
    });
    $('kb-doc-back').addEventListener('click', () => {
      $('kb-doc').hidden = true;
      $('kb-docs').hidden = false;
    });
    $('kb-config').addEventListener('submit', (e) => {
      e.preventDefault();
      const url = $('kb-config-url').value.trim();
      if (!url) return;
      if (send({ type: 'set_tovira', base_api: url })) {
        $('kb-url').value = url;
        setTimeout(openKb, 500);
      }
    });

    $('settings-btn').addEventListener('click', () => {
      renderAvatarGrid();
      $('settings-dialog').showModal();
    });
    $('avatar-btn').addEventListener('click', () => {
      renderAvatarGrid();
      $('settings-dialog').showModal();
    });
    $('kb-save').addEventListener('click', () => {
      send({ type: 'set_tovira', base_api: $('kb-url').value });
    });
    $('kb-url').addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        send({ type: 'set_tovira', base_api: $('kb-url').value });
      }
    });
    for (const id of ['workspace-dialog', 'kb-dialog', 'settings-dialog']) {
      $(id).addEventListener('close', () => input.focus());
    }

    $('theme-btn').addEventListener('click', toggleTheme);
    $('sidebar-open').addEventListener('click', openSidebar);
    $('sidebar-close').addEventListener('click', closeSidebar);
    $('sidebar-scrim').addEventListener('click', closeSidebar);
    $('login-form').addEventListener('submit', submitLogin);
    document.addEventListener('click', (e) => {
      if (openMenu && !openMenu.contains(e.target)) closeTaskMenu();
    });
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        closeTaskMenu();
        closeSidebar();
      }
    });
    // Relative times in the sidebar age; refresh them now and then.
    setInterval(() => {
      if (!openMenu) renderTaskList();
    }, 60000);
  }

  async function start() {
    applyTheme();
    renderIdentity();
    bind();
    updateRunning();
    $('input').focus();
    let required = false;
    try {
      const r = await fetchWithLimit('/api/auth-status');
      if (r.ok) required = (await r.json()).required === true;
    } catch (e) {
      required = false; // connect anyway; the socket tells
    }
    if (required && !storedToken()) showLogin();
    else connect();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
