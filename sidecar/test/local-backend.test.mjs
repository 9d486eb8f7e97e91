// Uploads of the bridge checked against the project's local backend: real
// PostgreSQL with the backend schema and its row-level security behind the
// REST gateway, reached with the project's publishable key and the user's
// session token, as the web application hands them over. Then the local
// backend itself: only its owner reaches the database, it starts from a
// checkout the database's account cannot enter, and its gateway refuses
// oversized bodies and outlives the database.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { proto } from '@whiskeysockets/baileys';

import { ALICE, BOB, GROUP, T0, chunk, incoming, stored, text } from './support/fixtures.mjs';
import { authDirOf, bridgesPerTest, settingsLine, tempHome } from './support/harness.mjs';
import { localBackendMissing, runningAsRoot, startLocalBackend } from './support/local-backend.mjs';

const missing = localBackendMissing();
const bridge = bridgesPerTest();
let backend;

before(async () => {
  if (!missing) backend = await startLocalBackend();
}, { timeout: 120000 });
after(() => backend?.stop());

const settings = (accessToken) => ({ url: backend.url, key: backend.anon_key, userId: backend.user_id, accessToken });
const messagesQuery = '/rest/v1/local_messages?platform=eq.whatsapp&select=content,is_from_me,sender_id,status,content_type,media_url';
const errors = (b) => b.events.filter((e) => e.type === 'error').map((e) => e.data);

// Polls `read` until `done(value)`; answers the last value.
async function poll(read, done, what) {
  const deadline = Date.now() + 10000;
  for (;;) {
    // A kept-alive connection that the gateway closed while the database was
    // away fails once: the next try opens a new one.
    const value = await read().catch((err) => ({ failed: err.message }));
    let ok = false;
    try {
      ok = !value?.failed && done(value);
    } catch {
      ok = false;
    }
    if (ok) return value;
    assert.ok(Date.now() < deadline, `timed out waiting for ${what}: ${JSON.stringify(value)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const history = chunk([
  {
    id: ALICE, unreadCount: 1, conversationTimestamp: T0 + 100,
    messages: [
      stored(ALICE, 'ok', { id: 'A1', at: T0 }),
      stored(ALICE, 'ok', { id: 'A1', at: T0 }),
      stored(ALICE, 'ok', { id: 'A2', fromMe: true, at: T0 + 100 }),
      // Two photos of one second without caption: two messages, two rows.
      stored(ALICE, { imageMessage: { mimetype: 'image/jpeg' } }, { id: 'P1', at: T0 + 50 }),
      stored(ALICE, { imageMessage: { mimetype: 'image/jpeg' } }, { id: 'P2', at: T0 + 50 }),
      // Two documents of one second without caption: their file names make two rows.
      stored(ALICE, { documentMessage: { fileName: 'devis.pdf' } }, { id: 'D1', at: T0 + 60 }),
      stored(ALICE, { documentMessage: { fileName: 'facture.pdf' } }, { id: 'D2', at: T0 + 60 }),
      // A time PostgreSQL cannot store: skipped, the rest of the slice goes in.
      stored(ALICE, 'an 50000', { id: 'Y1', at: 1_500_000_000_000 }),
    ],
  },
  { id: GROUP, name: 'Club', unreadCount: 0, messages: [stored(GROUP, { imageMessage: {} }, { id: 'G1', participant: BOB, at: T0 + 200 })] },
]);

test('history and new messages land in the tables and merge on a second run', { skip: missing ?? false, timeout: 60000 }, async () => {
  const home = tempHome();
  for (let run = 1; run <= 2; run += 1) {
    const b = bridge({ home, settings: settings(backend.user_token) });
    await b.connect();
    await b.history(history);
    await b.event('sync');
    const statusQuery = '/rest/v1/local_sync_status?platform=eq.whatsapp&select=updated_at';
    const before = (await backend.get(statusQuery))[0].updated_at;
    await b.receive([text(ALICE, 'nouveau', { id: 'N1', at: T0 + 300 })]);
    await b.event('new_message');
    // The status record is written after the message's upload.
    await poll(() => backend.get(statusQuery), (rows) => rows[0].updated_at !== before, 'the status record after the new message');
    assert.deepEqual(errors(b), [{ code: 'backend', message: '1 message was not uploaded: the time given by WhatsApp is outside the years 0001–9999' }]);
    await b.finish();
  }
  const conversations = await backend.get('/rest/v1/local_conversations?platform=eq.whatsapp&select=contact_id,contact_phone,group_name,unread_count,last_message');
  assert.deepEqual(conversations.sort((x, y) => x.contact_id.localeCompare(y.contact_id)), [
    { contact_id: GROUP, contact_phone: GROUP, group_name: 'Club', unread_count: 0, last_message: null },
    { contact_id: ALICE, contact_phone: '+33611111111', group_name: null, unread_count: 2, last_message: 'nouveau' },
  ]);
  const messages = await backend.get(messagesQuery);
  assert.equal(messages.length, 8, `each message stored once, across both runs: ${JSON.stringify(messages)}`);
  assert.deepEqual(messages.filter((m) => m.content_type === 'file').map((m) => m.media_url).sort(), ['devis.pdf', 'facture.pdf']);
  const status = await backend.get('/rest/v1/local_sync_status?platform=eq.whatsapp&select=is_online,total_conversations,total_unread');
  assert.deepEqual(status, [{ is_online: true, total_conversations: 2, total_unread: 2 }]);
});

test('a session token that expires is replaced through a settings line and nothing is lost', { skip: missing ?? false, timeout: 60000 }, async () => {
  const b = bridge({ settings: settings(backend.userToken(3600)) });
  await b.connect();
  // A token that expires a few seconds from now, given once the bridge runs
  // (a loaded machine may take longer than that to start it).
  const shortLived = backend.userToken(4);
  b.sendLine(settingsLine(settings(shortLived)));
  const contents = () => backend.get(`${messagesQuery},timestamp`)
    .then((rows) => rows.filter((m) => m.timestamp.startsWith('2023-11-14T22:30:0')).map((m) => m.content).sort());
  await b.receive([text(BOB, 'avant', { at: T0 + 1000 })]);
  await poll(contents, (c) => c.length === 1, 'the first message');
  // Until the token has expired (its lifetime is counted in whole seconds).
  const expiresAt = JSON.parse(Buffer.from(shortLived.split('.')[1], 'base64url').toString()).exp * 1000;
  while (Date.now() <= expiresAt + 100) await new Promise((r) => setTimeout(r, 100));
  await b.receive([text(BOB, 'pendant', { at: T0 + 1001 })]);
  const expired = await b.event('error');
  assert.equal(expired.code, 'backend');
  assert.match(expired.message, /JWT expired/);

  // The refused upload waits; the new token sends it without anything new.
  b.sendLine(settingsLine(settings(backend.userToken(3600))));
  await poll(contents, (c) => c.length === 2, 'the waiting message with the new token');
  await b.receive([text(BOB, 'après', { at: T0 + 1002 })]);
  assert.deepEqual(await poll(contents, (c) => c.length === 3, 'all three messages'), ['après', 'avant', 'pendant']);
  await b.finish();
});

test('edits and deletions follow on the stored row', { skip: missing ?? false, timeout: 60000 }, async () => {
  const { Type } = proto.Message.ProtocolMessage;
  const b = bridge({ settings: settings(backend.user_token) });
  await b.connect();
  const note = text(GROUP, 'Départ 8h', { participant: BOB, at: T0 + 2000 });
  const doc = incoming(GROUP, { documentMessage: { fileName: 'plan.pdf', caption: 'Le plan' } }, { participant: BOB, at: T0 + 2001 });
  await b.receive([note, doc]);
  const rowsSince = () => backend.get(`${messagesQuery},timestamp`).then((all) => all.filter((m) => m.timestamp >= '2023-11-14T22:46'));
  await poll(rowsSince, (rows) => rows.length === 2, 'both messages stored');
  await b.receive([
    incoming(GROUP, { protocolMessage: { type: Type.MESSAGE_EDIT, key: { remoteJid: GROUP, fromMe: true, id: note.key.id, participant: BOB }, editedMessage: { conversation: 'Départ 9h' } } }, { participant: BOB, at: T0 + 2100 }),
    incoming(GROUP, { protocolMessage: { type: Type.REVOKE, key: { remoteJid: GROUP, fromMe: true, id: doc.key.id, participant: BOB } } }, { participant: BOB, at: T0 + 2101 }),
  ]);
  const rows = await poll(rowsSince, (r) => r.some((m) => m.content === 'Départ 9h') && r.some((m) => m.status === 'deleted'), 'the edit and the deletion');
  assert.deepEqual(rows.map((m) => [m.content, m.content_type, m.media_url, m.status]).sort(), [
    ['Départ 9h', 'text', null, 'delivered'],
    [null, 'file', null, 'deleted'],
  ].sort());
  assert.deepEqual(errors(b), []);
  await b.finish();
});

// Rows of this file's tests whose time lies in [from, to), in the order they were inserted.
const rowsBetween = (from, to) => backend.get(`/rest/v1/local_messages?platform=eq.whatsapp&select=row_id,external_id,content,status,reactions,edited_at,timestamp&order=row_id`)
  .then((rows) => rows.filter((m) => Date.parse(m.timestamp) >= from * 1000 && Date.parse(m.timestamp) < to * 1000));
const queuedIn = (home) => {
  const folder = path.join(authDirOf(home), 'outbox');
  return fs.readdirSync(folder).filter((n) => n.endsWith('.json'))
    .flatMap((n) => JSON.parse(fs.readFileSync(path.join(folder, n), 'utf8')).entries).filter((e) => e.kind !== 'chat');
};

for (const killed of [false, true]) {
  test(`the database away while messages and edits arrive: all land once it is back, in order, once${killed ? ' (the bridge killed meanwhile)' : ''}`, { skip: missing ?? false, timeout: 120000 }, async () => {
    const { Type } = proto.Message.ProtocolMessage;
    const at = T0 + (killed ? 6000 : 5000);
    const env = { KEELHAVEN_WA_RETRY_MAX_MS: '500' };
    const b = bridge({ settings: settings(backend.user_token), env });
    await b.connect();
    const first = text(ALICE, 'm0', { at });
    await b.receive([first]);
    await poll(() => rowsBetween(at, at + 100), (rows) => rows.length === 1, 'the first message');

    backend.killDatabase();
    let restarted = false;
    try {
      const m1 = text(ALICE, 'm1', { at: at + 1 });
      const m2 = text(ALICE, 'm2', { at: at + 2 });
      await b.receive([m1, m2]);
      await b.event('new_message', 3);
      const edit = (target, body, when) => incoming(ALICE, { protocolMessage: { type: Type.MESSAGE_EDIT, key: { remoteJid: ALICE, fromMe: true, id: target.key.id }, editedMessage: { conversation: body } } }, { at: when });
      await b.receive([edit(m1, 'm1 corrigé', at + 3)]);
      await b.waitUntil(() => queuedIn(b.home).length === 3, 'the edit queued');
      await b.receive([text(ALICE, 'm3', { at: at + 4 }), edit(first, 'm0 corrigé', at + 5)]);
      await b.waitUntil(() => queuedIn(b.home).length === 5, 'every write queued on disk');
      const trouble = await b.event('error', 1, (e) => e.code === 'backend');
      assert.match(trouble.message, /^Supabase error: .*Database client error/);

      let next = b;
      if (killed) {
        await b.stop(); // SIGKILL with the writes queued
        next = bridge({ home: b.home, settings: settings(backend.user_token), env });
      }
      backend.restartDatabase();
      restarted = true;
      const rows = await poll(() => rowsBetween(at, at + 100), (r) => r.length === 4 && r.some((m) => m.content === 'm1 corrigé') && r.some((m) => m.content === 'm0 corrigé'), 'every write');
      assert.deepEqual(rows.map((m) => [m.content, m.edited_at !== null]), [['m0 corrigé', true], ['m1 corrigé', true], ['m2', false], ['m3', false]]);
      await next.waitUntil(() => queuedIn(b.home).length === 0, 'the outbox emptied');
      // Only reports of the database being away (or starting up).
      assert.equal(errors(next).filter((e) => !/Database client error|HTTP error|57P03/.test(e.message)).length, 0, JSON.stringify(errors(next)));
      await next.finish();
    } finally {
      if (!restarted) backend.restartDatabase();
    }
  });
}

test('a reaction and its removal change the stored row; a reply names its message', { skip: missing ?? false, timeout: 60000 }, async () => {
  const at = T0 + 7000;
  const b = bridge({ settings: settings(backend.user_token) });
  await b.connect();
  const question = text(BOB, 'On y va ?', { at });
  const reply = incoming(BOB, { extendedTextMessage: { text: 'Oui !', contextInfo: { stanzaId: question.key.id, participant: BOB } } }, { fromMe: true, at: at + 1 });
  await b.receive([question, reply]);
  await poll(() => rowsBetween(at, at + 100), (rows) => rows.length === 2, 'both messages');
  const react = (emoji, when) => incoming(BOB, { reactionMessage: { key: { remoteJid: BOB, fromMe: false, id: question.key.id }, text: emoji, senderTimestampMs: when * 1000 } }, { fromMe: true, at: when });
  await b.receive([react('🎉', at + 10)]);
  let rows = await poll(() => rowsBetween(at, at + 100), (r) => r[0].reactions.length === 1, 'the reaction');
  assert.deepEqual(rows[0].reactions, [{ type: 'emoji', emoji: '🎉', sender: null, is_from_me: true, timestamp: new Date((at + 10) * 1000).toISOString().replace('.000Z', '+00:00') }]);
  assert.equal(rows[1].content, 'Oui !');
  const replyTo = await backend.get(`/rest/v1/local_messages?select=reply_to&external_id=eq.${encodeURIComponent(rows[1].external_id)}`);
  assert.deepEqual(replyTo, [{ reply_to: rows[0].external_id }]);
  await b.receive([react('', at + 11)]);
  rows = await poll(() => rowsBetween(at, at + 100), (r) => r[0].reactions.length === 0, 'the reaction taken back');
  assert.equal(rows.length, 2, 'reactions are no rows');
  assert.deepEqual(errors(b), []);
  await b.finish();
});

// ---- the local backend itself ---------------------------------------------------

const checkout = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const asRootOnly = missing ?? (runningAsRoot ? false : 'needs root (runuser, and the postgres account)');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(check, what, ms = 30000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    assert.ok(Date.now() < deadline, `timed out waiting for ${what}`);
    await sleep(50);
  }
}
const mode = (file) => fs.statSync(file).mode & 0o777;

test('another account cannot reach the database; its owner can, through the socket only', { skip: asRootOnly, timeout: 60000 }, async () => {
  // The attack as it was run: another local account asks for the superuser.
  for (const user of ['postgres', 'authenticator']) {
    const intruder = spawnSync('runuser', ['-u', 'nobody', '--', 'psql', '-X', '-h', backend.socket, '-p', '5432',
      '-U', user, '-d', 'keelhaven', '-c', 'select 1'], { encoding: 'utf8' });
    assert.notEqual(intruder.status, 0, `nobody connected as ${user}: ${intruder.stdout}`);
    assert.match(intruder.stderr, /Permission denied/);
  }
  assert.equal(mode(backend.socket), 0o700);
  assert.equal(mode(backend.pgdata), 0o700);
  assert.equal(mode(path.dirname(backend.socket)), 0o700);

  const settings = backend.psql(`select current_user, current_setting('listen_addresses'),
    current_setting('unix_socket_permissions'),
    (select string_agg(distinct type || ' ' || auth_method, ',') from pg_hba_file_rules)`);
  assert.equal(settings.status, 0, settings.stderr);
  assert.equal(settings.stdout.trim(), 'postgres||0700|local peer', 'no TCP, a private socket, peer login only');
  const logins = backend.psql('select string_agg(map_name || \' \' || sys_name || \' \' || pg_username, \',\' order by line_number) from pg_ident_file_mappings');
  assert.equal(logins.stdout.trim(), 'owner root postgres,owner root authenticator,owner postgres postgres');
});

test('starts from a checkout the postgres account cannot enter, and keeps its data for that checkout', { skip: asRootOnly, timeout: 180000 }, async () => {
  const first = fs.mkdtempSync(path.join(os.tmpdir(), 'keelhaven-checkout-'));
  const moved = `${first}-moved`;
  let cluster = null;
  const postgresUid = Number(spawnSync('id', ['-u', 'postgres'], { encoding: 'utf8' }).stdout);
  try {
    fs.mkdirSync(path.join(first, 'scripts', 'local_backend'), { recursive: true });
    for (const file of ['start.sh', 'gateway.mjs', 'auth_stand_in.sql', 'package.json']) {
      fs.copyFileSync(path.join(checkout, 'scripts', 'local_backend', file), path.join(first, 'scripts', 'local_backend', file));
    }
    fs.chmodSync(path.join(first, 'scripts', 'local_backend', 'start.sh'), 0o755);
    fs.symlinkSync(path.join(checkout, 'scripts', 'local_backend', 'node_modules'), path.join(first, 'scripts', 'local_backend', 'node_modules'));
    fs.mkdirSync(path.join(first, 'backend'));
    fs.copyFileSync(path.join(checkout, 'backend', 'schema.sql'), path.join(first, 'backend', 'schema.sql'));
    assert.equal(mode(first), 0o700);
    assert.notEqual(spawnSync('runuser', ['-u', 'postgres', '--', 'test', '-x', first]).status, 0,
      'the postgres account must not be able to enter the checkout');

    const user = crypto.randomUUID();
    const start = (at) => startLocalBackend({
      script: path.join(at, 'scripts', 'local_backend', 'start.sh'),
      args: ['--data', path.join(at, 'build', 'local-backend'), '--user', user],
    });
    const one = await start(first);
    const stored = await one.request('POST', '/rest/v1/local_sync_status', { user_id: user, platform: 'imessage', total_conversations: 7 });
    assert.equal(stored.status, 201, await stored.text());
    assert.deepEqual(await one.stop(), { code: 0, signal: null });

    // The data folder remembers its cluster: a 0700 folder of the postgres
    // account, outside the checkout.
    cluster = path.dirname(fs.realpathSync(path.join(first, 'build', 'local-backend', 'pgdata')));
    assert.ok(!cluster.startsWith(first + path.sep), cluster);
    assert.equal(fs.statSync(cluster).uid, postgresUid);
    assert.equal(mode(cluster), 0o700);
    assert.equal(mode(path.join(first, 'build', 'local-backend')), 0o700);

    // The checkout is moved; meanwhile another one, whose cluster is left
    // beside this one, was removed.
    fs.renameSync(first, moved);
    const orphan = path.join(path.dirname(cluster), `orphan-${process.pid}`);
    for (const dir of [orphan, path.join(orphan, 'pgdata')]) spawnSync('runuser', ['-u', 'postgres', '--', 'mkdir', '-m', '700', dir]);
    spawnSync('runuser', ['-u', 'postgres', '--', 'sh', '-c', 'echo "$1" >"$2"', 'sh', path.join(first, 'gone'), path.join(orphan, 'owner')]);
    assert.ok(fs.existsSync(path.join(orphan, 'owner')));

    const two = await start(moved);
    assert.deepEqual(await two.get('/rest/v1/local_sync_status?select=total_conversations'), [{ total_conversations: 7 }]);
    assert.equal(path.dirname(two.socket), cluster, 'the moved checkout keeps its cluster');
    assert.equal(fs.existsSync(orphan), false, 'the cluster of a removed checkout is removed');
    assert.deepEqual(await two.stop(), { code: 0, signal: null });
    assert.equal(fs.existsSync(path.join(cluster, 'pgdata', 'postmaster.pid')), false, 'the server was stopped');
  } finally {
    for (const dir of [first, moved, cluster]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
  }
});

// POSTs `size` bytes to the gateway: with Content-Length, or chunked, or
// announced and waiting for "100 Continue". Resolves with the answer.
function postLarge(url, key, size, how) {
  return new Promise((resolve, reject) => {
    const headers = { apikey: key, 'Content-Type': 'application/json' };
    if (how !== 'chunked') headers['Content-Length'] = size;
    if (how === 'continue') headers.Expect = '100-continue';
    const request = http.request(`${url}/rest/v1/local_messages`, { method: 'POST', headers });
    let sentBytes = 0;
    request.on('error', reject);
    request.on('response', (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (c) => (body += c));
      response.on('end', () => {
        resolve({ status: response.statusCode, body, sentBytes });
        request.destroy();
      });
    });
    const piece = Buffer.alloc(1024 * 1024, 0x20);
    const send = async () => {
      while (sentBytes < size) {
        const part = piece.subarray(0, Math.min(piece.length, size - sentBytes));
        sentBytes += part.length;
        if (!request.write(part)) await new Promise((r) => request.once('drain', r));
      }
      request.end();
    };
    if (how === 'continue') {
      request.on('continue', () => send().catch(reject));
      request.flushHeaders();
    } else {
      send().catch(reject);
    }
  });
}

test('the gateway answers 413 to a body over 16 MiB, however it is sent', { skip: missing ?? false, timeout: 60000 }, async () => {
  const size = 17 * 1024 * 1024;
  for (const how of ['length', 'chunked', 'continue']) {
    const answer = await postLarge(backend.url, backend.anon_key, size, how);
    assert.equal(answer.status, 413, `${how}: ${answer.body}`);
    const body = JSON.parse(answer.body);
    assert.deepEqual(Object.keys(body).sort(), ['code', 'details', 'hint', 'message'], how);
    assert.match(body.message, /too large/, how);
    if (how === 'continue') assert.equal(answer.sentBytes, 0, 'no body is asked for');
  }
  assert.deepEqual(await backend.get('/rest/v1/local_sync_status?select=platform&limit=0'), []);
});

test('the gateway answers 503 while the database is away, then serves again', { skip: missing ?? false, timeout: 120000 }, async () => {
  // A request in flight when the server dies: its client is out of the
  // pool, held by a lock the superuser takes.
  const holder = spawn('psql', ['-X', '-q', '-h', backend.socket, '-p', '5432', '-U', 'postgres', '-d', 'keelhaven', '-c',
    'begin; lock table local_sync_status in access exclusive mode; select pg_sleep(120);'], { stdio: 'ignore' });
  const holderGone = new Promise((r) => holder.on('exit', r));
  const count = (sql) => Number(backend.psql(sql).stdout.trim() || 0);
  await until(() => count(`select count(*) from pg_locks l join pg_class c on c.oid = l.relation
    where c.relname = 'local_sync_status' and l.mode = 'AccessExclusiveLock' and l.granted`) === 1, 'the lock');
  const inFlight = backend.request('GET', '/rest/v1/local_sync_status?select=platform');
  await until(() => count(`select count(*) from pg_stat_activity
    where usename = 'authenticator' and wait_event_type = 'Lock'`) >= 1, 'the request waiting on the lock');

  backend.killDatabase();
  await holderGone;
  const cut = await inFlight;
  assert.equal(cut.status, 503, await cut.clone().text());
  assert.match((await cut.json()).message, /Database client error/);
  const away = await backend.request('GET', '/rest/v1/local_sync_status?select=platform');
  assert.equal(away.status, 503, await away.text());
  assert.ok(backend.running, 'the gateway is still running');

  backend.restartDatabase();
  const back = await until(async () => {
    // A kept-alive connection that the gateway closed meanwhile fails once:
    // the next request opens a new one.
    const answer = await backend.request('GET', '/rest/v1/local_sync_status?select=platform').catch(() => null);
    if (answer === null || answer.status === 503) return null;
    return answer;
  }, 'answers once the database is back');
  assert.equal(back.status, 200, await back.clone().text());
  assert.ok(Array.isArray(await back.json()));
  assert.ok(backend.running, 'the gateway is still running');
});
