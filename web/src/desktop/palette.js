// The skill palette: typing "/" first in the input lists the skills of /api/skills.

import { $, el } from '../shared/dom.js';
import { fetchWithLimit } from '../shared/http.js';
import { isBlank, str } from '../shared/text.js';
import { autoSize } from './composer.js';
import { S } from './state.js';

export const palette = { items: [], index: 0 };

export function paletteOpen() {
  return !$('skill-palette').hidden;
}

export function closePalette() {
  $('skill-palette').hidden = true;
  $('input').setAttribute('aria-expanded', 'false');
  $('input').removeAttribute('aria-activedescendant');
}

export function updatePalette() {
  const text = $('input').value;
  const m = /^\/(\S*)$/.exec(text);
  if (!m || !S.skills.length) {
    closePalette();
    return;
  }
  const typed = m[1].toLowerCase();
  palette.items = S.skills.filter((s) => s.name.toLowerCase().startsWith(typed));
  if (!palette.items.length) {
    closePalette();
    return;
  }
  palette.index = Math.min(palette.index, palette.items.length - 1);
  const list = $('skill-palette');
  list.textContent = '';
  palette.items.forEach((s, i) => {
    const li = el('li', 'skill' + (i === palette.index ? ' selected' : ''));
    li.id = 'skill-opt-' + i;
    li.setAttribute('role', 'option');
    li.setAttribute('aria-selected', i === palette.index ? 'true' : 'false');
    li.append(el('span', 'skill-name', '/' + s.name), el('span', 'skill-desc', s.description));
    li.addEventListener('mousedown', (e) => {
      e.preventDefault();
      chooseSkill(i);
    });
    list.appendChild(li);
  });
  list.hidden = false;
  $('input').setAttribute('aria-expanded', 'true');
  $('input').setAttribute('aria-activedescendant', 'skill-opt-' + palette.index);
}

export function chooseSkill(i) {
  const s = palette.items[i];
  if (!s) return;
  const input = $('input');
  input.value = '/' + s.name + ' ';
  closePalette();
  input.focus();
  input.setSelectionRange(input.value.length, input.value.length);
  autoSize();
}

export function movePalette(delta) {
  const n = palette.items.length;
  if (!n) return;
  palette.index = (palette.index + delta + n) % n;
  updatePalette();
}

export async function loadSkills() {
  try {
    const r = await fetchWithLimit('/api/skills');
    if (!r.ok) return;
    const j = await r.json();
    const list = j && Array.isArray(j.skills) ? j.skills : [];
    S.skills = list
      .filter((s) => s && typeof s === 'object' && !isBlank(s.name))
      .map((s) => ({ name: str(s.name), description: str(s.description) }));
  } catch (e) {
    // no palette without skills
  }
}
