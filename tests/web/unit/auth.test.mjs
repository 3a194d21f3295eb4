import assert from 'node:assert/strict';
import { beforeEach, describe, it } from 'node:test';

import { MemoryStorage } from './fixtures.mjs';

const auth = await import(new URL('../../../web/src/shared/auth.js', import.meta.url));

function response(status, body) {
  return {
    ok: status >= 200 && status < 300,
    status,
    json: async () => (typeof body === 'string' ? JSON.parse(body) : body),
  };
}

describe('the stored token', () => {
  beforeEach(() => {
    globalThis.localStorage = new MemoryStorage();
    globalThis.sessionStorage = new MemoryStorage();
  });

  it('lives in both storages, is read from session storage when local storage lost it, and is forgotten in both', () => {
    assert.equal(auth.storedToken(), '');
    auth.storeToken('tok-1');
    assert.equal(localStorage.getItem('plmox_token'), 'tok-1');
    assert.equal(sessionStorage.getItem('plmox_session'), 'tok-1');
    localStorage.removeItem('plmox_token');
    assert.equal(auth.storedToken(), 'tok-1');
    auth.storeToken('tok-2');
    assert.equal(auth.storedToken(), 'tok-2');
    auth.forgetToken();
    assert.equal(auth.storedToken(), '');
    assert.equal(sessionStorage.getItem('plmox_session'), null);
  });

  it('storage that throws (disabled) reads as empty and never breaks the page', () => {
    globalThis.localStorage = new MemoryStorage(true);
    globalThis.sessionStorage = new MemoryStorage(true);
    auth.storeToken('x');
    auth.forgetToken();
    assert.equal(auth.storedToken(), '');
    assert.equal(auth.storedUser(), null);
  });

  it('the stored user is an object or nothing', () => {
    for (const [stored, expected] of [[null, null], ['{"name":"王"}', { name: '王' }], ['"text"', null],
      ['{broken', null], ['42', null]]) {
      if (stored === null) localStorage.removeItem('plmox_user');
      else localStorage.setItem('plmox_user', stored);
      assert.deepEqual(auth.storedUser(), expected, String(stored));
    }
  });

  it('logIn stores the token (and the user when asked) only on an ok answer with a token', async () => {
    const cases = [
      ['accepted', async () => response(200, { ok: true, token: 'T', user: { name: 'a' } }), true, null],
      ['wrong password', async () => response(401, { ok: false, error: 'bad' }), false, '用户名或密码错误'],
      ['ok without a token', async () => response(200, { ok: true }), false, '用户名或密码错误'],
      ['not JSON', async () => ({ ok: true, status: 200, json: async () => { throw new SyntaxError('x'); } }), false,
        '用户名或密码错误'],
      ['network failure', async () => { throw new TypeError('Failed to fetch'); }, false, '登录请求失败，请重试'],
    ];
    for (const [label, fetchFn, ok, error] of cases) {
      auth.forgetToken();
      localStorage.removeItem('plmox_user');
      const sent = [];
      const result = await auth.logIn(async (url, opts) => { sent.push([url, opts]); return fetchFn(); }, 'u', 'p',
        true);
      assert.equal(result.ok, ok, label);
      assert.equal(sent[0][0], '/api/login', label);
      assert.equal(sent[0][1].method, 'POST', label);
      assert.deepEqual(JSON.parse(sent[0][1].body), { username: 'u', password: 'p' }, label);
      if (ok) {
        assert.equal(auth.storedToken(), 'T', label);
        assert.deepEqual(auth.storedUser(), { name: 'a' }, label);
      } else {
        assert.equal(result.error, error, label);
        assert.equal(auth.storedToken(), '', label);
      }
    }
    auth.forgetToken();
    await auth.logIn(async () => response(200, { ok: true, token: 'P', user: { name: 'b' } }), 'u', 'p', false);
    assert.equal(auth.storedToken(), 'P');
    assert.equal(auth.storedUser(), null, 'the phone does not keep the user');
  });

  it('authRequired answers true, false, or null when the service could not be asked', async () => {
    const cases = [
      [async () => response(200, { required: true }), true],
      [async () => response(200, { required: false }), false],
      [async () => response(200, { required: 'yes' }), false],
      [async () => response(500, {}), null],
      [async () => { throw new TypeError('offline'); }, null],
      [async () => ({ ok: true, json: async () => { throw new SyntaxError('x'); } }), null],
    ];
    for (const [fetchFn, expected] of cases) assert.equal(await auth.authRequired(fetchFn), expected);
  });

  it('file links carry the token, encoded, and the server prefix when given', () => {
    auth.storeToken('a b&c');
    assert.equal(auth.fileUrl('/tmp/报告 1.md', false), '/api/files?path=%2Ftmp%2F%E6%8A%A5%E5%91%8A%201.md&token=a%20b%26c');
    assert.equal(auth.fileUrl('/x.png', true, 'http://h:1'), 'http://h:1/api/files?path=%2Fx.png&inline=1&token=a%20b%26c');
    auth.forgetToken();
    assert.equal(auth.fileUrl('/x', false), '/api/files?path=%2Fx');
  });
});
