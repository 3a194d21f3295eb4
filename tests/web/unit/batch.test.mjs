import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { FakeClock } from './fixtures.mjs';

const { FrameQueue, applyEach, HIDDEN_TAB_FLUSH_MS } =
  await import(new URL('../../../web/src/shared/batch.js', import.meta.url));

describe('frame batching', () => {
  it('applies everything queued before a frame at once, and a hidden tab on the slow timer', () => {
    const clock = new FakeClock();
    const batches = [];
    const q = new FrameQueue((b) => batches.push(b.map((m) => m.n)), clock);
    for (let n = 0; n < 1000; n += 1) q.push({ n });
    clock.frame();
    assert.equal(batches.length, 1);
    assert.equal(batches[0].length, 1000);
    clock.advance(HIDDEN_TAB_FLUSH_MS);
    assert.equal(batches.length, 1, 'the timer of a flushed batch is cancelled');

    q.push({ n: 1 });
    q.push({ n: 2 });
    clock.advance(HIDDEN_TAB_FLUSH_MS - 1);
    assert.equal(batches.length, 1);
    clock.advance(1); // no frame came: the tab is hidden
    assert.deepEqual(batches[1], [1, 2]);
    clock.frame();
    assert.equal(batches.length, 2, 'the frame of a flushed batch is cancelled');
  });

  it('one message that fails does not keep the others from applying', () => {
    const applied = [];
    const errors = console.error;
    console.error = () => {};
    try {
      applyEach([{ type: 'a' }, { type: 'bad' }, { type: 'c' }], (m) => {
        if (m.type === 'bad') throw new Error('boom');
        applied.push(m.type);
      });
    } finally {
      console.error = errors;
    }
    assert.deepEqual(applied, ['a', 'c']);
  });
});
