// How a bridge process starts and ends: one per credentials folder, its
// settings from standard input only, and a clean end when its input closes.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, test } from 'node:test';

import { AuthStore } from '../lib/auth-store.mjs';
import { Backend } from '../lib/backend.mjs';
import { Bridge } from '../lib/bridge.mjs';
import { Directory, NAME_CHOSEN, STATE_FILE } from '../lib/directory.mjs';
import { loadProtocol } from '../lib/protocol.mjs';
import { ALICE, T0, text } from './support/fixtures.mjs';
import { authDirOf, bridgesPerTest, tempHome } from './support/harness.mjs';
import { RecordingServer } from './support/recording-server.mjs';

const KEY = 'anon-key-do-not-leak';
const TOKEN = 'session-token-do-not-leak';

const bridge = bridgesPerTest();

let server;
before(async () => {
  server = await new RecordingServer().start();
});
after(() => server.close());
afterEach(() => server.reset());

test('one bridge per credentials folder; closing its input ends it with its work saved', async () => {
  const home = tempHome();
  const settings = { url: server.url, key: KEY, userId: 'u1', accessToken: TOKEN };
  const first = bridge({ home, settings });
  await first.connect();

  const second = bridge({ home, settings });
  assert.deepEqual(await second.exited, { code: 2, signal: null });
  assert.deepEqual(second.events, [{ type: 'error', data: { code: 'already_running', message: 'Another WhatsApp bridge is already running with these credentials' } }]);
  assert.equal(second.ipc.filter((m) => m.event === 'socket').length, 0, 'the second never connects');

  // Work handed over just before the input closes is not lost.
  await first.op('creds', { update: { marker: 'last words' } });
  await first.receive([text(ALICE, 'Dernier message', { at: T0 })]);
  await first.finish();
  assert.ok(first.ipc.some((m) => m.event === 'ended'), 'the connection was closed');
  assert.match(fs.readFileSync(path.join(authDirOf(home), 'creds.json'), 'utf8'), /last words/);
  assert.deepEqual(server.stored('local_messages').map((m) => m.content), ['Dernier message']);
  assert.ok(!fs.existsSync(path.join(authDirOf(home), 'bridge.lock')), 'the lock is released');

  // A bridge killed outright leaves a stale lock that does not block the next one.
  const killed = bridge({ home, settings });
  await killed.report('socket');
  killed.child.kill('SIGKILL');
  await killed.exited;
  assert.ok(fs.existsSync(path.join(authDirOf(home), 'bridge.lock')));
  const next = bridge({ home, settings });
  await next.connect();
  assert.equal(next.events.filter((e) => e.type === 'error').length, 0, JSON.stringify(next.events));
});

test('settings come from standard input only; an input that closes at once ends the bridge', async () => {
  const quiet = bridge({ settings: false });
  await quiet.finish();
  assert.deepEqual(quiet.events, []);
  assert.equal(quiet.ipc.filter((m) => m.event === 'socket').length, 0, 'nothing started');

  const b = bridge({ settings: { url: server.url, key: KEY, userId: 'u1', accessToken: TOKEN } });
  await b.connect();
  await b.receive([text(ALICE, 'Bonjour', { at: T0 })]);
  await b.waitUntil(() => server.stored('local_messages').length === 1, 'uploaded');
  const args = fs.readFileSync(`/proc/${b.child.pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
  assert.equal(args.length, 2, JSON.stringify(args));
  assert.ok(args[1].endsWith('whatsapp-sync.mjs'));
  assert.ok(!b.stderr.includes(KEY) && !b.stderr.includes(TOKEN), 'secrets are never logged');

  // A first line that is not the settings: said so, and the bridge only relays.
  const wrong = bridge({ settings: false });
  wrong.sendLine(JSON.stringify({ message: 'hi', to: ALICE, type: 'send' }));
  assert.deepEqual(await wrong.event('error'), { code: 'invalid_command', message: 'Invalid command: the first line must be the settings command' });
  await wrong.connect();
  await wrong.receive([text(ALICE, 'relayed', { at: T0 })]);
  assert.equal((await wrong.event('new_message')).content, 'relayed');
});

test('a bridge stopped while it starts leaves what an earlier run saved', async () => {
  const folder = path.join(tempHome(), 'auth');
  const earlier = new Directory();
  earlier.learnName(ALICE, 'Alice Martin', NAME_CHOSEN);
  await (await new AuthStore(folder).open()).write(STATE_FILE, earlier.toJSON());

  // In this process: the input can close between any two of its steps.
  const store = new AuthStore(folder);
  const b = new Bridge({ protocol: await loadProtocol(), store, backend: new Backend(), emit: () => {}, log: () => {} });
  const starting = b.start();
  await b.stop();
  await starting;
  assert.equal(Directory.fromJSON(await store.read(STATE_FILE)).nameOf(ALICE)?.name, 'Alice Martin');
});
