// The phone remote beside the desktop, and the login flow of both pages, against the real service.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { startService, launchBrowser, openPage, violations, sleep, until, keepSockets, sendFrames } =
  require('./harness');

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { if (browser) await browser.close(); });

const PHONE = { width: 360, height: 740 };

async function serviceFor(t, options) {
  const service = await startService(options);
  t.after(() => service.stop());
  return service;
}

test('a run started on the desktop shows on the phone; a denial on the desktop, an approval on the phone',
  async (t) => {
    const service = await serviceFor(t, {
      replies: [
        { tool_calls: [{ name: 'run_command', arguments: '{"command":"echo first"}' }] },
        { tool_calls: [{ name: 'write_file', arguments: '{"path":"notes.md","content":"from the phone"}' }] },
        { text: 'all **finished**' },
      ],
    });
    const desk = await openPage(browser, service.url + '/');
    const phone = await openPage(browser, service.url + '/mobile', { viewport: PHONE });
    await desk.page.waitForSelector('#conn-state[data-state=online]');
    await phone.page.waitForSelector('#conn-dot[data-state=online]');

    await desk.page.locator('#input').fill('整理笔记');
    await desk.page.locator('#input').press('Enter');

    // The first call waits on both pages; the desktop refuses it.
    await phone.page.locator('.card.approval', { hasText: 'run_command' }).waitFor();
    await desk.page.locator('.approval', { hasText: 'run_command' }).getByRole('button', { name: '拒绝' }).click();
    await desk.page.locator('.notice', { hasText: 'Tool execution denied.' }).waitFor();

    // The second waits too; the phone allows it and the desktop banner goes away.
    await desk.page.locator('.approval', { hasText: 'write_file' }).waitFor();
    await phone.page.locator('.card.approval', { hasText: 'write_file' }).getByRole('button', { name: '批准' }).click();
    await desk.page.waitForSelector('.run[data-state=done]');
    assert.equal(await desk.page.locator('.approval').count(), 0);
    assert.deepEqual(await desk.page.locator('.run .tool.fail .tool-name').allTextContents(), ['run_command']);
    assert.deepEqual(await desk.page.locator('.run .tool.ok .tool-name').allTextContents(), ['write_file']);
    assert.deepEqual(desk.record.sent.filter((m) => m.type === 'approve').map((m) => m.approved), [false]);
    assert.deepEqual(phone.record.sent.filter((m) => m.type === 'approve').map((m) => m.approved), [true]);

    // The phone: tool cards, a denied-result card, one closing bubble with the answer, the file behind the clip.
    const p = phone.page;
    const closing = p.locator('.bubble.closing');
    await closing.waitFor();
    assert.equal(await closing.count(), 1);
    assert.equal(await closing.locator('strong').textContent(), 'finished');
    assert.ok(await p.locator('.card.result.fail', { hasText: 'run_command' }).count() >= 1);
    assert.equal(await p.locator('.card.result.ok', { hasText: 'write_file' }).count(), 1);
    await closing.locator('.clip').click();
    const link = closing.locator('.files a');
    assert.equal(await link.textContent(), 'notes.md');
    const file = await p.request.get(await link.evaluate((a) => a.href));
    assert.equal(await file.text(), 'from the phone');

    // No sideways scrolling on a 360 px phone, for either page.
    const narrow = await openPage(browser, service.url + '/', { viewport: PHONE });
    await narrow.page.waitForSelector('.run');
    for (const pg of [p, narrow.page]) {
      assert.ok(await pg.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    }
    for (const { page, record } of [desk, phone, narrow]) {
      assert.deepEqual(record.errors, []);
      assert.deepEqual(await violations(page), []);
    }
  });

test('the phone names a new task, lists it and clears it', async (t) => {
  const service = await serviceFor(t, {});
  const phone = await openPage(browser, service.url + '/mobile', {
    viewport: PHONE,
    onDialog: (d) => (d.type() === 'prompt' ? '  手机任务  ' : true),
  });
  await phone.page.waitForSelector('#conn-dot[data-state=online]');
  await phone.page.locator('#tasks-btn').click();
  await phone.page.locator('#new-task-btn').click();
  await phone.page.locator('#task-name', { hasText: '手机任务' }).waitFor();
  await phone.page.locator('#tasks-btn').click();
  await phone.page.locator('#clear-btn').click();
  const sent = phone.record.sent;
  await until(() => sent.some((m) => m.type === 'clear_context'), 10000, 'clear_context');
  assert.deepEqual(sent.find((m) => m.type === 'task_create'), { type: 'task_create', name: '手机任务' });
  const active = sent.filter((m) => m.type === 'clear_context');
  assert.equal(active.length, 1);
  assert.equal(typeof active[0].task_id, 'string');
});

test('login: the form, a wrong and a right password, a rejected stored token, logout on the phone',
  async (t) => {
    const service = await serviceFor(t, { server: 'web_password = "s3cret"' });

    const { page, record } = await openPage(browser, service.url + '/', { allowFailed: /\/api\/login$/ });
    await page.locator('#login-overlay').waitFor();
    await page.locator('#login-pass').fill('wrong');
    await page.locator('#login-submit').click();
    await page.locator('#login-error', { hasText: '用户名或密码错误' }).waitFor();
    await page.locator('#login-user').fill('alice.b');
    await page.locator('#login-pass').fill('s3cret');
    await page.locator('#login-submit').click();
    await page.waitForSelector('#conn-state[data-state=online]');
    assert.ok(await page.locator('#login-overlay').isHidden());
    const stored = await page.evaluate(() => [localStorage.getItem('plmox_token'), sessionStorage.getItem('plmox_session'),
      JSON.parse(localStorage.getItem('plmox_user')).initials]);
    assert.match(stored[0], /^[0-9a-f-]{36}$/);
    assert.equal(stored[1], stored[0]);
    assert.equal(stored[2], 'AL');
    assert.deepEqual(record.errors, []);

    // A token the service does not know: the login form, the token forgotten, and no reconnect loop.
    for (const [url, form] of [['/', '#login-overlay'], ['/mobile', '#login']]) {
      const opened = await openPage(browser, service.url + url, { storage: { plmox_token: 'not-a-token' } });
      await opened.page.locator(form).waitFor();
      assert.equal(await opened.page.evaluate(() => localStorage.getItem('plmox_token')), null);
      await sleep(3500); // longer than the reconnect delay
      assert.equal(opened.record.sockets, 1);
      assert.ok(await opened.page.locator(form).isVisible());
    }

    // The phone logs in with the same password and out again, which forgets both stored tokens.
    const phone = await openPage(browser, service.url + '/mobile', { viewport: PHONE });
    await phone.page.locator('#login').waitFor();
    await phone.page.locator('#login-pass').fill('s3cret');
    await phone.page.locator('#login-submit').click();
    await phone.page.waitForSelector('#conn-dot[data-state=online]');
    await phone.page.locator('#status-btn').click();
    await phone.page.locator('#logout-btn').click();
    await phone.page.locator('#login').waitFor();
    assert.deepEqual(await phone.page.evaluate(() => [localStorage.getItem('plmox_token'),
      sessionStorage.getItem('plmox_session')]), [null, null]);
  });

test('reasoning streamed once on both pages; a request refused during a run is a notice, a failed model fails it',
  async (t) => {
    const service = await serviceFor(t, {
      agent: 'autonomy = "yolo"',
      replies: (root) => {
        const notes = path.join(root, 'notes.txt');
        fs.writeFileSync(notes, 'n');
        return [
          { reasoning: '先读一下笔记，再回答。', text: '我先读取笔记。',
            tool_calls: [{ name: 'read_file', arguments: JSON.stringify({ path: notes }) }] },
          { text: '笔记读完了', hang: true },
          { reasoning: '只想不答' },
        ];
      },
    });
    const desk = await openPage(browser, service.url + '/', { init: keepSockets });
    const phone = await openPage(browser, service.url + '/mobile', { viewport: PHONE, init: keepSockets });
    await desk.page.waitForSelector('#conn-state[data-state=online]');
    await phone.page.waitForSelector('#conn-dot[data-state=online]');
    const d = desk.page;
    const p = phone.page;

    await d.locator('#input').fill('读笔记');
    await d.locator('#input').press('Enter');
    await d.locator('.run .segment', { hasText: '笔记读完了' }).waitFor();
    await p.locator('.bubble.assistant .text', { hasText: '笔记读完了' }).waitFor();
    // The reply that called the tool streamed its reasoning and then sent it whole: each page shows it once.
    const shown = async (page) => (await page.locator('.reasoning-body').allTextContents()).filter((x) => x);
    assert.deepEqual(await shown(d), ['先读一下笔记，再回答。']);
    assert.deepEqual(await shown(p), ['先读一下笔记，再回答。']);
    assert.deepEqual(await p.locator('.bubble.assistant .text').allTextContents(), ['我先读取笔记。', '笔记读完了']);

    // Requests refused while the run goes on: notices on the page that asked, the run carries on.
    await sendFrames(d, [{ type: 'task_rename', id: 'no-such-task', name: 'x' },
      { type: 'task_switch', id: 'no-such-task' }, { type: 'nope' }]);
    await sendFrames(p, [{ type: 'task_delete', id: 'no-such-task' }]);
    for (const text of ["Cannot rename task 'no-such-task'", "Unknown task 'no-such-task'", 'Invalid message: ']) {
      await d.locator('.notice.error', { hasText: text }).waitFor();
    }
    await p.locator('.toast.error', { hasText: "Cannot delete task 'no-such-task'" }).waitFor();
    assert.equal(await d.locator('.run[data-state=running]').count(), 1);
    await d.locator('#stop-btn').click();
    await d.locator('.run[data-state=stopped]').waitFor();
    assert.equal(await d.locator('.run .run-line.error').count(), 0);
    assert.equal(await p.locator('.bubble.closing .text').first().textContent(), '已结束');

    // A model that only reasons fails its run, on both pages.
    await d.locator('#input').fill('再想想');
    await d.locator('#input').press('Enter');
    const failed = d.locator('.run[data-state=failed]');
    await failed.waitFor();
    assert.deepEqual(await failed.locator('.reasoning-body').allTextContents(), ['只想不答']);
    assert.equal(await failed.locator('.run-line.error').count(), 1);
    await p.locator('.bubble.closing').nth(1).waitFor();
    assert.match(await p.locator('.bubble.closing .text').nth(1).textContent(), /^出现异常，/);
    for (const { page, record } of [desk, phone]) {
      assert.deepEqual(record.errors, []);
      assert.deepEqual(await violations(page), []);
    }
  });
