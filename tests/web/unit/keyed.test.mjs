// In-place list updates, in jsdom: elements kept by key, nothing moved that is already in place.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { requireWeb } from './fixtures.mjs';

const { JSDOM } = requireWeb('jsdom');
const { syncList, syncOptions, keyOf, pressGuard } = await import(new URL('../../../web/src/shared/keyed.js', import.meta.url));

function setUp() {
  const dom = new JSDOM('<!doctype html><ul id="l"><li class="empty">还没有任务</li></ul>');
  const doc = dom.window.document;
  const list = doc.getElementById('l');
  const log = { created: [], updated: [] };
  const spec = {
    key: (t) => t.id,
    create(t) {
      log.created.push(t.id);
      const li = doc.createElement('li');
      li.appendChild(doc.createElement('button'));
      return li;
    },
    update(li, t) {
      log.updated.push(t.id);
      if (li.firstChild.textContent !== t.name) li.firstChild.textContent = t.name;
    },
  };
  // Records every node that is removed from the list (a move is a removal and an insertion).
  const removed = [];
  new dom.window.MutationObserver((records) => {
    for (const r of records) for (const n of r.removedNodes) removed.push(keyOf(n) || n.className);
  }).observe(list, { childList: true });
  const texts = () => Array.from(list.children).map((li) => li.textContent);
  const flush = () => new Promise((resolve) => dom.window.setTimeout(resolve, 0));
  return { dom, doc, list, spec, log, removed, texts, flush };
}

describe('keyed list updates', () => {
  it('keeps each element across updates; inserts above, deletes and renames without moving the others', async () => {
    const { list, spec, log, removed, texts, flush } = setUp();
    const [a, b] = syncList(list, [{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }], spec);
    assert.deepEqual(texts(), ['A', 'B']);
    await flush();
    assert.deepEqual(removed, ['empty'], 'the placeholder goes');
    removed.length = 0;

    const cases = [
      ['the same list again', [{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }], ['A', 'B']],
      ['a new item inserted above', [{ id: 'n', name: 'N' }, { id: 'a', name: 'A' }, { id: 'b', name: 'B' }],
        ['N', 'A', 'B']],
      ['a rename', [{ id: 'n', name: 'N' }, { id: 'a', name: 'A2' }, { id: 'b', name: 'B' }], ['N', 'A2', 'B']],
      ['the first item deleted', [{ id: 'a', name: 'A2' }, { id: 'b', name: 'B' }], ['A2', 'B']],
    ];
    for (const [label, items, expected] of cases) {
      const nodes = syncList(list, items, spec);
      assert.deepEqual(texts(), expected, label);
      assert.equal(nodes[nodes.length - 2], a, label);
      assert.equal(nodes[nodes.length - 1], b, label);
    }
    await flush();
    assert.deepEqual(removed, ['n'], 'only the deleted item left the list; a and b were never moved');
    assert.deepEqual(log.created, ['a', 'b', 'n']);
  });

  it('reorders by moving as few elements as needed, drops unkeyed children and repeated keys', async () => {
    const { doc, list, spec, texts } = setUp();
    const items = ['a', 'b', 'c', 'd'].map((id) => ({ id, name: id.toUpperCase() }));
    const before = syncList(list, items, spec);
    list.appendChild(doc.createElement('li')); // a stray child
    const after = syncList(list, [items[3], items[0], items[1], items[2], items[1]], spec);
    assert.deepEqual(texts(), ['D', 'A', 'B', 'C']);
    assert.deepEqual(after, [before[3], before[0], before[1], before[2]]);
    syncList(list, [], spec);
    assert.equal(list.childElementCount, 0);
  });

  it('keeps the options of a menu and chooses the current one', () => {
    const dom = new JSDOM('<!doctype html><select id="s"><option>…</option></select>');
    const sel = dom.window.document.getElementById('s');
    syncOptions(sel, [{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }], 'b');
    const [a, b] = Array.from(sel.options);
    assert.equal(sel.value, 'b');
    syncOptions(sel, [{ id: 'a', name: 'A 2' }, { id: 'b', name: 'B' }, { id: 'c', name: 'C' }], 'a');
    assert.deepEqual(Array.from(sel.options).map((o) => [o.value, o.textContent]), [['a', 'A 2'], ['b', 'B'], ['c', 'C']]);
    assert.equal(sel.options[0], a);
    assert.equal(sel.options[1], b);
    assert.equal(sel.value, 'a');
  });

  it('holds redraws during a press that began in the list and draws once after the release', async () => {
    const dom = new JSDOM('<!doctype html><ul id="l"><li><button>a</button></li></ul><p id="elsewhere"></p>');
    const { document: doc, Event } = dom.window;
    const list = doc.getElementById('l');
    let draws = 0;
    const guard = pressGuard(list, () => { if (!guard.held()) draws += 1; });
    const fire = (target, type) => target.dispatchEvent(new Event(type, { bubbles: true }));
    const tick = () => new Promise((resolve) => dom.window.setTimeout(resolve, 5));
    assert.equal(guard.held(), false);
    fire(doc.getElementById('elsewhere'), 'pointerdown');
    assert.equal(guard.held(), false, 'a press outside the list holds nothing');
    fire(doc.body, 'pointerup');
    await tick();
    assert.equal(draws, 0);

    fire(list.querySelector('button'), 'pointerdown');
    assert.equal(guard.held(), true);
    assert.equal(guard.held(), true);
    fire(doc.body, 'pointerup'); // released anywhere
    assert.equal(draws, 0, 'the redraw waits for the click of this release');
    await tick();
    assert.equal(draws, 1, 'two held updates, one redraw');

    fire(list, 'pointerdown');
    fire(doc.body, 'pointercancel');
    await tick();
    assert.equal(draws, 1, 'a press without an update held nothing to redraw');
    assert.equal(guard.held(), false);
  });
});
