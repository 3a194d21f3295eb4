// Stand-ins for the browser pieces the shared modules use, and the paths to the modules under test.
import { createRequire } from 'node:module';

export const requireWeb = createRequire(new URL('../../../web/package.json', import.meta.url));

// A Storage of the Web Storage interface, in memory; `broken` makes every call throw (storage disabled).
export class MemoryStorage {
  constructor(broken) {
    this.map = new Map();
    this.broken = !!broken;
  }
  getItem(k) {
    if (this.broken) throw new Error('SecurityError');
    return this.map.has(k) ? this.map.get(k) : null;
  }
  setItem(k, v) {
    if (this.broken) throw new Error('QuotaExceededError');
    this.map.set(k, String(v));
  }
  removeItem(k) {
    if (this.broken) throw new Error('SecurityError');
    this.map.delete(k);
  }
}

// Timers and animation frames that run only when the test advances the clock.
export class FakeClock {
  constructor() {
    this.now = 0;
    this.next = 1;
    this.timers = new Map(); // id -> { at, fn }
    this.frames = new Map();
  }
  setTimeout(fn, ms) {
    const id = this.next++;
    this.timers.set(id, { at: this.now + (ms || 0), fn });
    return id;
  }
  clearTimeout(id) {
    this.timers.delete(id);
  }
  requestAnimationFrame(fn) {
    const id = this.next++;
    this.frames.set(id, fn);
    return id;
  }
  cancelAnimationFrame(id) {
    this.frames.delete(id);
  }
  frame() {
    const due = Array.from(this.frames.values());
    this.frames.clear();
    for (const fn of due) fn(this.now);
  }
  advance(ms) {
    const end = this.now + ms;
    for (;;) {
      let first = null;
      for (const [id, t] of this.timers) if (t.at <= end && (!first || t.at < first[1].at)) first = [id, t];
      if (!first) break;
      this.timers.delete(first[0]);
      this.now = first[1].at;
      first[1].fn();
    }
    this.now = end;
  }
  pending() {
    return Array.from(this.timers.values()).map((t) => t.at - this.now).sort((a, b) => a - b);
  }
}

// A WebSocket the test opens, feeds and closes by hand; every instance is kept in FakeSocket.made.
export class FakeSocket {
  static made = [];
  static OPEN = 1;
  static CLOSED = 3;
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    this.listeners = {};
    FakeSocket.made.push(this);
  }
  addEventListener(type, fn) {
    (this.listeners[type] = this.listeners[type] || []).push(fn);
  }
  emit(type, event) {
    for (const fn of this.listeners[type] || []) fn(event || {});
  }
  send(text) {
    this.sent.push(text);
  }
  open() {
    this.readyState = FakeSocket.OPEN;
    this.emit('open');
  }
  message(data) {
    this.emit('message', { data });
  }
  close() {
    this.readyState = FakeSocket.CLOSED;
    this.emit('close');
  }
}

// Lets pending promise callbacks run.
export function settle() {
  return new Promise((resolve) => setImmediate(resolve));
}
