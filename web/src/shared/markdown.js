// The final answer of a run is the one text shown as HTML: Markdown turned into HTML by marked, then cleaned by
// DOMPurify. Raw HTML inside an answer is shown as text, not parsed: the sanitiser is the second wall, not the
// only one (and an answer has no business carrying markup of its own). Anything that goes wrong leaves the
// answer as plain text.

import { Marked } from 'marked';
import DOMPurify from 'dompurify';

import { str } from './text.js';

function escapeHtml(s) {
  return str(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

const parser = new Marked({
  gfm: true,
  breaks: true,
  async: false,
  renderer: {
    html(token) {
      const text = escapeHtml(token.text !== undefined ? token.text : token.raw);
      return token.block ? '<p>' + text + '</p>' : text;
    },
  },
});

export const SANITIZE_OPTIONS = Object.freeze({
  USE_PROFILES: { html: true },
  FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'iframe', 'object', 'embed'],
  FORBID_ATTR: ['style'],
});

// One sanitiser per window (a page has one; a test may bring its own DOM).
const purifiers = new WeakMap();

function purifierFor(win) {
  let purify = purifiers.get(win);
  if (!purify) {
    purify = DOMPurify.isSupported && win === globalThis.window ? DOMPurify : DOMPurify(win);
    // Links open outside the page and give it no handle back.
    purify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A' && node.hasAttribute('href')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      }
    });
    purifiers.set(win, purify);
  }
  return purify;
}

// The sanitised HTML of `text` read as Markdown, for the window `win`.
export function markdownToHtml(text, win) {
  const html = parser.parse(str(text));
  return purifierFor(win).sanitize(String(html), SANITIZE_OPTIONS);
}

export function renderMarkdown(target, text) {
  target.textContent = '';
  try {
    const html = markdownToHtml(text, target.ownerDocument.defaultView);
    target.innerHTML = html;
    target.classList.add('markdown');
    target.classList.remove('plain');
    return;
  } catch (e) {
    // plain text below
  }
  target.textContent = str(text);
  target.classList.add('plain');
}
