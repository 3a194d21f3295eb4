// The task lists of both pages under updates that arrive while the user acts on them: a mouse button pressed
// before a `task_list` and released after it still switches to the pressed task (also when a new task appears
// above it), and the keyboard focus on a task stays on it.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const { startService, launchBrowser, openPage, violations, until, keepSockets, sendFrames } = require('./harness');

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { if (browser) await browser.close(); });

// In the page before its scripts: keeps the sockets (for sendFrames) and counts the task lists received.
function watchTaskLists() {
  const Native = window.WebSocket;
  window.__sockets = [];
  window.__taskLists = 0;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      window.__sockets.push(this);
      this.addEventListener('message', (e) => {
        try {
          if (JSON.parse(e.data).type === 'task_list') window.__taskLists += 1;
        } catch (err) {
          // not a message of the service
        }
      });
    }
  };
}

const PAGES = [
  { name: 'desktop', route: '/', online: '#conn-state[data-state=online]', item: '.task-open', itemName: '.task-name',
    viewport: { width: 1280, height: 800 } },
  { name: 'phone', route: '/mobile', online: '#conn-dot[data-state=online]', item: '#task-list .task',
    itemName: '.name', viewport: { width: 360, height: 740 }, open: '#tasks-btn' },
];

// Two tasks made by another connection, "任务一" and then "任务二" (the active one); returns their ids.
async function setUp(t, spec) {
  const service = await startService({});
  t.after(() => service.stop());
  const other = await openPage(browser, service.url + '/', { init: keepSockets });
  t.after(() => other.context.close());
  await other.page.waitForSelector('#conn-state[data-state=online]');
  await sendFrames(other.page, [{ type: 'task_create', name: '任务一' }, { type: 'task_create', name: '任务二' }]);
  await other.page.waitForFunction(() => document.querySelectorAll('.task-open').length === 2);
  const ids = await other.page.evaluate(() => {
    const byName = {};
    for (const b of document.querySelectorAll('.task-open')) {
      byName[b.querySelector('.task-name').textContent] = b.dataset.id;
    }
    return byName;
  });
  const main = await openPage(browser, service.url + spec.route, { init: watchTaskLists, viewport: spec.viewport });
  t.after(() => main.context.close());
  await main.page.waitForSelector(spec.online);
  if (spec.open) await main.page.locator(spec.open).click();
  await main.page.locator(spec.item, { hasText: '任务一' }).waitFor();
  return { service, other, main, ids };
}

// Another connection changes the tasks; resolves once this page has received the resulting list and drawn a frame.
async function updateFromElsewhere(page, other, frame) {
  const before = await page.evaluate(() => window.__taskLists);
  await sendFrames(other.page, [frame]);
  await until(async () => (await page.evaluate(() => window.__taskLists)) > before, 10000, 'a task_list');
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

for (const spec of PAGES) {
  for (const [label, frame, expectedNames] of [
    ['a task_list', (ids) => ({ type: 'task_switch', id: ids['任务二'] }), ['任务二', '任务一']],
    ['a new task inserted above', () => ({ type: 'task_create', name: '任务三' }), ['任务三', '任务二', '任务一']],
  ]) {
    test(spec.name + ': a click held across ' + label + ' switches to the pressed task', async (t) => {
      const { other, main, ids } = await setUp(t, spec);
      const { page, record } = main;
      const target = page.locator(spec.item, { hasText: '任务一' });
      await target.evaluate((b) => { b.__pressed = true; });
      const box = await target.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await updateFromElsewhere(page, other, frame(ids));
      // The pressed element is still the one in the page, still under the pointer.
      assert.equal(await target.evaluate((b) => b.__pressed === true), true);
      assert.deepEqual(await target.boundingBox(), box);
      assert.deepEqual(record.sent.filter((m) => m.type === 'task_switch'), []);
      await page.waitForTimeout(120);
      await page.mouse.up();
      await until(async () => record.sent.some((m) => m.type === 'task_switch'), 5000, 'task_switch on the wire');
      assert.deepEqual(record.sent.filter((m) => m.type === 'task_switch'), [{ type: 'task_switch', id: ids['任务一'] }]);
      if (spec.open) await page.locator(spec.open).click();
      // The update held during the press is drawn after the release, with the pressed item kept.
      await until(async () => (await page.locator(spec.item + ' ' + spec.itemName).allTextContents()).join()
        === expectedNames.join(), 5000, 'the list ' + expectedNames.join());
      assert.equal(await target.evaluate((b) => b.__pressed === true), true);
      await page.locator(spec.item + '.active, .task.active ' + spec.item, { hasText: '任务一' }).first().waitFor();
      assert.deepEqual(record.errors, []);
      assert.deepEqual(await violations(page), []);
    });
  }

  test(spec.name + ': focus on a task stays on it through updates', async (t) => {
    const { other, main, ids } = await setUp(t, spec);
    const { page, record } = main;
    const target = page.locator(spec.item, { hasText: '任务一' });
    await target.focus();
    await target.evaluate((b) => { b.__focused = true; });
    await updateFromElsewhere(page, other, { type: 'task_switch', id: ids['任务二'] });
    await updateFromElsewhere(page, other, { type: 'task_rename', id: ids['任务一'], name: '任务一（改）' });
    await updateFromElsewhere(page, other, { type: 'task_create', name: '任务三' });
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.__focused === true), true);
    assert.match(await page.evaluate(() => document.activeElement.textContent), /任务一（改）/);
    // The focused task is still the one a key opens.
    await page.keyboard.press('Enter');
    await until(async () => record.sent.some((m) => m.type === 'task_switch'), 5000, 'task_switch on the wire');
    assert.deepEqual(record.sent.filter((m) => m.type === 'task_switch'), [{ type: 'task_switch', id: ids['任务一'] }]);
    assert.deepEqual(record.errors, []);
  });
}

test('desktop: the relative times, counts and active marker are what the list says after in-place updates',
  async (t) => {
    const { other, main, ids } = await setUp(t, PAGES[0]);
    const { page } = main;
    const snapshot = () => page.evaluate(() => Array.from(document.querySelectorAll('#task-list .task')).map((li) => [
      li.querySelector('.task-name').textContent,
      li.querySelector('.task-meta').textContent.replace(/（\d+ 条消息）/, '（N 条消息）'),
      li.classList.contains('active'), !!li.querySelector('.task-active-mark'),
      li.querySelector('.task-open').getAttribute('aria-current')]));
    assert.deepEqual(await snapshot(), [['任务二', '刚刚（N 条消息）', true, true, 'true'],
      ['任务一', '刚刚', false, false, null]]);
    await updateFromElsewhere(page, other, { type: 'task_switch', id: ids['任务一'] });
    assert.deepEqual(await snapshot(), [['任务二', '刚刚', false, false, null],
      ['任务一', '刚刚（N 条消息）', true, true, 'true']]);
    await updateFromElsewhere(page, other, { type: 'task_delete', id: ids['任务二'] });
    assert.deepEqual(await snapshot(), [['任务一', '刚刚（N 条消息）', true, true, 'true']]);
  });

// In the page before its scripts: task lists reach the page in the form where only the active task carries its
// history (every other summary has an empty one and its true message count).
function onlyActiveHistory() {
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    addEventListener(type, fn, opts) {
      if (type !== 'message') return super.addEventListener(type, fn, opts);
      return super.addEventListener(type, (e) => {
        let m = null;
        try {
          m = JSON.parse(e.data);
        } catch (err) {
          m = null;
        }
        if (!m || m.type !== 'task_list') return fn(e);
        window.__stripped = (window.__stripped || 0) + 1;
        for (const t of m.tasks || []) if (!t.active) t.history = [];
        return fn(new MessageEvent('message', { data: JSON.stringify(m) }));
      }, opts);
    }
  };
}

test('with only the active task\'s history in task lists, opening a task replays it and a pane another tab made '
  + 'inactive keeps what it shows', async (t) => {
  const service = await startService({ replies: [{ text: 'first answer' }, { text: 'second answer' }] });
  t.after(() => service.stop());
  const a = await openPage(browser, service.url + '/', { init: onlyActiveHistory });
  t.after(() => a.context.close());
  const { page } = a;
  await page.waitForSelector('#conn-state[data-state=online]');
  await page.locator('#input').fill('第一个任务');
  await page.locator('#input').press('Enter');
  await page.locator('.answer', { hasText: 'first answer' }).waitFor();
  await page.locator('#new-task-btn').click();
  await page.locator('#input').fill('第二个任务');
  await page.locator('#input').press('Enter');
  await page.locator('.answer', { hasText: 'second answer' }).waitFor();
  await page.locator('.task-open').nth(1).waitFor();

  // A fresh tab sees the active task, then opens the other one: replayed from the list that follows the switch.
  const b = await openPage(browser, service.url + '/', { init: onlyActiveHistory });
  t.after(() => b.context.close());
  const visible = (p) => p.locator('.pane:not([hidden]) .answer').allTextContents();
  await b.page.locator('.pane:not([hidden]) .answer', { hasText: 'second answer' }).waitFor();
  await b.page.locator('.task-open', { hasText: '第一个任务' }).click();
  await b.page.locator('.task.active .task-name', { hasText: '第一个任务' }).waitFor();
  await b.page.locator('.pane:not([hidden]) .answer', { hasText: 'first answer' }).waitFor();
  assert.deepEqual((await visible(b.page)).map((s) => s.trim()), ['first answer']);
  assert.match(await b.page.locator('.task.active .task-meta').textContent(), /（\d+ 条消息）/);

  // The first tab switches back to the second task: the second tab keeps showing the first task's conversation.
  const phone = await openPage(browser, service.url + '/mobile', { init: onlyActiveHistory,
    viewport: { width: 360, height: 740 } });
  t.after(() => phone.context.close());
  await phone.page.locator('#chat .closing', { hasText: 'first answer' }).waitFor();
  await page.locator('.task-open', { hasText: '第二个任务' }).click();
  await b.page.locator('.task.active .task-name', { hasText: '第二个任务' }).waitFor();
  await b.page.waitForTimeout(300);
  assert.deepEqual((await visible(b.page)).map((s) => s.trim()), ['first answer']);
  assert.equal(await b.page.locator('#task-title').textContent(), '第一个任务');
  // The phone follows the active task, whose summary carries its conversation.
  await phone.page.locator('#chat .closing', { hasText: 'second answer' }).waitFor();
  assert.equal(await phone.page.locator('#chat .closing', { hasText: 'first answer' }).count(), 0);
  for (const p of [page, b.page, phone.page]) assert.ok(await p.evaluate(() => window.__stripped > 0));
  for (const r of [a.record, b.record, phone.record]) assert.deepEqual(r.errors, []);
});

test('desktop: switching tasks right after each finished run lands every time', async (t) => {
  const replies = [];
  for (let i = 0; i < 8; i += 1) replies.push({ text: 'answer ' + i });
  const service = await startService({ replies });
  t.after(() => service.stop());
  const { page, context, record } = await openPage(browser, service.url + '/');
  t.after(() => context.close());
  await page.waitForSelector('#conn-state[data-state=online]');
  const ask = async (text) => {
    await page.locator('#input').fill(text);
    await page.locator('#input').press('Enter');
  };
  await ask('任务甲');
  await page.locator('.answer', { hasText: 'answer 0' }).waitFor();
  await page.locator('#new-task-btn').click();
  await ask('任务乙');
  await page.locator('.answer', { hasText: 'answer 1' }).waitFor();
  await page.locator('.task-open').nth(1).waitFor();
  let here = '任务乙';
  for (let i = 2; i < 8; i += 1) {
    await ask('第 ' + i + ' 问');
    // The click comes as the run ends, while the page asks for and redraws the task list.
    await page.locator('.answer', { hasText: 'answer ' + i }).waitFor();
    const there = here === '任务乙' ? '任务甲' : '任务乙';
    await page.locator('.task-open', { hasText: there }).click();
    await page.locator('.task.active .task-name', { hasText: there }).waitFor({ timeout: 5000 });
    await page.locator('#task-title', { hasText: there }).waitFor({ timeout: 5000 });
    here = there;
  }
  assert.equal(record.sent.filter((m) => m.type === 'task_switch').length, 6);
  assert.deepEqual(record.errors, []);
});
