// The shared modules that need a DOM, in jsdom: the sanitised Markdown of a hostile answer and the block layout
// of streamed text.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { requireWeb } from './fixtures.mjs';

const { JSDOM } = requireWeb('jsdom');
const { renderMarkdown, markdownToHtml } = await import(new URL('../../../web/src/shared/markdown.js', import.meta.url));
const { TextStream, commitStreams, STREAM_BLOCK, STREAM_BLOCK_MAX } =
  await import(new URL('../../../web/src/shared/stream.js', import.meta.url));

function page() {
  const dom = new JSDOM('<!doctype html><body><div id="t"></div></body>');
  return { window: dom.window, target: dom.window.document.getElementById('t') };
}

describe('Markdown of an answer', () => {
  it('keeps the formatting and takes every way to run script out of a hostile answer', () => {
    const { target } = page();
    const hostile = [
      '## 结果',
      '',
      '**粗体** 与 `code`，[文档](https://example.com/a) 和 [坏链接](javascript:alert(1))',
      '',
      '| a | b |', '|---|---|', '| 1 | 2 |',
      '',
      '<script>alert("x")</script>',
      '<img src=x onerror="alert(1)">',
      '<iframe src="https://evil.example"></iframe>',
      '![图](x" onerror="alert(2))',
      '<a href="https://example.com" onclick="steal()">点</a>',
      '<form action="/api/login"><input name="p"></form>',
      '<style>body{display:none}</style>',
    ].join('\n');
    renderMarkdown(target, hostile);
    const html = target.innerHTML;
    assert.ok(target.querySelector('h2') && target.querySelector('h2').textContent === '结果');
    assert.ok(target.querySelector('strong') && target.querySelector('table td'));
    for (const tag of ['script', 'iframe', 'form', 'input', 'style', 'img[onerror]', '[onclick]', '[onerror]']) {
      assert.equal(target.querySelector(tag), null, tag + ' in ' + html);
    }
    for (const a of target.querySelectorAll('a')) {
      assert.ok(!/^\s*javascript:/i.test(a.getAttribute('href') || ''), a.outerHTML);
      if (a.hasAttribute('href')) {
        assert.equal(a.getAttribute('target'), '_blank');
        assert.equal(a.getAttribute('rel'), 'noopener noreferrer');
      }
    }
    // Raw HTML in an answer is shown as text, not parsed.
    assert.ok(target.textContent.includes('<script>alert("x")</script>'));
    assert.ok(target.classList.contains('markdown') && !target.classList.contains('plain'));
  });

  it('drops a javascript: link that the Markdown renderer produced, and leaves raw markup inert text', () => {
    const { window } = page();
    const box = window.document.createElement('div');
    box.innerHTML = markdownToHtml('[x](javascript:alert(1)) <b onmouseover=alert(1)>b</b>', window);
    const a = box.querySelector('a');
    assert.ok(a && a.textContent === 'x');
    assert.equal(a.hasAttribute('href'), false, box.innerHTML);
    assert.equal(box.querySelector('b'), null);
    for (const node of box.querySelectorAll('*')) {
      for (const attr of node.attributes) assert.ok(!/^on/i.test(attr.name), node.outerHTML);
    }
  });
});

describe('streamed text', () => {
  it('fills blocks that end after a line past STREAM_BLOCK, or at STREAM_BLOCK_MAX within one line', () => {
    const { target } = page();
    const s = new TextStream(target);
    const line = 'x'.repeat(99) + '\n';
    for (let i = 0; i < 25; i += 1) s.push(line); // 2,500 characters in lines of 100
    assert.equal(target.childElementCount, 0, 'nothing is written before the commit');
    commitStreams();
    const blocks = Array.from(target.children).map((b) => b.textContent);
    assert.equal(blocks.join(''), line.repeat(25));
    for (const b of blocks.slice(0, -1)) {
      assert.ok(b.endsWith('\n'), 'a block ends after a line break');
      assert.ok(b.length >= STREAM_BLOCK && b.length < STREAM_BLOCK + line.length, String(b.length));
    }

    const { target: t2 } = page();
    const long = new TextStream(t2);
    long.push('y'.repeat(STREAM_BLOCK_MAX * 2 + 10));
    long.commit();
    assert.deepEqual(Array.from(t2.children).map((b) => b.textContent.length),
      [STREAM_BLOCK_MAX, STREAM_BLOCK_MAX, 10]);
  });

  it('never parts a surrogate pair, keeps appending to the open block, and replace starts over', () => {
    const { target } = page();
    const s = new TextStream(target);
    s.push('a'.repeat(STREAM_BLOCK_MAX - 1) + '😀' + 'b');
    s.commit();
    const blocks = Array.from(target.children).map((b) => b.textContent);
    assert.deepEqual(blocks.map((b) => b.length), [STREAM_BLOCK_MAX - 1, 3]);
    assert.ok(blocks[1].startsWith('😀'));
    s.push('c');
    s.commit();
    assert.equal(target.childElementCount, 2);
    assert.equal(target.lastChild.textContent, '😀bc');
    s.push('pending');
    s.replace('全文');
    commitStreams();
    assert.equal(target.textContent, '全文');
    assert.equal(target.childElementCount, 1);
  });
});
