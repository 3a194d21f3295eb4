import assert from 'node:assert/strict';
import { beforeEach, describe, it } from 'node:test';

import { FakeClock, FakeSocket, settle } from './fixtures.mjs';

const { Connection, RECONNECT_MS } = await import(new URL('../../../web/src/shared/connection.js', import.meta.url));

// A connection wired to a fake socket and clock, recording what it told the page.
function harness(authAnswer) {
  const clock = new FakeClock();
  const seen = { states: [], messages: [], opens: 0, closes: [], forgot: 0, logins: 0, asked: 0 };
  const conn = new Connection({
    url: () => 'ws://host/ws?token=t',
    WebSocket: FakeSocket,
    clock,
    onState: (s) => seen.states.push(s),
    onOpen: () => { seen.opens += 1; },
    onMessage: (m) => seen.messages.push(m),
    onClose: (wasOpen) => seen.closes.push(wasOpen),
    authRequired: async () => {
      seen.asked += 1;
      return typeof authAnswer === 'function' ? authAnswer() : authAnswer;
    },
    forgetToken: () => { seen.forgot += 1; },
    onLoginNeeded: () => { seen.logins += 1; },
  });
  return { clock, seen, conn };
}

const last = () => FakeSocket.made[FakeSocket.made.length - 1];

describe('connection', () => {
  beforeEach(() => { FakeSocket.made = []; });

  it('opens again 3 s after an open socket closes, not before, and only once', () => {
    const { clock, seen, conn } = harness(false);
    conn.connect();
    last().open();
    assert.deepEqual(seen.states, ['connecting', 'online']);
    last().close();
    assert.deepEqual(seen.closes, [true]);
    assert.equal(RECONNECT_MS, 3000);
    assert.deepEqual(clock.pending(), [3000]);
    clock.advance(2999);
    assert.equal(FakeSocket.made.length, 1);
    conn.connect(); // an explicit connect meanwhile replaces the planned one
    assert.equal(FakeSocket.made.length, 2);
    assert.deepEqual(clock.pending(), []);
    last().open();
    assert.equal(seen.opens, 2);
    assert.equal(seen.asked, 0, 'a socket that had opened is not a refusal');
  });

  it('a refused socket with a password required forgets the token and asks for a login, without reconnecting', async () => {
    const { clock, seen, conn } = harness(true);
    conn.connect();
    last().close(); // never opened
    await settle();
    assert.equal(seen.asked, 1);
    assert.equal(seen.forgot, 1);
    assert.equal(seen.logins, 1);
    assert.deepEqual(clock.pending(), []);
    clock.advance(60000);
    assert.equal(FakeSocket.made.length, 1, 'no reconnect loop with a rejected token');
  });

  for (const [label, answer] of [['no password asked', false], ['the service unreachable', null]]) {
    it('a refused socket with ' + label + ' keeps the token and tries again after 3 s', async () => {
      const { clock, seen, conn } = harness(answer);
      conn.connect();
      last().close();
      await settle();
      assert.equal(seen.forgot, 0);
      assert.equal(seen.logins, 0);
      assert.deepEqual(clock.pending(), [3000]);
      clock.advance(3000);
      assert.equal(FakeSocket.made.length, 2);
    });
  }

  it('sends only while open, parses messages, and ignores what a replaced socket still says', () => {
    const { seen, conn } = harness(false);
    conn.connect();
    assert.equal(conn.send({ type: 'get_status' }), false);
    const first = last();
    first.open();
    assert.equal(conn.send({ type: 'task_list' }), true);
    assert.deepEqual(first.sent, ['{"type":"task_list"}']);
    for (const data of ['{"type":"status"}', 'not json', '[1]', '{"type":5}', '{"no":"type"}']) first.message(data);
    first.message(new ArrayBuffer(2));
    assert.deepEqual(seen.messages, [{ type: 'status' }]);

    assert.equal(conn.disconnect(), true);
    assert.equal(conn.send({ type: 'stop' }), false);
    first.message('{"type":"late"}');
    first.close();
    assert.deepEqual(seen.messages, [{ type: 'status' }]);
    assert.deepEqual(seen.closes, [], 'a close the page asked for is not reported as a drop');
  });

  it('after disconnect nothing reconnects, and a refusal answered late does not log in or reconnect', async () => {
    let answer;
    const gate = new Promise((resolve) => { answer = resolve; });
    const { clock, seen, conn } = harness(() => gate);
    conn.connect();
    last().close(); // refused; the auth question is still out
    conn.disconnect();
    answer(true);
    await settle();
    assert.equal(seen.logins, 0);
    assert.equal(seen.forgot, 0);
    clock.advance(10000);
    assert.equal(FakeSocket.made.length, 1);
    conn.connect();
    assert.equal(FakeSocket.made.length, 2, 'connect() after disconnect() works again');
  });

  it('a socket that cannot even be made is tried again after 3 s', () => {
    const clock = new FakeClock();
    let made = 0;
    const conn = new Connection({
      url: () => 'ws://bad',
      clock,
      WebSocket: class {
        constructor() {
          made += 1;
          throw new SyntaxError('bad url');
        }
      },
      onMessage() {},
    });
    conn.connect();
    assert.equal(made, 1);
    clock.advance(3000);
    assert.equal(made, 2);
  });
});
