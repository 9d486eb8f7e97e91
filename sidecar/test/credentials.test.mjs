// Credentials on disk: where they live, their modes, a folder that cannot be
// written, and a bridge killed with SIGKILL in the middle of saving them.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { AuthStore, authFolder, decodeJson, encodeJson, loadAuthState } from '../lib/auth-store.mjs';
import { SCRIPT, authDirOf, bridgesPerTest, tempHome } from './support/harness.mjs';

const bridge = bridgesPerTest();

test('the credentials folder follows the platform and the XDG data folder', () => {
  const cases = [
    [{ HOME: '/h' }, 'darwin', '/h/Library/Application Support/com.vantreo.keelhaven/whatsapp-auth'],
    [{ HOME: '/h', XDG_DATA_HOME: '/x' }, 'darwin', '/h/Library/Application Support/com.vantreo.keelhaven/whatsapp-auth'],
    [{ HOME: '/h' }, 'linux', '/h/.local/share/com.vantreo.keelhaven/whatsapp-auth'],
    [{ HOME: '/h', XDG_DATA_HOME: '/x/data' }, 'linux', '/x/data/com.vantreo.keelhaven/whatsapp-auth'],
    [{ HOME: '/h', XDG_DATA_HOME: 'relative' }, 'linux', '/h/.local/share/com.vantreo.keelhaven/whatsapp-auth'],
    [{ HOME: '/h', XDG_DATA_HOME: '' }, 'linux', '/h/.local/share/com.vantreo.keelhaven/whatsapp-auth'],
  ];
  for (const [env, platform, expected] of cases) {
    assert.equal(authFolder(env, platform), expected, JSON.stringify({ env, platform }));
  }
});

test('the store keeps keys in private files inside its folder and round-trips byte arrays', async () => {
  const home = tempHome();
  const folder = path.join(home, 'auth');
  fs.mkdirSync(folder, { mode: 0o755 });
  fs.writeFileSync(path.join(folder, 'creds.json.1.dead.tmp'), '{"half');
  const store = await new AuthStore(folder).open();
  assert.equal(fs.statSync(folder).mode & 0o777, 0o700, 'an existing folder is narrowed to the user');
  assert.deepEqual(fs.readdirSync(folder), [], 'leftover temporary files are removed');

  const auth = await loadAuthState(store, { initCreds: () => ({ key: Buffer.from([1, 2, 3]) }) });
  await auth.state.keys.set({ session: { '../../escape': { raw: new Uint8Array([9, 8]) }, 'a/b:c': { n: 1 } } });
  await auth.saveCreds();
  for (const name of fs.readdirSync(folder)) {
    assert.equal(fs.statSync(path.join(folder, name)).mode & 0o777, 0o600, name);
  }
  assert.deepEqual(fs.readdirSync(home).sort(), ['auth'], 'nothing written outside the folder');
  const got = await auth.state.keys.get('session', ['../../escape', 'a/b:c', 'missing']);
  assert.deepEqual(got['../../escape'].raw, Buffer.from([9, 8]));
  assert.deepEqual(got['a/b:c'], { n: 1 });
  assert.equal(got.missing, null);
  await auth.state.keys.set({ session: { 'a/b:c': null } });
  assert.equal((await auth.state.keys.get('session', ['a/b:c']))['a/b:c'], null);

  const reloaded = await loadAuthState(store, { initCreds: () => assert.fail('creds exist') });
  assert.deepEqual(reloaded.state.creds.key, Buffer.from([1, 2, 3]));
  assert.deepEqual(decodeJson(encodeJson({ b: Buffer.from('hé') })), { b: Buffer.from('hé') });

  fs.writeFileSync(path.join(folder, 'creds.json'), '{"torn');
  let corrupt = false;
  const fresh = await loadAuthState(store, { initCreds: () => ({ fresh: true }), onCorrupt: () => (corrupt = true) });
  assert.deepEqual(fresh.state.creds, { fresh: true });
  assert.ok(corrupt);
});

test('key ids that differ only in case get files of their own; files of earlier versions are renamed', async () => {
  const folder = path.join(tempHome(), 'auth');
  fs.mkdirSync(folder);
  // As an earlier version named them: upper-case letters kept as they were.
  fs.writeFileSync(path.join(folder, 'app-state-sync-key-AAAAAbc%3D.json'), encodeJson({ k: 'upper' }));
  fs.writeFileSync(path.join(folder, 'sender-key-120363@g.us%3A%3AXy.json'), encodeJson({ k: 'sender' }));
  fs.writeFileSync(path.join(folder, 'creds.json'), encodeJson({ me: 'x' }));
  fs.writeFileSync(path.join(folder, 'bridge.lock'), '');

  const store = await new AuthStore(folder, { keep: ['bridge.lock'] }).open();
  const auth = await loadAuthState(store, { initCreds: () => assert.fail('creds exist') });
  await auth.state.keys.set({ 'app-state-sync-key': { 'aaaaabc=': { k: 'lower' } } });
  const got = await auth.state.keys.get('app-state-sync-key', ['AAAAAbc=', 'aaaaabc=']);
  assert.deepEqual([got['AAAAAbc='], got['aaaaabc=']], [{ k: 'upper' }, { k: 'lower' }]);
  assert.deepEqual((await auth.state.keys.get('sender-key', ['120363@g.us::Xy']))['120363@g.us::Xy'], { k: 'sender' });

  const files = fs.readdirSync(folder);
  assert.equal(new Set(files.map((f) => f.toLowerCase())).size, files.length, `no two files differ only in case: ${files}`);
  for (const f of files) assert.match(f, /^([a-z0-9._@-]|%[0-9A-F]{2})+$/, f);
  assert.ok(files.includes('bridge.lock') && files.includes('creds.json'));
});

test("the protocol library's credentials survive the store unchanged", async () => {
  const { loadProtocol } = await import('../lib/protocol.mjs');
  const protocol = await loadProtocol();
  assert.deepEqual(protocol.codes, { loggedOut: 401, restartRequired: 515, connectionReplaced: 440, forbidden: 403, multideviceMismatch: 411 });
  const store = await new AuthStore(path.join(tempHome(), 'auth')).open();
  const first = await loadAuthState(store, protocol);
  await first.saveCreds();
  const again = await loadAuthState(store, { ...protocol, initCreds: () => assert.fail('creds exist') });
  assert.equal(encodeJson(again.state.creds), encodeJson(first.state.creds));
  assert.ok(Buffer.isBuffer(again.state.creds.noiseKey.private), 'keys come back as byte arrays');
  assert.deepEqual(again.state.creds.noiseKey.private, first.state.creds.noiseKey.private);
});

test('a bridge killed with SIGKILL while saving credentials leaves readable credentials', async (t) => {
  const home = tempHome();
  const credsFile = path.join(authDirOf(home), 'creds.json');
  const size = 1024 * 1024;
  let caughtMidWrite = 0;
  for (const delay of [0, 5, 17, 40, 90]) {
    const b = bridge({ home });
    await b.report('socket');
    b.control('credsStorm', { size });
    await b.report('storm');
    await b.waitUntil(() => fs.existsSync(credsFile), 'first saved credentials');
    await new Promise((r) => setTimeout(r, delay));
    b.child.kill('SIGKILL');
    await b.exited;
    if (fs.readdirSync(authDirOf(home)).some((n) => n.endsWith('.tmp'))) caughtMidWrite += 1;

    const creds = decodeJson(fs.readFileSync(credsFile, 'utf8'));
    assert.equal(typeof creds.generation, 'number');
    assert.equal(creds.blob.length, size);
    assert.ok(creds.blob.every((x) => x === creds.generation % 251), 'the blob belongs to its generation');
  }
  t.diagnostic(`kills that landed during a write: ${caughtMidWrite} of 5`);

  // The next run starts from the saved credentials and clears the leftovers.
  const saved = decodeJson(fs.readFileSync(credsFile, 'utf8')).generation;
  const socket = await bridge({ home }).report('socket');
  assert.equal(socket.creds.generation, saved);
  assert.equal(fs.readdirSync(authDirOf(home)).filter((n) => n.endsWith('.tmp')).length, 0);
});

// Runs the bridge with `readOnly` (a folder of its home) not writable: a
// read-only file system when these tests run as root (a read-only bind mount
// in a mount namespace of the bridge's own; root writes through any mode),
// else mode 0555. Resolves with its events and exit status.
function bridgeWithReadOnly(home, readOnly) {
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data') };
  let child;
  if (process.getuid() === 0) {
    child = spawn('unshare', ['-m', '--propagation', 'private', 'sh', '-c',
      'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"',
      'sh', readOnly, process.execPath, SCRIPT], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  } else {
    fs.chmodSync(readOnly, 0o555);
    child = spawn(process.execPath, [SCRIPT], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  }
  let out = '';
  let err = '';
  child.stdout.on('data', (c) => (out += c));
  child.stderr.on('data', (c) => (err += c));
  child.stdin.on('error', () => {});
  child.stdin.end(JSON.stringify({ type: 'settings', url: '', key: '', userId: '', accessToken: null }) + '\n');
  return new Promise((resolve) => child.on('exit', (code) => {
    fs.chmodSync(readOnly, 0o755);
    resolve({ code, stderr: err, events: out.split('\n').filter(Boolean).map((l) => JSON.parse(l)) });
  }));
}

test('a credentials folder that cannot be written is reported as such, with its path', async (t) => {
  if (process.getuid() === 0 && spawnSync('unshare', ['-m', 'true']).status !== 0) {
    t.skip('no mount namespace can be made here');
    return;
  }
  const cases = [
    { name: 'the folder exists', make: (folder) => fs.mkdirSync(folder, { recursive: true, mode: 0o700 }), readOnly: (folder) => folder },
    { name: 'the folder is missing', make: (folder) => fs.mkdirSync(path.dirname(folder), { recursive: true }), readOnly: (folder) => path.dirname(folder) },
  ];
  for (const c of cases) {
    const home = tempHome();
    const folder = authDirOf(home);
    c.make(folder);
    const run = await bridgeWithReadOnly(home, c.readOnly(folder));
    assert.notEqual(run.code, 0, c.name);
    const errors = run.events.filter((e) => e.type === 'error').map((e) => e.data);
    assert.equal(errors.length, 1, `${c.name}: ${JSON.stringify(run.events)} ${run.stderr}`);
    assert.equal(errors[0].code, 'auth');
    assert.ok(errors[0].message.includes(folder), `${c.name}: ${errors[0].message}`);
    assert.match(errors[0].message, /is not writable \((read-only file system|permission denied)\)/, c.name);
    assert.doesNotMatch(errors[0].message, /ENOENT/, c.name);
  }
});
