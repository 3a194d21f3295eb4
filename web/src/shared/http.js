// Every fetch of the pages: never served from a cache, and given up after 20 seconds so that no button or
// panel waits forever on a service that stopped answering.

export const FETCH_LIMIT_MS = 20000;

export function fetchWithLimit(url, options) {
  const opts = Object.assign({ cache: 'no-store' }, options || {});
  if (typeof AbortSignal !== 'undefined' && AbortSignal.timeout) opts.signal = AbortSignal.timeout(FETCH_LIMIT_MS);
  return fetch(url, opts);
}
