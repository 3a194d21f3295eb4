// The one WebSocket of a page and its life: opening, messages, reconnecting, and what a refused socket means.
//
// A socket that was open and closes (service restart, network) is opened again after RECONNECT_MS. A socket that
// never opened was refused or could not reach the service: when the service asks for a password the token was
// missing or rejected, so it is forgotten and the page asks for a login (a reconnect would only be refused again);
// otherwise the service is probably restarting and is tried again later.

import { parseMessage } from './protocol.js';

export const RECONNECT_MS = 3000;

export class Connection {
  // options:
  //   url()              the address to open, token included
  //   onState(state)     'connecting', 'online' or 'offline'
  //   onOpen()           the socket is open (send the first requests here)
  //   onMessage(m)       one parsed message
  //   onClose(wasOpen)   the socket closed by itself (not by disconnect()), before any reconnect is planned
  //   authRequired()     resolves to true, false or null (unknown): whether the service asks for a password
  //   forgetToken()      drops the stored token
  //   onLoginNeeded()    shows the login form
  //   WebSocket, clock   the window's by default (tests pass their own)
  constructor(options) {
    this.o = options;
    this.WebSocket = options.WebSocket || globalThis.WebSocket;
    const c = options.clock || globalThis;
    this.setTimeout = c.setTimeout.bind(c);
    this.clearTimeout = c.clearTimeout.bind(c);
    this.ws = null;
    this.opened = false;
    this.timer = 0;
    this.stopped = false; // disconnect(): no reconnect until connect() is called again
  }

  get isOpen() {
    return !!this.ws && this.ws.readyState === this.WebSocket.OPEN;
  }

  // Sends only while the socket is open; false when the message could not go out.
  send(obj) {
    if (!this.isOpen) return false;
    this.ws.send(JSON.stringify(obj));
    return true;
  }

  scheduleReconnect() {
    this.clearTimeout(this.timer);
    this.timer = this.setTimeout(() => this.connect(), RECONNECT_MS);
  }

  connect() {
    this.clearTimeout(this.timer);
    this.stopped = false;
    if (this.ws) return;
    let ws;
    try {
      ws = new this.WebSocket(this.o.url());
    } catch (e) {
      this.scheduleReconnect();
      return;
    }
    this.ws = ws;
    this.opened = false;
    this.state('connecting');
    ws.addEventListener('open', () => {
      if (this.ws !== ws) return;
      this.opened = true;
      this.state('online');
      if (this.o.onOpen) this.o.onOpen();
    });
    ws.addEventListener('message', (e) => {
      if (this.ws !== ws) return;
      const m = parseMessage(e.data);
      if (m) this.o.onMessage(m);
    });
    ws.addEventListener('close', () => {
      if (this.ws !== ws) return;
      const wasOpen = this.opened;
      this.ws = null;
      this.opened = false;
      this.state('offline');
      if (this.o.onClose) this.o.onClose(wasOpen);
      if (this.stopped) return;
      if (wasOpen) this.scheduleReconnect();
      else this.afterRefusedOpen();
    });
  }

  async afterRefusedOpen() {
    const required = this.o.authRequired ? await this.o.authRequired() : null;
    if (this.stopped || this.ws) return; // the page logged out or connected again meanwhile
    if (required === true) {
      if (this.o.forgetToken) this.o.forgetToken();
      if (this.o.onLoginNeeded) this.o.onLoginNeeded();
    } else {
      this.scheduleReconnect();
    }
  }

  // Closes the socket on the page's own account (logout, another server address): no reconnect, no refusal
  // handling, and events of the old socket are ignored. Returns whether there was a socket.
  disconnect() {
    this.stopped = true;
    this.clearTimeout(this.timer);
    const ws = this.ws;
    if (!ws) return false;
    this.ws = null;
    this.opened = false;
    this.state('offline');
    ws.close();
    return true;
  }

  state(s) {
    if (this.o.onState) this.o.onState(s);
  }
}
