// Login and the stored token. The token from /api/login is kept in local storage and, as a fallback, in session
// storage; it goes with the WebSocket and with every file and knowledge-base link. A token the service refuses
// is forgotten (see connection.js), so a stale one leads to the login form instead of a reconnect loop.

import { storage } from './storage.js';

export const TOKEN_KEY = 'plmox_token';
export const SESSION_TOKEN_KEY = 'plmox_session';
export const USER_KEY = 'plmox_user';

export function storedToken() {
  return storage.get('localStorage', TOKEN_KEY) || storage.get('sessionStorage', SESSION_TOKEN_KEY);
}

export function storeToken(token) {
  storage.set('localStorage', TOKEN_KEY, token);
  storage.set('sessionStorage', SESSION_TOKEN_KEY, token);
}

export function forgetToken() {
  storage.remove('localStorage', TOKEN_KEY);
  storage.remove('sessionStorage', SESSION_TOKEN_KEY);
}

export function storedUser() {
  try {
    const u = JSON.parse(storage.get('localStorage', USER_KEY) || 'null');
    return u && typeof u === 'object' ? u : null;
  } catch (e) {
    return null;
  }
}

// Whether the service asks for a password: true or false as it says, null when it could not be asked.
export async function authRequired(fetchFn) {
  try {
    const r = await fetchFn('/api/auth-status');
    if (!r.ok) return null;
    return (await r.json()).required === true;
  } catch (e) {
    return null;
  }
}

export const LOGIN_REFUSED = '用户名或密码错误';
export const LOGIN_FAILED = '登录请求失败，请重试';

// POST /api/login. On success the token is stored (and the user, when `keepUser`) and { ok: true, user } comes
// back; otherwise { ok: false, error } with the line the login form shows.
export async function logIn(fetchFn, username, password, keepUser) {
  let r;
  try {
    r = await fetchFn('/api/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username, password }),
    });
  } catch (e) {
    return { ok: false, error: LOGIN_FAILED };
  }
  let j = null;
  try {
    j = await r.json();
  } catch (e) {
    j = null;
  }
  if (!(j && j.ok === true && typeof j.token === 'string' && j.token)) return { ok: false, error: LOGIN_REFUSED };
  storeToken(j.token);
  const user = j.user && typeof j.user === 'object' ? j.user : null;
  if (keepUser && user) storage.set('localStorage', USER_KEY, JSON.stringify(user));
  return { ok: true, user };
}

// A link to a generated file through /api/files, carrying the token (a download cannot send a header).
export function fileUrl(path, inline, base) {
  let url = (base || '') + '/api/files?path=' + encodeURIComponent(path);
  if (inline) url += '&inline=1';
  const token = storedToken();
  if (token) url += '&token=' + encodeURIComponent(token);
  return url;
}
