// Pelmox mobile remote: a compact chat for the same agent over the same WebSocket protocol. Every run is
// broadcast, so a run started on the desktop shows up here and its approvals can be answered here.
//
// As on the desktop, untrusted text (model output, tool results, file and task names) reaches the page only
// through textContent; the closing answer alone is Markdown, sanitised by DOMPurify when the build bundled it in
// front of this file. Server messages are applied once per animation frame.
(function () {
  'use strict';

  // ---------------------------------------------------------------- helpers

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

  function baseName(path) {
    const parts = str(path).split(/[\\/]/).filter(Boolean);
    return parts.length ? parts[parts.length - 1] : str(path);
  }

  function clockTime(seconds) {
    if (!seconds) return '';
    const d = new Date(seconds * 1000);
    const pad = (n) => String(n).padStart(2, '0');
    return pad(d.getHours()) + ':' + pad(d.getMinutes());
  }

  const storage = {
    get(area, key) {
      try { return window[area].getItem(key) || ''; } catch (e) { return ''; }
    },
    set(area, key, value) {
      try { window[area].setItem(key, value); } catch (e) { /* storage disabled */ }
    },
    remove(area, key) {
      try { window[area].removeItem(key); } catch (e) { /* nothing stored */ }
    },
  };

  function storedToken() {
    return storage.get('localStorage', 'plmox_token') || storage.get('sessionStorage', 'plmox_session');
  }

  function forgetToken() {
    storage.remove('localStorage', 'plmox_token');
    storage.remove('sessionStorage', 'plmox_session');
  }

  // The optional server address: host and port, optionally prefixed with ws:// or wss://.
  function server() {
    const pageWs = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const raw = storage.get('localStorage', 'pelmox_server_url').trim();
    if (!raw) return { ws: pageWs + '//' + location.host, http: '' };
    let proto = pageWs;
    let rest = raw;
    const m = /^(wss?):\/\/(.*)$/i.exec(raw);
    if (m) {
      proto = m[1].toLowerCase() + ':';
      rest = m[2];
    }
    const host = rest.replace(/\/.*$/, '');
    if (!/^[A-Za-z0-9.\-[\]:]+$/.test(host)) return { ws: pageWs + '//' + location.host, http: '' };
    return { ws: proto + '//' + host, http: (proto === 'wss:' ? 'https:' : 'http:') + '//' + host };
  }

  function fetchWithLimit(path, options) {
    const opts = Object.assign({ cache: 'no-store' }, options || {});
    if (typeof AbortSignal !== 'undefined' && AbortSignal.timeout) opts.signal = AbortSignal.timeout(20000);
    return fetch(server().http + path, opts);
  }

  function fileUrl(path) {
    let url = server().http + '/api/files?path=' + encodeURIComponent(path);
    const token = storedToken();
    if (token) url += '&token=' + encodeURIComponent(token);
    return url;
  }

  let sanitizerReady = false;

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
      if (!sanitizerReady) {
        sanitizerReady = true;
        purify.addHook('afterSanitizeAttributes', (node) => {
          if (node.tagName === 'A' && node.hasAttribute('href')) {
            node.setAttribute('target', '_blank');
            node.setAttribute('rel', 'noopener noreferrer');
          }
        });
      }
      try {
        const html = markdownParser(md).parse(str(text));
        target.innerHTML = purify.sanitize(String(html), {
          USE_PROFILES: { html: true },
          FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'iframe', 'object', 'embed'],
          FORBID_ATTR: ['style'],
        });
        target.classList.add('markdown');
        return;
      } catch (e) {
        // plain text below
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
    loggedOut: false,
    tasks: [],
    activeTaskId: '',
    shownTaskId: null,
    providers: [],
    currentProvider: '',
    run: null, // { bubble, stream, reasoning, tools, finalText, exception, files }
    awaiting: 0,
  };

  function toast(text, kind) {
    const box = $('toasts');
    const t = el('div', 'toast' + (kind ? ' ' + kind : ''), text);
    box.appendChild(t);
    while (box.children.length > 3) box.removeChild(box.firstChild);
    setTimeout(() => t.remove(), 4000);
  }

  // ---------------------------------------------------------------- frame batching

  const dirty = new Set();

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
      dirty.add(this);
    }
    commit() {
      let rest = this.pending;
      this.pending = '';
      dirty.delete(this);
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
    for (const s of Array.from(dirty)) s.commit();
  }

  const queue = [];
  let scheduled = false;
  let rafId = 0;
  let timerId = 0;

  function enqueue(m) {
    queue.push(m);
    if (scheduled) return;
    scheduled = true;
    rafId = requestAnimationFrame(flush);
    timerId = setTimeout(flush, 300);
  }

  function flush() {
    cancelAnimationFrame(rafId);
    clearTimeout(timerId);
    scheduled = false;
    const c = $('chat');
    const stick = c.scrollHeight - c.scrollTop - c.clientHeight < 80;
    for (const m of queue.splice(0, queue.length)) {
      try {
        dispatch(m);
      } catch (e) {
        console.error('pelmox: message not applied', m && m.type, e);
      }
    }
    commitStreams();
    // Runs every frame; assigning the unchanged value would still mark the page's style for recalculation.
    const hide = $('chat').childElementCount > 1;
    if ($('welcome').hidden !== hide) $('welcome').hidden = hide;
    if (stick) c.scrollTop = c.scrollHeight;
  }

  // ---------------------------------------------------------------- chat pieces

  function add(node) {
    $('chat').appendChild(node);
    $('welcome').hidden = true;
    return node;
  }

  function userBubble(text, ts) {
    const b = el('div', 'bubble user');
    b.appendChild(el('div', 'text', text));
    const time = clockTime(ts || Date.now() / 1000);
    if (time) b.appendChild(el('div', 'time', time));
    return add(b);
  }

  function card(cls, title) {
    const c = el('div', 'card ' + cls);
    if (title !== undefined) c.appendChild(el('div', 'card-title', title));
    return add(c);
  }

  function newRun() {
    return { bubble: null, iteration: 0, stream: null, reasoning: null, reasoningStream: null, tools: [],
      finalText: '', exception: '', files: [] };
  }

  function run() {
    if (!S.run) {
      S.run = newRun();
      S.awaiting = Math.max(0, S.awaiting - 1);
    }
    return S.run;
  }

  function roundBubble(reasoning, iteration) {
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

  function currentBubble() {
    const r = run();
    return r.bubble ? r : roundBubble('');
  }

  function retryText(stage, attempt, max) {
    return '↻ ' + (stage === 'llm' ? 'LLM' : '知识库') + ' 调用失败，重试中（' + attempt + '/' + max + '）';
  }

  function approvalCard(m) {
    const c = card('approval', '🔐 需要批准：' + str(m.tool_name));
    if (!isBlank(m.args)) c.appendChild(el('pre', 'args', str(m.args)));
    if (!isBlank(m.reason)) c.appendChild(el('div', 'reason', str(m.reason)));
    const actions = el('div', 'actions');
    const yes = el('button', 'primary-btn', '批准');
    yes.type = 'button';
    const no = el('button', 'danger-btn', '拒绝');
    no.type = 'button';
    const answer = (approved) => {
      send({ type: 'approve', id: str(m.id), approved });
      actions.textContent = '';
      actions.appendChild(el('span', 'answered', approved ? '已批准' : '已拒绝'));
    };
    yes.addEventListener('click', () => answer(true));
    no.addEventListener('click', () => answer(false));
    actions.append(yes, no);
    c.appendChild(actions);
  }

  function closeRun() {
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
        a.href = fileUrl(p);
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

  // ---------------------------------------------------------------- dispatch

  // A refused request of this tab and a failed run share the `error` type. The refusals have these fixed forms,
  // which no run failure takes, so a request refused during a run is a notice and not the run's exception.
  const REQUEST_ERRORS = [/^Invalid message: /, /^Unknown task '/, /^Cannot delete task '/, /^Cannot rename task '/,
    /^Task not found$/, /^no active task$/, /^未知的模型服务 '/];

  function isRequestError(text) {
    return REQUEST_ERRORS.some((re) => re.test(text));
  }

  function dispatch(m) {
    switch (m.type) {
      case 'thinking': {
        const n = Number(m.iteration) || 0;
        // Step 1 without reasoning opens every run: seeing it during a run means that run's end was lost.
        if (n === 1 && isBlank(m.reasoning) && S.run && S.run.bubble) closeRun();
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
      case 'reasoning_delta': {
        const r = currentBubble();
        r.reasoning.hidden = false;
        r.reasoningStream.push(str(m.delta));
        break;
      }
      case 'text_delta': currentBubble().stream.push(str(m.delta)); break;
      case 'tool_call': {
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
      case 'tool_result': {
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
      case 'step_status':
        run();
        commitStreams();
        if (m.status === 'running') card('status', str(m.label) + ' 执行中…');
        else if (m.status === 'error') card('status error', str(m.label) + '：' + (str(m.detail) || '失败'));
        break;
      case 'plan': {
        run();
        commitStreams();
        const c = card('plan', '📋 计划');
        const ol = el('ol');
        for (const s of Array.isArray(m.steps) ? m.steps : []) ol.appendChild(el('li', null, str(s)));
        c.appendChild(ol);
        break;
      }
      case 'retry':
        run();
        commitStreams();
        card('retry', retryText(str(m.stage), m.attempt, m.max)).title = str(m.reason);
        break;
      case 'loop_warning':
        run();
        toast('⚠️ ' + str(m.message), 'warn');
        break;
      case 'usage':
        run();
        $('usage').textContent = 'tokens: ' + (Number(m.total_tokens) || 0);
        break;
      case 'approval_request':
        run();
        commitStreams();
        approvalCard(m);
        break;
      case 'content': run().finalText = str(m.text).trim(); break;
      case 'task_aborted': run().exception = str(m.message); break;
      case 'error': {
        const text = str(m.message);
        if ((S.run || S.awaiting > 0) && !isRequestError(text)) run().exception = text;
        else toast(text, 'error');
        break;
      }
      case 'files': {
        const r = run();
        for (const p of Array.isArray(m.paths) ? m.paths : []) {
          const s = str(p);
          if (s && !r.files.includes(s)) r.files.push(s);
        }
        break;
      }
      case 'done':
        run();
        closeRun();
        send({ type: 'task_list' });
        break;
      case 'status': onStatus(m); break;
      case 'task_list': onTaskList(m); break;
      case 'task_created':
      case 'task_switched':
      case 'task_deleted':
        send({ type: 'task_list' });
        break;
      default: break; // info, stopped and other replies are not shown here
    }
  }

  // ---------------------------------------------------------------- status

  const statusState = {};

  function onStatus(m) {
    if (!Array.isArray(m.providers)) {
      toast(str(m.message || m.text || m.status) || '状态已更新');
      return;
    }
    S.providers = m.providers
      .filter((p) => p && typeof p === 'object')
      .map((p) => ({ id: str(p.id), name: str(p.name) || str(p.id) }));
    const active = str(m.active_provider);
    S.currentProvider = S.providers.some((p) => p.id === active) ? active : S.providers.length ? S.providers[0].id : '';
    const sel = $('provider-select');
    sel.textContent = '';
    for (const p of S.providers) {
      const o = el('option', null, p.name);
      o.value = p.id;
      sel.appendChild(o);
    }
    sel.value = S.currentProvider;
    if (['supervised', 'autonomous', 'yolo'].includes(str(m.autonomy))) $('autonomy-select').value = m.autonomy;
    Object.assign(statusState, {
      model: str(m.model),
      provider: (S.providers.find((p) => p.id === S.currentProvider) || { name: '' }).name,
      tools: (Number(m.tool_count) || 0) + ' 个工具',
      kb: str(m.tovira_base_api) ? '已配置' : '未配置',
      tasks: String(Number(m.task_count) || 0),
    });
    const dl = $('status-info');
    dl.textContent = '';
    const rows = [['模型服务', statusState.provider], ['模型', statusState.model], ['工具', statusState.tools],
      ['知识库', statusState.kb], ['任务数', statusState.tasks]];
    for (const [k, v] of rows) dl.append(el('dt', null, k), el('dd', null, v));
  }

  // ---------------------------------------------------------------- tasks

  function onTaskList(m) {
    S.tasks = (Array.isArray(m.tasks) ? m.tasks : []).filter((t) => t && typeof t === 'object');
    const active = S.tasks.find((t) => t.active === true);
    S.activeTaskId = active ? str(active.id) : '';
    $('task-name').textContent = active ? str(active.name) : 'Pelmox';
    renderTasks();
    if (S.activeTaskId !== S.shownTaskId && !S.run && S.awaiting === 0) {
      S.shownTaskId = S.activeTaskId;
      replay(active);
    }
  }

  function renderTasks() {
    const list = $('task-list');
    list.textContent = '';
    if (!S.tasks.length) list.appendChild(el('li', 'empty', '还没有任务'));
    for (const t of S.tasks.slice().reverse()) {
      const li = el('li');
      const b = el('button', 'task' + (t.active === true ? ' active' : ''));
      b.type = 'button';
      b.appendChild(el('span', 'name', str(t.name) || '未命名任务'));
      if (t.active === true) b.appendChild(el('span', 'meta', '（' + (Number(t.messages) || 0) + ' 条消息）'));
      b.addEventListener('click', () => {
        send({ type: 'task_switch', id: str(t.id) });
        closePanels();
      });
      li.appendChild(b);
      list.appendChild(li);
    }
  }

  // A short replay of a task's conversation: the user's messages and the assistant's answers.
  function replay(task) {
    const c = $('chat');
    const welcome = $('welcome');
    c.textContent = '';
    c.appendChild(welcome);
    welcome.hidden = false;
    if (!task || !Array.isArray(task.history)) return;
    for (const msg of task.history) {
      if (!msg || typeof msg !== 'object') continue;
      const content = str(msg.content);
      if (msg.role === 'user') {
        userBubble(content, Number(msg.ts) || 0);
      } else if (msg.role === 'assistant') {
        for (const call of Array.isArray(msg.tool_calls) ? msg.tool_calls : []) {
          const fn = call && call.function && typeof call.function === 'object' ? call.function : {};
          card('tool', '🔧 ' + str(fn.name));
        }
        if (!isBlank(content) && !(Array.isArray(msg.tool_calls) && msg.tool_calls.length)) {
          const b = el('div', 'bubble assistant closing');
          const t = el('div', 'text');
          renderMarkdown(t, content.trim());
          b.appendChild(t);
          add(b);
        }
      } else if (msg.role === 'system' && content.includes('历史对话摘要')) {
        card('status', 'ℹ️ ' + content);
      }
    }
    c.scrollTop = c.scrollHeight;
  }

  // ---------------------------------------------------------------- sending

  function send(obj) {
    const ws = S.ws;
    if (!ws || ws.readyState !== WebSocket.OPEN) return false;
    ws.send(JSON.stringify(obj));
    return true;
  }

  function submit() {
    const input = $('input');
    const text = input.value;
    if (isBlank(text)) return;
    const msg = { type: 'chat', message: text };
    if (S.activeTaskId) msg.task_id = S.activeTaskId;
    if (!send(msg)) {
      toast('未连接到服务，请稍候再试', 'error');
      return;
    }
    input.value = '';
    autoSize();
    userBubble(text);
    S.awaiting += 1;
    const c = $('chat');
    c.scrollTop = c.scrollHeight;
    input.focus();
  }

  function autoSize() {
    const input = $('input');
    input.style.height = 'auto';
    input.style.height = Math.min(input.scrollHeight, 160) + 'px';
  }

  function applySelection() {
    const id = $('provider-select').value;
    if (id) send({ type: 'set_provider', name: id });
    const model = $('model-input').value.trim();
    if (model) send({ type: 'set_model', model });
  }

  // ---------------------------------------------------------------- panels

  function openPanel(id) {
    closePanels();
    $(id).hidden = false;
    $('scrim').hidden = false;
    if (id === 'tasks-panel') send({ type: 'task_list' });
    if (id === 'status-panel') {
      send({ type: 'get_status' });
      $('server-url').value = storage.get('localStorage', 'pelmox_server_url');
    }
  }

  function closePanels() {
    $('tasks-panel').hidden = true;
    $('status-panel').hidden = true;
    $('scrim').hidden = true;
  }

  // ---------------------------------------------------------------- connection

  function setConn(state) {
    const dot = $('conn-dot');
    dot.dataset.state = state;
    dot.setAttribute('aria-label', state === 'online' ? '已连接' : state === 'connecting' ? '连接中' : '未连接');
  }

  function scheduleReconnect() {
    clearTimeout(S.reconnectTimer);
    S.reconnectTimer = setTimeout(connect, 3000);
  }

  function endInProgress() {
    const active = !!S.run || S.awaiting > 0;
    if (S.run) closeRun();
    S.run = null;
    S.awaiting = 0;
    if (active) add(el('div', 'card warn', '⚠️ 连接中断：任务可能未完成（服务重启或网络断开）。请重新提问。'));
  }

  function connect() {
    clearTimeout(S.reconnectTimer);
    if (S.ws) return;
    S.loggedOut = false;
    const token = storedToken();
    let url = server().ws + '/ws';
    if (token) url += '?token=' + encodeURIComponent(token);
    let ws;
    try {
      ws = new WebSocket(url);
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
      endInProgress();
      if (S.loggedOut) return;
      if (wasOpen) scheduleReconnect();
      else afterRefusedOpen();
    });
  }

  // The socket never opened: a missing or rejected token leads to the login form; an unreachable service is
  // tried again later.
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

  function showLogin() {
    $('login').hidden = false;
    $('login-error').textContent = '';
    $('login-pass').value = '';
    $('login-pass').focus();
  }

  async function submitLogin(e) {
    e.preventDefault();
    const err = $('login-error');
    err.textContent = '';
    $('login-submit').disabled = true;
    try {
      const r = await fetchWithLimit('/api/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ username: $('login-user').value, password: $('login-pass').value }),
      });
      let j = null;
      try {
        j = await r.json();
      } catch (x) {
        j = null;
      }
      if (j && j.ok === true && typeof j.token === 'string' && j.token) {
        storage.set('localStorage', 'plmox_token', j.token);
        storage.set('sessionStorage', 'plmox_session', j.token);
        $('login').hidden = true;
        connect();
        $('input').focus();
      } else {
        err.textContent = '用户名或密码错误';
      }
    } catch (x) {
      err.textContent = '登录请求失败，请重试';
    } finally {
      $('login-submit').disabled = false;
    }
  }

  function logout() {
    forgetToken();
    S.loggedOut = true;
    clearTimeout(S.reconnectTimer);
    closePanels();
    if (S.ws) {
      const ws = S.ws;
      S.ws = null;
      S.opened = false;
      setConn('offline');
      endInProgress();
      ws.close();
    }
    showLogin();
  }

  // ---------------------------------------------------------------- wiring

  function bind() {
    const input = $('input');
    $('composer').addEventListener('submit', (e) => {
      e.preventDefault();
      submit();
    });
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
        e.preventDefault();
        submit();
      }
    });
    input.addEventListener('input', autoSize);
    $('tasks-btn').addEventListener('click', () => openPanel('tasks-panel'));
    $('status-btn').addEventListener('click', () => openPanel('status-panel'));
    $('tasks-close').addEventListener('click', closePanels);
    $('status-close').addEventListener('click', closePanels);
    $('scrim').addEventListener('click', closePanels);
    $('status-refresh').addEventListener('click', () => send({ type: 'get_status' }));
    $('new-task-btn').addEventListener('click', () => {
      const answer = window.prompt('新任务名称（可留空）', '');
      if (answer === null) return;
      const msg = { type: 'task_create' };
      if (answer.trim()) msg.name = answer.trim();
      send(msg);
      closePanels();
    });
    $('clear-btn').addEventListener('click', () => {
      if (!window.confirm('清空当前任务的上下文？')) return;
      const msg = { type: 'clear_context' };
      if (S.activeTaskId) msg.task_id = S.activeTaskId;
      send(msg);
      closePanels();
    });
    $('provider-select').addEventListener('change', applySelection);
    $('model-apply').addEventListener('click', applySelection);
    $('model-input').addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        applySelection();
      }
    });
    $('autonomy-select').addEventListener('change', (e) => send({ type: 'set_autonomy', level: e.target.value }));
    $('server-save').addEventListener('click', () => {
      const v = $('server-url').value.trim();
      if (v) storage.set('localStorage', 'pelmox_server_url', v);
      else storage.remove('localStorage', 'pelmox_server_url');
      closePanels();
      if (S.ws) {
        const ws = S.ws;
        S.ws = null;
        endInProgress();
        ws.close();
      }
      S.shownTaskId = null;
      connect();
    });
    $('logout-btn').addEventListener('click', logout);
    $('login-form').addEventListener('submit', submitLogin);
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') closePanels();
    });
  }

  async function start() {
    bind();
    let required = false;
    try {
      const r = await fetchWithLimit('/api/auth-status');
      if (r.ok) required = (await r.json()).required === true;
    } catch (e) {
      required = false;
    }
    if (required && !storedToken()) showLogin();
    else connect();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
