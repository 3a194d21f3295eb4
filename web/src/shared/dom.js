// DOM helpers of both pages. Text from the model, tools, file names, task names or the knowledge base reaches
// the page only through textContent (el's third argument); markdown.js is the one door for HTML.

export const $ = (id) => document.getElementById(id);

export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

// Writes a property only when it changes: the helpers below run every frame or on every list update, and an
// assignment of the unchanged value would still mark the page's style for recalculation.
export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

export function setHidden(node, hidden) {
  if (node.hidden !== hidden) node.hidden = hidden;
}
