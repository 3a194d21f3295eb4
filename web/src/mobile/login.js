// Login and logout on the phone.

import { $ } from '../shared/dom.js';
import { forgetToken, logIn } from '../shared/auth.js';
import { connect, link } from './link.js';
import { closePanels } from './panels.js';
import { endInProgress } from './run.js';
import { serverFetch } from './server.js';

export function showLogin() {
  $('login').hidden = false;
  $('login-error').textContent = '';
  $('login-pass').value = '';
  $('login-pass').focus();
}

export async function submitLogin(e) {
  e.preventDefault();
  const err = $('login-error');
  err.textContent = '';
  $('login-submit').disabled = true;
  try {
    const result = await logIn(serverFetch, $('login-user').value, $('login-pass').value, false);
    if (result.ok) {
      $('login').hidden = true;
      connect();
      $('input').focus();
    } else {
      err.textContent = result.error;
    }
  } finally {
    $('login-submit').disabled = false;
  }
}

// Deletes both stored tokens and closes the connection without reconnecting.
export function logout() {
  forgetToken();
  closePanels();
  if (link.disconnect()) endInProgress();
  showLogin();
}
