// The workbench's knowledge-base explorer against the real service with the fake Tovira service behind it:
// statistics, the category tree, a category, a document list searched in Chinese, a document, a search, the
// error a failing service shows, and configuring the address from the explorer itself.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');

const { startService, launchBrowser, openPage, violations, until, getJson, sleep } = require('./harness');

const FAKE_TOVIRA_BIN = process.env.FAKE_TOVIRA_BIN;

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { if (browser) await browser.close(); });

// The fake knowledge base as its own process; ended when the test ends.
async function startTovira(t) {
  if (!FAKE_TOVIRA_BIN) throw new Error('FAKE_TOVIRA_BIN must be set');
  const proc = spawn(FAKE_TOVIRA_BIN, ['--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  let out = '';
  proc.stdout.on('data', (d) => { out += d.toString(); });
  proc.stderr.on('data', (d) => { out += d.toString(); });
  const kb = {
    url: null,
    async requests() {
      return (await getJson(kb.url + '/_requests', 5000)).json;
    },
    async targets() {
      return (await kb.requests()).map((r) => r.method + ' ' + r.target);
    },
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      proc.kill('SIGTERM');
      if (!(await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]))) {
        proc.kill('SIGKILL');
        await exited;
      }
    },
  };
  t.after(() => kb.stop());
  await until(() => /listening on (http:\/\/\S+)/.test(out) || proc.exitCode !== null, 10000, 'fake_tovira to listen');
  const m = /listening on (http:\/\/\S+)/.exec(out);
  if (!m) throw new Error('fake_tovira did not start:\n' + out);
  kb.url = m[1];
  return kb;
}

async function serviceFor(t, options) {
  const service = await startService(options);
  t.after(() => service.stop());
  return service;
}

async function texts(page, selector) {
  return page.locator(selector).allTextContents();
}

async function clean(page, record) {
  assert.deepEqual(record.errors, []);
  assert.deepEqual(await violations(page), []);
}

test('the explorer browses statistics, categories, a Chinese search of the list, a document and a search through '
  + 'the service', async (t) => {
    const kb = await startTovira(t);
    const service = await serviceFor(t, { config: '[tovira]\nbase_api = "' + kb.url + '/"\n' });
    // The failure provoked at the end is the one request allowed to fail.
    const { page, record } = await openPage(browser, service.url + '/', { allowFailed: /\/api\/kb\/docs/ });
    await page.waitForSelector('#conn-state[data-state=online]');

    await page.locator('#kb-open-btn').click();
    await page.waitForSelector('#kb-dialog[open]');
    await until(async () => (await texts(page, '#kb-stats .kb-stat')).includes('文档 4'), 10000, 'statistics');
    assert.deepEqual(await texts(page, '#kb-stats .kb-stat'), ['分类 6', '片段 8', '文档 4', '领域 2']);
    await until(async () => (await texts(page, '#kb-docs .kb-doc-name')).length === 4, 10000, 'the first list');
    const cats = await texts(page, '#kb-tree .kb-cat');
    assert.deepEqual(cats, ['技术文档3', '接口说明2', '检索接口1', '部署运维1', '市场资料1', '年度报告1']);
    assert.deepEqual(await texts(page, '#kb-domains .kb-domain'), ['产品研发', '市场运营']);

    // A category narrows the list.
    await page.locator('#kb-tree .kb-cat', { hasText: '市场资料' }).click();
    await until(async () => (await texts(page, '#kb-docs .kb-doc-name')).join() === '2026 年度市场报告', 10000,
      'the category list');
    assert.match(await page.locator('#kb-filter').textContent(), /分类：市场资料/);

    // The list searched in Chinese, every byte of the query percent-encoded on its way to the service.
    await page.locator('#kb-reset').click();
    await page.locator('#kb-q').fill('检索');
    await page.locator('#kb-search button[type=submit]').click();
    await until(async () => (await texts(page, '#kb-docs .kb-doc-name')).length === 2, 10000, 'the searched list');
    assert.deepEqual(await texts(page, '#kb-docs .kb-doc-name'), ['检索接口说明', '问答接口说明']);
    const targets = await kb.targets();
    assert.ok(targets.includes('GET /api/v1/documents?q=%E6%A3%80%E7%B4%A2&limit=40&offset=0'), targets.join('\n'));
    assert.ok(targets.includes('GET /api/v1/documents?category_id=cat-2&limit=40&offset=0'), targets.join('\n'));

    // One document.
    await page.locator('#kb-docs .kb-doc-item', { hasText: '检索接口说明' }).click();
    await page.waitForSelector('#kb-doc:not([hidden])');
    assert.equal(await page.locator('#kb-doc-title').textContent(), '检索接口说明');
    assert.equal(await page.locator('#kb-doc-content').textContent(), '知识库检索接口按相关度返回文档片段，默认返回 5 条。');
    assert.ok((await kb.targets()).includes('GET /api/v1/documents/doc-1'));
    await page.locator('#kb-doc-back').click();
    await page.waitForSelector('#kb-docs:not([hidden])');

    // A search, from the page's own origin: the browser never meets the service's address.
    const found = await page.evaluate(async () => {
      const r = await fetch('/api/kb/search?q=' + encodeURIComponent('部署指南') + '&top_k=3');
      return { status: r.status, body: await r.json() };
    });
    assert.equal(found.status, 200);
    assert.equal(found.body.hits[0].doc_title, '部署指南');
    const searched = (await kb.requests()).filter((r) => r.target === '/api/v1/search');
    assert.deepEqual(JSON.parse(searched.at(-1).body), { expand_graph: true, query: '部署指南', top_k: 3 });
    assert.ok(!(await page.content()).includes(kb.url), 'the page shows the service address');

    // A service that went away: the explorer says what failed and keeps working once asked again.
    await kb.stop();
    await page.locator('#kb-reset').click();
    await page.waitForSelector('#kb-error:not([hidden])');
    assert.match(await page.locator('#kb-error').textContent(), /^tovira: /);
    await clean(page, record);
  });

test('an explorer without a knowledge base offers the address and browses once it is given', async (t) => {
  const kb = await startTovira(t);
  const service = await serviceFor(t, {});
  const { page, record } = await openPage(browser, service.url + '/', { allowFailed: /\/api\/kb\// });
  await page.waitForSelector('#conn-state[data-state=online]');
  await page.locator('#kb-open-btn').click();
  await page.waitForSelector('#kb-error:not([hidden])');
  assert.equal(await page.locator('#kb-error').textContent(), 'tovira 未配置');
  await page.waitForSelector('#kb-config:not([hidden])');

  await page.locator('#kb-config-url').fill(kb.url);
  await page.locator('#kb-config button[type=submit]').click();
  await until(async () => (await texts(page, '#kb-stats .kb-stat')).includes('文档 4'), 10000, 'statistics after set-up');
  await until(async () => (await texts(page, '#kb-docs .kb-doc-name')).length === 4, 10000, 'the list after set-up');
  const status = await getJson(service.url + '/api/kb/domains', 5000);
  assert.equal(status.status, 200);
  await clean(page, record);
});
