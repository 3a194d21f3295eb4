// The login form of the desktop page.

import { $ } from '../shared/dom.js';
import { logIn } from '../shared/auth.js';
import { fetchWithLimit } from '../shared/http.js';
import { connect } from './link.js';
import { renderIdentity } from './settings.js';

export function showLogin() {
  $('login-overlay').hidden = false;
  $('login-error').textContent = '';
  $('login-pass').value = '';
  $('login-pass').focus();
}

export function hideLogin() {
  $('login-overlay').hidden = true;
}

export async function submitLogin(e) {
  e.preventDefault();
  const button = $('login-submit');
  const errorLine = $('login-error');
  errorLine.textContent = '';
  button.disabled = true;
  try {
    const result = await logIn(fetchWithLimit, $('login-user').value, $('login-pass').value, true);
    if (result.ok) {
      renderIdentity();
      hideLogin();
      connect();
      $('input').focus();
    } else {
      errorLine.textContent = result.error;
    }
  } finally {
    button.disabled = false;
  }
}
