// The service the phone talks to: the page's own host, or the address stored under `pelmox_server_url` (host and
// port, optionally prefixed with ws:// or wss://). An address that is not a plain host falls back to the page's.

import { fileUrl } from '../shared/auth.js';
import { fetchWithLimit } from '../shared/http.js';
import { storage } from '../shared/storage.js';

export const SERVER_KEY = 'pelmox_server_url';

export function server() {
  const pageWs = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const raw = storage.get('localStorage', SERVER_KEY).trim();
  if (!raw) return { ws: pageWs + '//' + location.host, http: '' };
  let proto = pageWs;
  let rest = raw;
  const m = /^(wss?):\/\/(.*)$/i.exec(raw);
  if (m) {
    proto = m[1].toLowerCase() + ':';
    rest = m[2];
  }
  const host = rest.replace(/\/.*$/, '');
  if (!/^[A-Za-z0-9.\-[\]:]+$/.test(host)) return { ws: pageWs + '//' + location.host, http: '' };
  return { ws: proto + '//' + host, http: (proto === 'wss:' ? 'https:' : 'http:') + '//' + host };
}

// A fetch of `path` on that service, with the pages' time limit.
export function serverFetch(path, options) {
  return fetchWithLimit(server().http + path, options);
}

export function serverFileUrl(path) {
  return fileUrl(path, false, server().http);
}
