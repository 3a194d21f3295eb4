// The task sidebar as a drawer on narrow screens.

import { $ } from '../shared/dom.js';

export function openSidebar() {
  document.body.classList.add('sidebar-open');
  $('sidebar-scrim').hidden = false;
}

export function closeSidebar() {
  document.body.classList.remove('sidebar-open');
  $('sidebar-scrim').hidden = true;
}
