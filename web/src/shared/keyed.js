// Lists redrawn from broadcasts (the task sidebar, the phone's task list, the provider menu) are updated in
// place instead of rebuilt: a rebuilt list throws away the element under a mouse button that is still down (so
// the release makes no click), and the element that has the keyboard focus. Here each item keeps its element,
// keyed by the item's id, for as long as the item is in the list; only what changed in it is written, new items
// are inserted where they belong, and items no longer listed are removed. An element that is already in its place
// is never moved (a move would take the focus away too).

const keys = new WeakMap(); // element -> key

// Makes the children of `parent` one element per item of `items`, in that order.
//   key(item)            a string that names the item across updates
//   create(item)         a new element for an item seen for the first time
//   update(node, item)   brings an element up to date (also right after create); writes only what changed
// Children that are not keyed by this function (a placeholder) are removed. Returns the elements in order.
export function syncList(parent, items, { key, create, update }) {
  const byKey = new Map();
  for (const child of Array.from(parent.children)) {
    const k = keys.get(child);
    if (k === undefined || byKey.has(k)) child.remove();
    else byKey.set(k, child);
  }
  const wanted = new Set(items.map(key));
  for (const [k, node] of byKey) {
    if (!wanted.has(k)) {
      node.remove();
      byKey.delete(k);
    }
  }
  const nodes = [];
  const placed = new Set();
  let at = parent.firstElementChild;
  for (const item of items) {
    const k = key(item);
    let node = byKey.get(k);
    if (!node) {
      node = create(item);
      keys.set(node, k);
      byKey.set(k, node);
    } else if (placed.has(node)) {
      continue; // the same key twice: the first one stands
    }
    update(node, item);
    if (node === at) {
      at = at.nextElementSibling;
    } else {
      parent.insertBefore(node, at);
    }
    nodes.push(node);
    placed.add(node);
  }
  return nodes;
}

// The key syncList gave an element, if any.
export function keyOf(node) {
  return keys.get(node);
}

// The options of a <select> (the provider menu) from items { id, name }, in place, then `value` chosen: an open
// menu keeps its options while a status arrives.
export function syncOptions(select, items, value) {
  syncList(select, items, {
    key: (p) => p.id,
    create: (p) => {
      const o = select.ownerDocument.createElement('option');
      o.value = p.id;
      return o;
    },
    update: (o, p) => {
      if (o.textContent !== p.name) o.textContent = p.name;
    },
  });
  if (select.value !== value) select.value = value;
}

// Holds the redraws of a list while a pointer (mouse button, finger, pen) pressed inside it is down. In-place
// updates keep the pressed element, but an item inserted above would still push it out from under the pointer,
// and the release would then land on another element (no click at all, or a click on the wrong item). So an update
// that arrives during a press is drawn right after the release, once the click it makes has been handled.
// `redraw` is the list's drawing function; it asks `held()` first and returns when that is true.
export function pressGuard(container, redraw) {
  const doc = container.ownerDocument;
  const win = doc.defaultView;
  let pressed = false;
  let pending = false;
  const release = () => {
    if (!pressed) return;
    pressed = false;
    if (pending) {
      pending = false;
      win.setTimeout(redraw, 0); // after the click that this release dispatches
    }
  };
  container.addEventListener('pointerdown', () => { pressed = true; }, true);
  doc.addEventListener('pointerup', release, true);
  doc.addEventListener('pointercancel', release, true);
  win.addEventListener('blur', release);
  return {
    held() {
      if (pressed) pending = true;
      return pressed;
    },
  };
}
