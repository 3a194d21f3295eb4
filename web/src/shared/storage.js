// Browser storage that never throws: with storage disabled (private modes, blocked cookies) the page still
// works for this session, it only forgets.

function area(name) {
  try {
    return globalThis[name] || null;
  } catch (e) {
    return null; // reading the property itself throws where storage is blocked
  }
}

export const storage = {
  get(name, key) {
    try { return area(name).getItem(key) || ''; } catch (e) { return ''; }
  },
  set(name, key, value) {
    try { area(name).setItem(key, value); } catch (e) { /* storage disabled: the session still works */ }
  },
  remove(name, key) {
    try { area(name).removeItem(key); } catch (e) { /* nothing stored */ }
  },
};
