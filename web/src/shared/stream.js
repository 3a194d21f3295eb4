// Streamed text (answer and reasoning fragments): kept per target and written into the page once per frame by
// commitStreams().
//
// A stream's text fills its parent element as a column of blocks. The browser lays out a block's text as one
// piece whenever any of it changes, so with a single block a long answer cost more with every frame; with a new
// block after the line that passes STREAM_BLOCK characters, a frame costs about what arrived in it. A block ends
// only after a line break, which keeps the blocks invisible, unless one line runs past STREAM_BLOCK_MAX.

export const STREAM_BLOCK = 1024;
export const STREAM_BLOCK_MAX = 4096;

const dirtyStreams = new Set();

export class TextStream {
  constructor(parent) {
    this.parent = parent;
    this.text = null; // the text node of the open block
    this.pending = '';
  }

  push(s) {
    if (!s) return;
    this.pending += s;
    dirtyStreams.add(this);
  }

  commit() {
    let rest = this.pending;
    this.pending = '';
    dirtyStreams.delete(this);
    const doc = this.parent.ownerDocument;
    while (rest) {
      if (!this.text || this.text.length >= STREAM_BLOCK_MAX) {
        const block = doc.createElement('div');
        this.text = doc.createTextNode('');
        block.appendChild(this.text);
        this.parent.appendChild(block);
      }
      const size = this.text.length;
      let n = Math.min(rest.length, STREAM_BLOCK_MAX - size);
      // A surrogate pair is never parted between two blocks: it goes whole into the next one.
      const code = rest.charCodeAt(n - 1);
      if (n < rest.length && code >= 0xd800 && code <= 0xdbff) n -= 1;
      if (n === 0) {
        this.text = null;
        continue;
      }
      const lineEnd = rest.indexOf('\n', Math.max(0, STREAM_BLOCK - size - 1));
      const full = lineEnd >= 0 && lineEnd < n;
      if (full) n = lineEnd + 1;
      this.text.appendData(rest.slice(0, n));
      rest = rest.slice(n);
      if (full) this.text = null;
    }
  }

  replace(s) {
    this.pending = '';
    this.parent.textContent = '';
    this.text = null;
    this.push(s);
    this.commit();
  }
}

// Writes every stream's pending text.
export function commitStreams() {
  for (const s of Array.from(dirtyStreams)) s.commit();
}
