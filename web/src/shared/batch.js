// Server messages are queued and applied once per animation frame, so a stream of thousands of fragments or
// hundreds of tool calls costs one layout per frame instead of one per message. A hidden tab gets no animation
// frames; a slow timer keeps its state current there.

export const HIDDEN_TAB_FLUSH_MS = 300;

export class FrameQueue {
  // `onFlush(batch)` applies the queued messages; `clock` replaces the window's frame and timer functions.
  constructor(onFlush, clock) {
    const c = clock || globalThis;
    this.onFlush = onFlush;
    this.clock = {
      requestAnimationFrame: c.requestAnimationFrame.bind(c),
      cancelAnimationFrame: c.cancelAnimationFrame.bind(c),
      setTimeout: c.setTimeout.bind(c),
      clearTimeout: c.clearTimeout.bind(c),
    };
    this.queue = [];
    this.scheduled = false;
    this.rafId = 0;
    this.timerId = 0;
    this.flush = this.flush.bind(this);
  }

  push(m) {
    this.queue.push(m);
    if (this.scheduled) return;
    this.scheduled = true;
    this.rafId = this.clock.requestAnimationFrame(this.flush);
    this.timerId = this.clock.setTimeout(this.flush, HIDDEN_TAB_FLUSH_MS);
  }

  // Applies what is queued now (also called directly before the page reacts to a closed connection).
  flush() {
    this.clock.cancelAnimationFrame(this.rafId);
    this.clock.clearTimeout(this.timerId);
    this.scheduled = false;
    this.onFlush(this.queue.splice(0, this.queue.length));
  }
}

// Applies each message with `dispatch`; one that fails is logged and the others still apply.
export function applyEach(batch, dispatch) {
  for (const m of batch) {
    try {
      dispatch(m);
    } catch (e) {
      console.error('pelmox: message not applied', m && m.type, e);
    }
  }
}
