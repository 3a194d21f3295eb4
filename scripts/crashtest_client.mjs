// One browser tab for scripts/crashtest.sh: connects to the service's /ws, waits until its subscription is
// answered, sends one message and then either kills the service after a given delay or measures how long the
// save the message causes takes.
//
//   node crashtest_client.mjs PORT PID MESSAGE_JSON kill DELAY_US
//   node crashtest_client.mjs PORT PID MESSAGE_JSON measure FILE [TYPE]
//   node crashtest_client.mjs PORT PID MESSAGE_JSON armed EXTRA_US FILE
//
// kill: sends MESSAGE_JSON, waits DELAY_US microseconds (the last stretch spun on the clock, so the moment is
// precise to a few microseconds), sends SIGKILL to PID and prints the delay it achieved.
// measure: sends MESSAGE_JSON and watches FILE; once a message of TYPE has arrived (when given) and FILE has been
// still for a while with no "FILE.tmp" beside it, prints the microseconds from sending to the first change of
// FILE or "FILE.tmp" (the save began) and to FILE's last change (the last save ended).
// armed: sends MESSAGE_JSON, watches for the save of FILE to begin (its "FILE.tmp" created or rewritten), waits
// EXTRA_US more microseconds and kills PID; prints the delay from sending. A save over before it was seen (FILE
// itself changed) is killed at once.
// Every wait is bounded: 30 s in all, after which it exits with status 3.
import fs from 'node:fs';
import {createRequire} from 'node:module';

// Debian 12's Node.js (18) has no WebSocket of its own: the `ws` package that web/'s lockfile installs serves on
// every version alike.
const WebSocket = createRequire(new URL('../web/package.json', import.meta.url))('ws');

const [port, pid, message, mode, arg, waitType] = process.argv.slice(2);
if (!port || !pid || !message || !['kill', 'measure', 'armed'].includes(mode) || arg === undefined ||
    (mode === 'armed' && waitType === undefined)) {
  console.error('usage: crashtest_client.mjs PORT PID MESSAGE_JSON (kill DELAY_US | measure FILE [TYPE] | armed ' +
                'EXTRA_US FILE)');
  process.exit(2);
}

const limit = setTimeout(() => {
  console.error(`crashtest_client: no result within 30 s (${mode} ${arg})`);
  process.exit(3);
}, 30000);

const nowUs = () => Number(process.hrtime.bigint() / 1000n);

function stamp(file) {
  const s = fs.statSync(file, {bigint: true, throwIfNoEntry: false});
  return s === undefined ? 'absent' : `${s.ino}:${s.size}:${s.mtimeNs}:${s.ctimeNs}`;
}

const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`);
let primed = false;
let seenType = waitType === undefined || mode !== 'measure';
ws.onerror = (e) => {
  console.error(`crashtest_client: WebSocket error: ${e.message ?? e.type}`);
  process.exit(4);
};
ws.onmessage = (ev) => {
  let type = '';
  try {
    type = JSON.parse(ev.data).type;
  } catch {
    return;
  }
  if (!primed && type === 'task_list') {
    primed = true;
    start();
  } else if (primed && type === waitType) {
    seenType = true;
  }
};
ws.onopen = () => ws.send(JSON.stringify({type: 'task_list'}));

function kill(t0) {
  process.kill(Number(pid), 'SIGKILL');
  console.log(nowUs() - t0);
  process.exit(0);
}

function start() {
  if (mode === 'armed') {
    // Spun on the file system without yielding: the save may last well under a millisecond. Bounded by the clock.
    const file = waitType;
    const tmp = `${file}.tmp`;
    const fileBefore = stamp(file);
    const tmpBefore = stamp(tmp);
    const t0 = nowUs();
    ws.send(message);
    const extra = Number(arg);
    while (nowUs() - t0 < 30000000) {
      if (stamp(file) !== fileBefore) kill(t0);
      if (stamp(tmp) !== tmpBefore) {
        const seen = nowUs();
        while (nowUs() - seen < extra) {
          // spin
        }
        kill(t0);
      }
    }
    console.error('crashtest_client: the save did not begin within 30 s');
    process.exit(3);
  }
  const t0 = nowUs();
  ws.send(message);
  if (mode === 'kill') {
    const delay = Number(arg);
    const spinFrom = Math.max(0, delay - 2000);
    const fire = () => {
      while (nowUs() - t0 < delay) {
        // spin: timers alone are only good to a millisecond
      }
      kill(t0);
    };
    if (spinFrom > 0) setTimeout(fire, spinFrom / 1000);
    else fire();
    return;
  }
  const file = arg;
  const tmp = `${file}.tmp`;
  let last = stamp(file);
  let lastTmp = stamp(tmp);
  let firstChange = null;
  let lastChange = null;
  let stillSince = nowUs();
  const poll = () => {
    const now = nowUs();
    const s = stamp(file);
    const st = stamp(tmp);
    if (st !== lastTmp) {
      lastTmp = st;
      if (firstChange === null) firstChange = now - t0;
    }
    if (s !== last) {
      last = s;
      lastChange = now - t0;
      if (firstChange === null) firstChange = lastChange;
      stillSince = now;
    }
    const quiet = now - stillSince > 300000 && !fs.existsSync(tmp);
    if (seenType && lastChange !== null && quiet) {
      console.log(`${firstChange} ${lastChange}`);
      clearTimeout(limit);
      ws.close();
      process.exit(0);
    }
    setImmediate(poll);
  };
  poll();
}
