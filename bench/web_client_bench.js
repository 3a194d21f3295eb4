// The desktop page under load, in headless Chromium against the real service and the fake provider:
//   * how long a streamed fragment takes from its WebSocket message to its text in the page's DOM, for the last
//     fragment of a paced stream and over all of its fragments;
//   * the page's script time (Chrome's ScriptDuration) for a run of 20,000 text_delta events and for a run of
//     300 tool calls, from the message sent to the run shown as done;
//   * the size of the two scripts as served (bundles with the Markdown renderer and the sanitiser inside).
//
// Usage: PELMOX_BIN=<build>/pelmox FAKE_PROVIDER_BIN=<build>/fake_provider node bench/web_client_bench.js
// Prints Markdown table rows "| measure | result | target |". Asserts nothing; exits non-zero only when a run
// fails to happen.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const zlib = require('node:zlib');

const { startService, launchBrowser, openPage, sleep, getJson } = require('../tests/web/harness');

const PACED_FRAGMENTS = 200;
const PACE_MS = 10;
const PACED_RUNS = 3;
const LONG_STREAM = 20000;
const TOOL_CALLS = 300;

// In the page before its own script: the arrival of each text_delta message (time, and the length of all delta
// text so far) and every change of a streamed segment's text (time, its length). A segment's text grows only by
// appending the deltas of its step, so a delta is in the DOM once the segment is as long as the deltas up to it.
// Both stop while window.__listening is false, so they add nothing to the script time measured then.
function instrument() {
  window.__arrivals = [];
  window.__writes = [];
  window.__listening = true;
  let total = 0;
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      // Added before the page adds its own listener, so it runs first for every message.
      this.addEventListener('message', (e) => {
        if (!window.__listening || typeof e.data !== 'string' || !e.data.includes('"text_delta"')) return;
        const m = JSON.parse(e.data);
        if (m.type !== 'text_delta') return;
        total += String(m.delta).length;
        window.__arrivals.push([performance.now(), total]);
      });
    }
  };
  window.__resetStream = () => {
    total = 0;
    window.__arrivals = [];
    window.__writes = [];
  };
  new MutationObserver((records) => {
    if (!window.__listening) return;
    const now = performance.now();
    const segments = new Set();
    for (const r of records) {
      const node = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
      const segment = node && node.closest('.segment');
      if (segment) segments.add(segment);
    }
    for (const segment of segments) window.__writes.push([now, segment.textContent.length]);
  }).observe(document, { subtree: true, characterData: true, childList: true });
}

function latencies(arrivals, writes) {
  const out = [];
  let w = 0;
  for (const [t, length] of arrivals) {
    while (w < writes.length && (writes[w][1] < length || writes[w][0] < t)) w += 1;
    if (w === writes.length) throw new Error('a streamed fragment never reached the page');
    out.push(writes[w][0] - t);
  }
  return out;
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
}

async function newTask(page) {
  await page.locator('#new-task-btn').click();
  await page.locator('#welcome').waitFor();
}

async function runTo(page, text, doneCount, limitMs) {
  await page.locator('#input').fill(text);
  await page.locator('#input').press('Enter');
  await page.waitForFunction((n) => document.querySelectorAll('.run[data-state=done]').length >= n, doneCount,
    { timeout: limitMs, polling: 100 });
}

async function scriptSeconds(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  const get = (name) => (metrics.find((m) => m.name === name) || { value: 0 }).value;
  return { script: get('ScriptDuration'), task: get('TaskDuration') };
}

function row(measure, result, target) {
  console.log('| ' + measure + ' | ' + result + ' | ' + target + ' |');
}

async function main() {
  const replies = (root) => {
    const data = path.join(root, 'data');
    fs.mkdirSync(data);
    const calls = [];
    for (let i = 0; i < TOOL_CALLS; i += 1) {
      const file = path.join(data, 'f' + i + '.txt');
      fs.writeFileSync(file, 'file ' + i);
      calls.push({ name: 'read_file', arguments: JSON.stringify({ path: file }) });
    }
    const out = [];
    for (let i = 0; i < PACED_RUNS; i += 1) {
      out.push({ stream_text_count: PACED_FRAGMENTS, chunk_delay_ms: PACE_MS });
    }
    out.push({ text: '开始 ', stream_text_count: LONG_STREAM });
    out.push({ tool_calls: calls }, { text: '全部读完' });
    return out;
  };
  const service = await startService({ agent: 'autonomy = "yolo"', replies });
  const browser = await launchBrowser();
  try {
    for (const script of ['app.js', 'mobile.js']) {
      const r = await getJson(service.url + '/' + script, 5000);
      const bytes = Buffer.byteLength(r.text || '', 'utf8');
      const gz = zlib.gzipSync(Buffer.from(r.text || '', 'utf8'), { level: 9 }).length;
      row('size of ' + script + ' as served (gzip -9 for comparison)', bytes.toLocaleString('en') + ' B ('
        + gz.toLocaleString('en') + ' B)', '—');
    }
    const { page } = await openPage(browser, service.url + '/', { init: instrument });
    await page.waitForSelector('#conn-state[data-state=online]');
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');

    // (a) fragment to DOM, a paced stream per run.
    const last = [];
    const all = [];
    let done = 0;
    for (let i = 0; i < PACED_RUNS; i += 1) {
      await newTask(page);
      await page.evaluate(() => window.__resetStream());
      done += 1;
      await runTo(page, '逐字回答 ' + i, done, 60000);
      const { arrivals, writes } = await page.evaluate(() => ({ arrivals: window.__arrivals, writes: window.__writes }));
      if (arrivals.length !== PACED_FRAGMENTS) throw new Error('saw ' + arrivals.length + ' fragments');
      const each = latencies(arrivals, writes);
      last.push(each[each.length - 1]);
      all.push(...each);
    }
    all.sort((a, b) => a - b);
    const ms = (v) => v.toFixed(1) + ' ms';
    row('last streamed fragment to its text in the DOM (worst of ' + PACED_RUNS + ' runs of ' + PACED_FRAGMENTS
      + ' fragments, ' + PACE_MS + ' ms apart)', ms(Math.max(...last)), '< 100 ms');
    row('any streamed fragment to the DOM: median / p95 / max (' + all.length + ' fragments)',
      ms(percentile(all, 50)) + ' / ' + ms(percentile(all, 95)) + ' / ' + ms(all[all.length - 1]), '< 100 ms');

    // (b) script time of the page for each long run, without the parsing the fragment timing above needs.
    await page.evaluate(() => { window.__listening = false; });
    for (const [label, text, limit] of [
      [LONG_STREAM.toLocaleString('en') + ' text_delta events', '长篇回答', 180000],
      [TOOL_CALLS + ' tool calls', '读取全部文件', 300000],
    ]) {
      await newTask(page);
      const before = await scriptSeconds(cdp);
      const started = Date.now();
      done += 1;
      await runTo(page, text, done, limit);
      const wall = Date.now() - started;
      await sleep(500); // the task list the page asks for after the run
      const after = await scriptSeconds(cdp);
      row('page script time, run of ' + label, (after.script - before.script).toFixed(3) + ' s', '< 1.5 s');
      row('page main-thread busy time, run of ' + label + ' (for context)',
        (after.task - before.task).toFixed(3) + ' s', '—');
      row('wall time to the run shown as done, ' + label + ' (service and provider included)',
        (wall / 1000).toFixed(2) + ' s', '—');
    }
  } finally {
    await browser.close();
    await service.stop();
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exitCode = 1;
});
