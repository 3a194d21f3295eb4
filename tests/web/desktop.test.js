// The desktop workbench against the real service and the fake provider.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { startService, launchBrowser, openPage, violations } = require('./harness');

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { if (browser) await browser.close(); });

async function serviceFor(t, options) {
  const service = await startService(options);
  t.after(() => service.stop());
  return service;
}

async function send(page, text) {
  await page.locator('#input').fill(text);
  await page.locator('#input').press('Enter');
}

async function clean(page, record) {
  assert.deepEqual(record.errors, []);
  assert.deepEqual(await violations(page), []);
}

// A 4×3 red PNG, written by a shell command over a file that write_file created (only files written that way are
// served back), so the page has a real image to preview.
const PNG_BASE64 = 'iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP4z8AARww4OQD1MQv1NXv7ggAAAABJRU5ErkJggg==';

test('a run shows its tools, answer, files and image, replays from history, and nothing from the model runs as '
  + 'script on either page', async (t) => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    const service = await serviceFor(t, {
      agent: 'autonomy = "yolo"',
      replies: (root) => [
        { tool_calls: [
          { name: 'write_file', arguments: JSON.stringify({ path: 'report' + hostile + '.md', content: 'hello report' }) },
          { name: 'write_file', arguments: JSON.stringify({ path: '~/chart.png', content: 'not yet an image' }) },
        ] },
        { tool_calls: [{ name: 'run_command', arguments: JSON.stringify({
          command: "printf %s '" + PNG_BASE64 + "' | base64 -d > '" + path.join(root, 'home', 'chart.png') + "'" }) }] },
        { text: '**Done** ' + hostile + ' <script>window.__pwned=2</script> [open](javascript:window.__pwned=3) '
          + 'and `code`' },
      ],
    });
    // Both pages come with the policy that admits only the service's own scripts, styles and images.
    for (const route of ['/', '/mobile']) {
      const head = await fetch(service.url + route);
      assert.match(head.headers.get('content-security-policy') || '', /script-src 'self'.*style-src 'self'/, route);
    }
    const { page, record } = await openPage(browser, service.url + '/');
    const phone = await openPage(browser, service.url + '/mobile', { viewport: { width: 360, height: 740 } });
    await page.waitForSelector('#conn-state[data-state=online]');
    await phone.page.waitForSelector('#conn-dot[data-state=online]');
    const message = '写一份报告 <script>window.__pwned=4</script>';
    await send(page, message);

    const run = page.locator('.run[data-state=done]');
    await run.waitFor();
    assert.equal(await page.locator('#input').inputValue(), '');
    assert.equal(await page.locator('.bubble.user .bubble-text').last().textContent(), message);
    assert.deepEqual(await run.locator('.tool.ok .tool-name').allTextContents(),
      ['write_file', 'write_file', 'run_command']);
    // The answer is Markdown, its raw HTML shown as text, its script link disarmed.
    assert.equal(await run.locator('.answer strong').textContent(), 'Done');
    assert.equal(await run.locator('.answer code').textContent(), 'code');
    assert.match(await run.locator('.answer').textContent(),
      /<img src=x onerror=.*<script>window.__pwned=2<\/script>/);
    const dangerous = () => ({
      pwned: window.__pwned,
      inlineScripts: document.querySelectorAll('script:not([src])').length,
      handlers: document.querySelectorAll('[onerror], [onclick], [onload]').length,
      scriptLinks: document.querySelectorAll('a[href^="javascript:" i]').length,
      answerImgs: document.querySelectorAll('.answer img, .closing img').length,
    });
    const harmless = { pwned: undefined, inlineScripts: 0, handlers: 0, scriptLinks: 0, answerImgs: 0 };
    assert.deepEqual(await page.evaluate(dangerous), harmless);

    // The task was named after the message, shown as text.
    await page.locator('.task-name', { hasText: '<script>' }).waitFor();

    // The written files are offered for download through the token-less gate of this configuration.
    const report = run.locator('.file-link', { hasText: 'report' });
    assert.equal(await report.textContent(), 'report' + hostile + '.md');
    const download = await page.request.get(await report.evaluate((a) => a.href));
    assert.equal(download.status(), 200);
    assert.equal(await download.text(), 'hello report');
    // The image is previewed inline, and it really loads: the bytes the command wrote, decoded by the browser.
    const chart = run.locator('.file', { hasText: 'chart.png' });
    assert.equal(await chart.locator('.file-link').getAttribute('download'), 'chart.png');
    const preview = chart.locator('img.file-preview');
    await preview.scrollIntoViewIfNeeded();
    await page.waitForFunction((img) => img.complete && img.naturalWidth > 0, await preview.elementHandle());
    assert.deepEqual(await preview.evaluate((img) => [img.naturalWidth, img.naturalHeight]), [4, 3]);
    assert.match(await preview.getAttribute('src'), /^\/api\/files\?path=.*chart\.png&inline=1$/);

    // The phone watched the same run: the hostile answer, file name and task name are text there too.
    const p = phone.page;
    const closing = p.locator('.bubble.closing');
    await closing.locator('strong', { hasText: 'Done' }).waitFor();
    assert.match(await closing.locator('.text').textContent(), /<script>window.__pwned=2<\/script>/);
    await closing.locator('.clip').click();
    assert.deepEqual(await closing.locator('.files a').allTextContents(), ['report' + hostile + '.md', 'chart.png']);
    await p.locator('#task-name', { hasText: '<script>' }).waitFor();
    await p.locator('#tasks-btn').click();
    await p.locator('#task-list .name', { hasText: '<script>' }).waitFor();
    assert.deepEqual(await p.evaluate(dangerous), harmless);
    assert.deepEqual(phone.record.errors, []);
    assert.deepEqual(await violations(p), []);

    // A reload replays the task's history: the question, the step with its tools, the answer.
    await page.reload();
    await page.waitForSelector('#conn-state[data-state=online]');
    await page.locator('.run .answer strong', { hasText: 'Done' }).waitFor();
    assert.equal(await page.locator('.bubble.user .bubble-text').first().textContent(), message);
    assert.deepEqual(await page.locator('.run .tool .tool-name').allTextContents(),
      ['write_file', 'write_file', 'run_command']);
    assert.deepEqual(await page.evaluate(dangerous), harmless);
    await clean(page, record);
  });

test('a long run: 300 tool calls and 20,000 streamed fragments all reach the page', async (t) => {
  const service = await serviceFor(t, {
    agent: 'autonomy = "yolo"',
    replies: (root) => {
      const data = path.join(root, 'data');
      fs.mkdirSync(data);
      const calls = [];
      for (let i = 0; i < 300; i += 1) {
        const file = path.join(data, 'f' + i + '.txt');
        fs.writeFileSync(file, 'file ' + i);
        calls.push({ name: 'read_file', arguments: JSON.stringify({ path: file }) });
      }
      return [{ tool_calls: calls }, { text: '开始 ', stream_text_count: 20000 }];
    },
  });
  // Watches the streamed segment's text as the page writes it: the most fragments it held, and the most it held
  // while no answer was shown yet.
  const watchStream = () => {
    window.__stream = { most: 0, beforeAnswer: 0 };
    new MutationObserver((records) => {
      const answered = !!document.querySelector('.answer:not([hidden])');
      const segments = new Set();
      for (const r of records) {
        const node = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
        const segment = node && node.closest('.segment');
        if (segment) segments.add(segment);
      }
      for (const segment of segments) {
        const n = segment.textContent.split('word').length - 1;
        window.__stream.most = Math.max(window.__stream.most, n);
        if (!answered) window.__stream.beforeAnswer = Math.max(window.__stream.beforeAnswer, n);
      }
    }).observe(document, { subtree: true, characterData: true, childList: true });
  };
  const { page, record } = await openPage(browser, service.url + '/', { init: watchStream });
  await page.waitForSelector('#conn-state[data-state=online]');
  await send(page, '读取全部文件');
  const run = page.locator('.run[data-state=done]');
  await run.waitFor({ timeout: 120000 });
  assert.equal(await run.locator('.tool.ok').count(), 300);
  assert.equal(await run.locator('.tool.running').count(), 0);
  const answer = await run.locator('.answer').textContent();
  assert.ok(answer.startsWith('开始'), answer.slice(0, 40));
  assert.equal((answer.match(/word/g) || []).length, 20000);
  // The answer came from `content`; the fragments themselves were on the page before it, every one of them.
  const stream = await page.evaluate(() => window.__stream);
  assert.equal(stream.most, 20000);
  assert.ok(stream.beforeAnswer > 0, JSON.stringify(stream));
  await clean(page, record);
});

test('skills, the built-in demo, the provider and autonomy menus, the workspace picker, an unconfigured '
  + 'knowledge base', async (t) => {
  const service = await serviceFor(t, {
    replies: [{ text: 'summary done' }],
    config: [
      '[[skills]]', 'name = "summarize"', 'description = "总结文件"', 'prompt = "Summarise {input} briefly"',
    ].join('\n'),
    llm: '[llm.providers.second]\nname = "第二个"\napi_base = "http://127.0.0.1:9/v1"\nmodel = "m2"\n',
  });
  const { page, record } = await openPage(browser, service.url + '/', { allowFailed: /\/api\/kb\// });
  await page.waitForSelector('#conn-state[data-state=online]');

  // Skill palette: "/" opens it, Enter takes the highlighted skill; the service expands the skill's prompt.
  await page.locator('#input').pressSequentially('/su');
  await page.locator('#skill-palette .skill-name', { hasText: '/summarize' }).waitFor();
  await page.locator('#input').press('Enter');
  assert.equal(await page.locator('#input').inputValue(), '/summarize ');
  await page.locator('#input').pressSequentially('notes.txt');
  await page.locator('#input').press('Shift+Enter');
  assert.equal(await page.locator('#input').inputValue(), '/summarize notes.txt\n');
  await page.locator('#input').press('Enter');
  await page.locator('.run[data-state=done] .answer', { hasText: 'summary done' }).waitFor();
  const requests = await service.providerRequests();
  const messages = JSON.parse(requests[requests.length - 1].body).messages;
  assert.equal(messages[messages.length - 1].content, 'Summarise notes.txt briefly');

  // The demo renders locally: every block kind, and nothing goes to the service.
  const chatsBefore = record.sent.filter((m) => m.type === 'chat').length;
  await page.locator('#input').fill('请展示全列表块显示用例');
  await page.locator('#input').press('Enter');
  for (const state of ['done', 'failed', 'stopped']) await page.locator('.run[data-state=' + state + ']').first().waitFor();
  await page.locator('.approval').getByRole('button', { name: '批准' }).click();
  assert.equal(record.sent.filter((m) => m.type === 'chat' || m.type === 'approve').length, chatsBefore);

  // Provider menu: the current one sends nothing, another one switches and the broadcast status follows.
  const select = page.locator('#provider-select');
  const ids = await select.locator('option').evaluateAll((os) => os.map((o) => o.value));
  assert.equal(ids.length, 2);
  const current = await select.inputValue();
  const other = ids.find((id) => id !== current);
  await select.selectOption(current);
  await select.selectOption(other);
  await page.locator('.notice', { hasText: '已切换到 第二个' }).waitFor();
  assert.deepEqual(record.sent.filter((m) => m.type === 'set_provider'), [{ type: 'set_provider', name: other }]);
  assert.equal(await select.inputValue(), other);

  await page.locator('#autonomy-select').selectOption('yolo');
  await page.locator('.notice', { hasText: 'Autonomy → yolo' }).waitFor();

  // Workspace picker: open the current workspace, go into a sub-directory, choose it.
  const workspace = (await page.locator('#workspace-label').textContent()).trim();
  assert.ok(path.isAbsolute(workspace), workspace);
  fs.mkdirSync(path.join(workspace, 'proj'));
  await page.locator('#workspace-btn').click();
  await page.locator('#ws-dirs .dir', { hasText: 'proj' }).click();
  await page.waitForFunction((want) => document.getElementById('ws-path').value === want,
    path.join(workspace, 'proj'));
  await page.locator('#ws-choose').click();
  await page.locator('#workspace-label', { hasText: path.join(workspace, 'proj') }).waitFor();

  // Knowledge base without a service: the server's text and the address form.
  await page.locator('#kb-open-btn').click();
  await page.locator('#kb-error', { hasText: 'tovira 未配置' }).waitFor();
  assert.ok(await page.locator('#kb-config').isVisible());
  await clean(page, record);
});

test('the task sidebar: new tasks from the first message, switching replays, rename and delete', async (t) => {
  const service = await serviceFor(t, { replies: [{ text: 'first answer' }, { text: 'second answer' }] });
  const { page, record } = await openPage(browser, service.url + '/', {
    onDialog: (d) => (d.type() === 'prompt' ? '  改名后  ' : true),
  });
  await page.waitForSelector('#conn-state[data-state=online]');
  const visibleAnswers = async () => (await page.locator('.pane:not([hidden]) .answer').allTextContents())
    .map((a) => a.trim());

  await send(page, '第一个任务');
  await page.locator('.answer', { hasText: 'first answer' }).waitFor();
  await page.locator('#new-task-btn').click();
  assert.ok(await page.locator('#welcome').isVisible());
  await send(page, '第二个任务');
  await page.locator('.answer', { hasText: 'second answer' }).waitFor();
  await page.locator('.task').nth(1).waitFor();
  assert.deepEqual(record.sent.filter((m) => m.type === 'chat').map((m) => [m.message, m.task_id]),
    [['第一个任务', undefined], ['第二个任务', undefined]]);
  assert.deepEqual(await page.locator('.task-name').allTextContents(), ['第二个任务', '第一个任务']);

  // Opening the older task shows its own conversation.
  await page.locator('.task-open', { hasText: '第一个任务' }).click();
  await page.locator('.task.active .task-name', { hasText: '第一个任务' }).waitFor();
  assert.deepEqual(await visibleAnswers(), ['first answer']);
  assert.equal(await page.locator('#task-title').textContent(), '第一个任务');

  await page.locator('.task.active .task-more').click();
  await page.getByRole('menuitem', { name: '重命名' }).click();
  await page.locator('.task-name', { hasText: '改名后' }).waitFor();
  assert.deepEqual(record.sent.filter((m) => m.type === 'task_rename').map((m) => m.name), ['改名后']);

  await page.locator('.task.active .task-more').click();
  await page.getByRole('menuitem', { name: '删除' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.task').length === 1);
  await page.locator('.task.active .task-name', { hasText: '第二个任务' }).waitFor();
  assert.deepEqual(await visibleAnswers(), ['second answer']);
  await clean(page, record);
});

test('a long streamed text shown whole and as one text; stop, and a service restart during a run: the warning, '
  + 'a reconnect that asks again, the input free', async (t) => {
  // Short lines, a line long enough to end a block by itself, then one longer than any block, of emoji that
  // start at an odd offset, so the longest line has to be cut inside it, next to a surrogate pair.
  const lines = Array.from({ length: 120 }, (_, i) => '第 ' + i + ' 行 ' + 'text '.repeat(8));
  const streamed = lines.join('\n') + '\n' + 'y'.repeat(1100) + '\nx' + '😀'.repeat(2500) + '\nnever ends';
  const service = await serviceFor(t, {
    replies: [{ text: streamed, fragments: 80, hang: true }, { text: 'partial answer', hang: true }],
  });
  const { page, record } = await openPage(browser, service.url + '/');
  await page.waitForSelector('#conn-state[data-state=online]');

  await send(page, '先停下这个');
  await page.locator('.run .segment', { hasText: 'never ends' }).waitFor();
  // The page writes a long stream in pieces; together they must read and lay out as the one text they are.
  const shown = await page.evaluate(() => {
    const segment = document.querySelector('.run .segment');
    const whole = segment.cloneNode(false);
    whole.textContent = segment.textContent;
    segment.after(whole);
    const heights = [segment.offsetHeight, whole.offsetHeight];
    whole.remove();
    return { text: segment.textContent, heights, pieces: segment.childNodes.length,
      wellFormed: Array.from(segment.childNodes).every((n) => n.textContent.isWellFormed()) };
  });
  assert.equal(shown.text, streamed);
  assert.equal(shown.heights[0], shown.heights[1]);
  assert.ok(shown.pieces > 1 && shown.wellFormed, JSON.stringify(shown.pieces));
  await page.locator('#stop-btn').click();
  await page.locator('.run[data-state=stopped]').waitFor();
  assert.ok(await page.locator('#stop-btn').isHidden());

  await send(page, '开始一个长任务');
  await page.locator('.run .segment', { hasText: 'partial answer' }).waitFor();
  assert.ok(await page.locator('#stop-btn').isVisible());

  await service.restart();
  await page.locator('.system-line.warning',
    { hasText: '⚠️ 连接中断：任务可能未完成（服务重启或网络断开）。请重新提问。' }).waitFor();
  await page.waitForSelector('#conn-state[data-state=online]', { timeout: 15000 });
  await page.waitForFunction(() => !document.querySelector('.run[data-state=running]'));
  const asked = (type) => record.sent.filter((m) => m.type === type).length;
  assert.ok(asked('get_status') >= 2 && asked('task_list') >= 2, JSON.stringify(record.sent));
  assert.ok(await page.locator('#stop-btn').isHidden());
  assert.ok(await page.locator('#input').isEditable());
  assert.deepEqual(record.errors, []);
});
