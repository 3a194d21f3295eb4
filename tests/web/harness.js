// Browser-test harness: the real pelmox service in a temporary working directory, the fake model provider
// behind it, and headless Chromium driven by playwright-core.
//
// Paths come from the environment (set by CTest): PELMOX_BIN, FAKE_PROVIDER_BIN, and optionally CHROMIUM_BIN
// (default /usr/bin/chromium). Every wait is bounded; every child process is ended when its test ends.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');

const { chromium } = require(path.join(__dirname, '..', '..', 'web', 'node_modules', 'playwright-core'));

const PELMOX_BIN = process.env.PELMOX_BIN;
const FAKE_PROVIDER_BIN = process.env.FAKE_PROVIDER_BIN;
const CHROMIUM_BIN = process.env.CHROMIUM_BIN || '/usr/bin/chromium';

const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function tomlString(s) {
  return JSON.stringify(String(s));
}

// A child process whose output is kept, with a bounded wait for a line and a kill that waits for the exit.
class Child {
  constructor(program, args, options) {
    this.out = '';
    this.proc = spawn(program, args, Object.assign({ stdio: ['ignore', 'pipe', 'pipe'] }, options));
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    this.proc.stdout.on('data', (d) => { this.out += d.toString(); });
    this.proc.stderr.on('data', (d) => { this.out += d.toString(); });
  }

  async waitFor(re, limitMs) {
    const until = Date.now() + limitMs;
    while (Date.now() < until) {
      const m = re.exec(this.out);
      if (m) return m;
      if (this.proc.exitCode !== null) break;
      await sleep(25);
    }
    throw new Error('no match for ' + re + ' in output:\n' + this.out);
  }

  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill('SIGTERM');
    const ended = await Promise.race([this.exited, sleep(5000).then(() => null)]);
    if (!ended) {
      this.proc.kill('SIGKILL');
      await this.exited;
    }
  }
}

function getJson(url, limitMs) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { timeout: limitMs }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => {
        try {
          resolve({ status: res.statusCode, json: JSON.parse(body), headers: res.headers });
        } catch (e) {
          resolve({ status: res.statusCode, text: body, headers: res.headers });
        }
      });
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
  });
}

// Starts the fake provider with `replies` (the fake's script format) and pelmox in service mode in front of it.
// `config` adds TOML text after the generated sections; `server` adds lines to [server]; `agent` to [agent].
async function startService(options) {
  const opts = options || {};
  if (!PELMOX_BIN || !FAKE_PROVIDER_BIN) throw new Error('PELMOX_BIN and FAKE_PROVIDER_BIN must be set');
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'pelmox-web-'));
  const work = path.join(root, 'work');
  const home = path.join(root, 'home');
  fs.mkdirSync(work);
  fs.mkdirSync(home);
  // `replies` may be a function of the temporary root, for scripts that name files the test creates there.
  const replies = typeof opts.replies === 'function' ? opts.replies(root) : opts.replies || [{ text: 'ok' }];
  fs.writeFileSync(path.join(root, 'script.json'), JSON.stringify({ replies }));

  const fake = new Child(FAKE_PROVIDER_BIN, ['--port', '0', '--script', path.join(root, 'script.json')]);
  const m = await fake.waitFor(/listening on (http:\/\/\S+)/, 10000);
  const providerUrl = m[1]; // the fake's OpenAI-compatible base address

  const port = opts.port || (await freePort());
  const lines = [
    '[llm]',
    'api_base = ' + tomlString(providerUrl),
    'api_key = "sk-test"',
    'model = "fake-model"',
    opts.llm || '',
    '',
    '[agent]',
    'max_context_tokens = 1000000',
    opts.agent || '',
    '',
    '[server]',
    'host = "127.0.0.1"',
    'port = ' + port,
    'auto_open_browser = false',
    opts.server || '',
    '',
    opts.config || '',
    '',
  ];
  fs.writeFileSync(path.join(work, 'config.toml'), lines.join('\n'));

  const service = {
    root,
    work,
    home,
    port,
    url: 'http://127.0.0.1:' + port,
    providerUrl,
    fake,
    pelmox: null,
    async start() {
      const env = Object.assign({}, process.env, { HOME: home, NO_COLOR: '1' });
      for (const k of ['OPENAI_API_KEY', 'PELMOX_API_KEY', 'PELMOX_LOG', 'http_proxy', 'https_proxy', 'HTTP_PROXY',
        'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) delete env[k];
      this.pelmox = new Child(PELMOX_BIN, ['--config', path.join(work, 'config.toml')], { cwd: work, env });
      const until = Date.now() + 20000;
      while (Date.now() < until) {
        if (this.pelmox.proc.exitCode !== null) break;
        try {
          const r = await getJson(this.url + '/api/build', 1000);
          if (r.status === 200) return;
        } catch (e) {
          // not listening yet
        }
        await sleep(50);
      }
      throw new Error('pelmox did not start:\n' + this.pelmox.out);
    },
    async restart() {
      await this.pelmox.stop();
      await this.start();
    },
    // The requests the fake provider received, as it recorded them.
    async providerRequests() {
      const r = await getJson(new URL(providerUrl).origin + '/_requests', 5000);
      return r.json;
    },
    async stop() {
      if (this.pelmox) await this.pelmox.stop();
      await fake.stop();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
  try {
    await service.start();
  } catch (e) {
    await service.stop();
    throw e;
  }
  return service;
}

async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM_BIN, args: CHROMIUM_ARGS });
}

// A page that records what would show a fault: script errors, CSP violations, dialogs that nobody expected,
// and the frames the page sent over its WebSocket. `init` (with `initArg`) runs in the page before its scripts.
async function openPage(browser, url, options) {
  const opts = options || {};
  const context = await browser.newContext({ viewport: opts.viewport || { width: 1280, height: 800 } });
  const page = await context.newPage();
  const record = { errors: [], sent: [], dialogs: [], sockets: 0 };
  page.on('pageerror', (e) => record.errors.push('pageerror: ' + e.message));
  page.on('console', (msg) => {
    const text = msg.text();
    // The service has no favicon route; that 404 is expected, and so are refusals a test provokes on purpose.
    const url = msg.location().url || '';
    const expected = /\/favicon\.ico$/.test(url) || (opts.allowFailed && opts.allowFailed.test(url));
    if (msg.type() === 'error' && !expected) {
      record.errors.push('console: ' + text);
    }
  });
  page.on('websocket', (ws) => {
    record.sockets += 1;
    ws.on('framesent', (f) => {
      try {
        record.sent.push(JSON.parse(f.payload));
      } catch (e) {
        record.sent.push(f.payload);
      }
    });
  });
  page.on('dialog', async (d) => {
    record.dialogs.push(d.message());
    const answer = opts.onDialog ? opts.onDialog(d) : undefined;
    if (answer === false) await d.dismiss();
    else await d.accept(typeof answer === 'string' ? answer : undefined);
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  if (opts.init) await page.addInitScript(opts.init, opts.initArg);
  if (opts.storage) {
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, opts.storage);
  }
  await page.goto(url);
  return { page, context, record };
}

// Polls `predicate` until it holds; fails after `limitMs`.
async function until(predicate, limitMs, what) {
  const end = Date.now() + (limitMs || 10000);
  while (Date.now() < end) {
    if (await predicate()) return;
    await sleep(25);
  }
  throw new Error('gave up waiting for ' + (what || predicate.toString()));
}

async function violations(page) {
  return page.evaluate(() => window.__violations.slice());
}

// An init script for openPage: keeps the page's WebSockets in window.__sockets, so a test can send a frame of
// its own over the page's connection (the service answers a request to the connection that sent it).
function keepSockets() {
  const Native = window.WebSocket;
  window.__sockets = [];
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      window.__sockets.push(this);
    }
  };
}

// Sends `frames` over the page's newest WebSocket (the page must have been opened with `init: keepSockets`).
async function sendFrames(page, frames) {
  await page.evaluate((list) => {
    const ws = window.__sockets[window.__sockets.length - 1];
    for (const f of list) ws.send(typeof f === 'string' ? f : JSON.stringify(f));
  }, frames);
}

module.exports = { startService, launchBrowser, openPage, violations, sleep, until, getJson, keepSockets, sendFrames };
