// Runs the real bridge script as a child process with the library-made
// stand-in socket and a private HOME, writes its settings line, and collects
// what it writes.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterEach } from 'node:test';
import { fileURLToPath } from 'node:url';

import { authFolder } from '../../lib/auth-store.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SCRIPT = path.resolve(here, '..', '..', 'whatsapp-sync.mjs');
export const LIBRARY_SOCKET = path.join(here, 'library-socket.mjs');
export const WAIT_MS = 10000;

// Temporary homes of this test file, removed when it ends.
const homes = [];
process.on('exit', () => {
  for (const home of homes) fs.rmSync(home, { recursive: true, force: true });
});

export function tempHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'keelhaven-wa-'));
  homes.push(home);
  return home;
}

export function authDirOf(home) {
  return authFolder({ HOME: home, XDG_DATA_HOME: path.join(home, 'data') });
}

export function settingsLine({ url = '', key = '', userId = '', accessToken = null } = {}) {
  return JSON.stringify({ type: 'settings', url, key, userId, accessToken });
}

export class BridgeProcess {
  // settings: {url, key, userId, accessToken}, written as the first line;
  // false writes nothing.
  constructor({ settings = {}, home = tempHome(), env = {} } = {}) {
    this.home = home;
    this.seq = 0;
    this.events = []; // parsed stdout lines
    this.badLines = []; // stdout lines that are not {type, data} objects
    this.ipc = []; // reports of the stand-in socket
    this.stderr = '';
    this.waiters = new Set();
    this.child = spawn(process.execPath, [SCRIPT], {
      stdio: ['pipe', 'pipe', 'pipe', 'ipc'],
      env: {
        ...process.env,
        HOME: home,
        XDG_DATA_HOME: path.join(home, 'data'),
        KEELHAVEN_WA_PROTOCOL_MODULE: LIBRARY_SOCKET,
        KEELHAVEN_WA_LOG_LEVEL: 'info',
        ...env,
      },
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    this.child.stdin.on('error', () => {});
    if (settings !== false) this.sendLine(settingsLine(settings));
    let pending = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        this.takeLine(line);
      }
      this.wake();
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
      this.wake();
    });
    this.child.on('message', (msg) => {
      this.ipc.push(msg);
      this.wake();
    });
  }

  takeLine(line) {
    try {
      const value = JSON.parse(line);
      if (value && typeof value === 'object' && !Array.isArray(value) && typeof value.type === 'string' && 'data' in value) {
        this.events.push(value);
        return;
      }
    } catch {
      // counted below
    }
    this.badLines.push(line);
  }

  wake() {
    for (const w of [...this.waiters]) w();
  }

  // Waits until check() returns a value other than undefined/false.
  waitUntil(check, what = 'condition') {
    return new Promise((resolve, reject) => {
      const attempt = () => {
        const value = check();
        if (value !== undefined && value !== false) {
          this.waiters.delete(attempt);
          clearTimeout(timer);
          clearInterval(poll);
          resolve(value);
        }
      };
      // Files change without a word from the child: look again now and then.
      const poll = setInterval(attempt, 50);
      const timer = setTimeout(() => {
        clearInterval(poll);
        this.waiters.delete(attempt);
        reject(new Error(`timed out waiting for ${what}; events: ${JSON.stringify(this.events)}; stderr: ${this.stderr.slice(-2000)}`));
      }, WAIT_MS);
      this.waiters.add(attempt);
      attempt();
    });
  }

  // The n-th (from 1) event of a type, after waiting for it.
  event(type, n = 1, filter = () => true) {
    return this.waitUntil(() => this.events.filter((e) => e.type === type && filter(e.data))[n - 1]?.data, `${type} #${n}`);
  }

  report(name, n = 1) {
    return this.waitUntil(() => this.ipc.filter((m) => m.event === name)[n - 1], `report ${name} #${n}`);
  }

  control(op, fields = {}) {
    this.seq += 1;
    this.child.send({ op, seq: this.seq, ...fields });
    return this.seq;
  }

  // Runs an op of the stand-in socket and waits until the library has
  // processed it (its buffered events reach the bridge a moment later).
  async op(op, fields = {}) {
    const seq = this.control(op, fields);
    const answer = await this.waitUntil(() => this.ipc.find((m) => m.seq === seq), `op ${op}`);
    if (answer.event !== 'done') throw new Error(`op ${op} failed: ${answer.message}`);
  }

  libraryEvent(name, payload) {
    return this.op('emit', { name, payload });
  }

  receive(messages, type = 'notify') {
    return this.op('receive', { messages, type });
  }

  history(sync) {
    return this.op('history', { sync });
  }

  closeInput() {
    this.child.stdin.end();
  }

  // Ends the bridge the way the application does, by closing its standard
  // input, and expects a clean exit.
  async finish() {
    this.closeInput();
    assert.deepEqual(await this.exited, { code: 0, signal: null });
  }

  sendLine(line) {
    this.child.stdin.write(line + '\n');
  }

  async connect() {
    await this.report('socket');
    await this.op('open');
    await this.event('status', 1, (d) => d.status === 'connected');
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    await this.exited;
  }
}

// Starts bridges for the tests of one file: `start(options)` makes a
// BridgeProcess that is stopped after its test, and every line it wrote on
// stdout must have been an event line. Call it at the top of the file, before
// hooks that must run after the bridges are gone.
export function bridgesPerTest() {
  const running = [];
  afterEach(async () => {
    for (const b of running.splice(0)) {
      await b.stop();
      assert.deepEqual(b.badLines, [], 'every stdout line is an object with type and data');
    }
  });
  return function start(options) {
    const b = new BridgeProcess(options);
    running.push(b);
    return b;
  };
}
