// Makes the README's pictures of the desktop and mobile pages: a scripted run against the real service.
//   PELMOX_BIN=... FAKE_PROVIDER_BIN=... node tests/web/screenshots.js [out-dir, default docs/]
// Not a test; run by hand after a visible change to the pages.
'use strict';

const path = require('node:path');
const { startService, launchBrowser, openPage } = require('./harness');

async function main() {
  const out = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'docs'));
  const service = await startService({
    agent: 'autonomy = "supervised"',
    replies: [
      { reasoning: '先规划，再查看目录，最后写报告。',
        tool_calls: [{ name: 'create_plan', arguments: JSON.stringify({ steps: ['查看工作目录', '汇总笔记', '写出周报'] }) }] },
      { text: '先看看工作目录里有哪些笔记。', tool_calls: [{ name: 'list_directory', arguments: '{"path":"."}' }] },
      { text: '把周报写进 weekly.md。',
        tool_calls: [{ name: 'write_file', arguments: JSON.stringify({ path: 'weekly.md', content: '# 周报\n' }) }] },
      { text: '## 本周小结\n\n周报已写好：\n\n| 项目 | 状态 |\n|---|---|\n| 笔记整理 | ✅ 完成 |\n| 周报 | ✅ 已写入 `weekly.md` |\n\n'
        + '下一步可以把它发给团队。',
      usage: { prompt_tokens: 1830, completion_tokens: 96, total_tokens: 1926 } },
    ],
  });
  const browser = await launchBrowser();
  try {
    const desk = await openPage(browser, service.url + '/', { viewport: { width: 1360, height: 860 } });
    const phone = await openPage(browser, service.url + '/mobile', { viewport: { width: 390, height: 780 } });
    await desk.page.waitForSelector('#conn-state[data-state=online]');
    await phone.page.waitForSelector('#conn-dot[data-state=online]');
    await desk.page.locator('#input').fill('整理本周的笔记，写一份周报');
    await desk.page.locator('#input').press('Enter');
    const approve = phone.page.locator('.card.approval').getByRole('button', { name: '批准' });
    await approve.waitFor();
    await desk.page.locator('.approval').waitFor();
    await desk.page.screenshot({ path: path.join(out, 'desktop-approval.png') });
    await approve.click();
    await desk.page.locator('.run[data-state=done]').waitFor();
    await phone.page.locator('.bubble.closing').waitFor();
    await desk.page.screenshot({ path: path.join(out, 'desktop.png') });
    await phone.page.screenshot({ path: path.join(out, 'mobile.png') });
    console.log('screenshots written to ' + out);
  } finally {
    await browser.close();
    await service.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
