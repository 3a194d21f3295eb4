// Identity, avatar, theme and the build label.

import { storedUser } from '../shared/auth.js';
import { $, el } from '../shared/dom.js';
import { fetchWithLimit } from '../shared/http.js';
import { storage } from '../shared/storage.js';
import { str } from '../shared/text.js';

export const AVATARS = ['🦊', '🐼', '🐱', '🐶', '🦉', '🐧', '🐯', '🐸', '🐙', '🦄', '🐳', '🌵'];

export function renderIdentity() {
  const user = storedUser();
  const avatar = storage.get('localStorage', 'pelmox_avatar');
  const btn = $('avatar-btn');
  btn.textContent = AVATARS.includes(avatar) ? avatar : str(user && user.initials) || 'OP';
  $('user-name').textContent = str(user && user.name) || '本机用户';
}

export function renderAvatarGrid() {
  const grid = $('avatar-grid');
  grid.textContent = '';
  const current = storage.get('localStorage', 'pelmox_avatar');
  const choices = [''].concat(AVATARS);
  for (const a of choices) {
    const b = el('button', 'avatar-choice', a || '无');
    b.type = 'button';
    b.setAttribute('aria-label', a ? '头像 ' + a : '不使用头像');
    b.setAttribute('aria-pressed', a === current ? 'true' : 'false');
    b.addEventListener('click', () => {
      if (a) storage.set('localStorage', 'pelmox_avatar', a);
      else storage.set('localStorage', 'pelmox_avatar', '');
      renderIdentity();
      renderAvatarGrid();
    });
    grid.appendChild(b);
  }
}

export function applyTheme() {
  let theme = storage.get('localStorage', 'pelmox-theme');
  if (theme !== 'light' && theme !== 'dark') {
    theme = window.matchMedia && window.matchMedia('(prefers-color-scheme: light)').matches ? 'light' : 'dark';
  }
  document.documentElement.dataset.theme = theme;
}

export function toggleTheme() {
  const next = document.documentElement.dataset.theme === 'light' ? 'dark' : 'light';
  storage.set('localStorage', 'pelmox-theme', next);
  applyTheme();
}

export async function loadBuild() {
  try {
    const r = await fetchWithLimit('/api/build');
    if (!r.ok) return;
    const j = await r.json();
    $('build-label').textContent = '版本:' + str(j.version) + '.' + str(j.build);
  } catch (e) {
    // the label stays empty
  }
}
