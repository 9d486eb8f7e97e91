// The bridge script run as a real child process against the library-made
// stand-in socket and a PostgREST-like server on loopback.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { ALICE, BOB, GROUP, T0, chunk, incoming, stored, text } from './support/fixtures.mjs';
import { authDirOf, bridgesPerTest, settingsLine } from './support/harness.mjs';
import { RecordingServer } from './support/recording-server.mjs';

const USER = 'user 1&x';
const KEY = 'anon-key';
const TOKEN = 'session-token';

const CONVERSATION_MEMBERS = [
  'contact_id', 'contact_name', 'contact_phone', 'group_name', 'group_participants', 'is_group',
  'last_message', 'last_message_at', 'platform', 'unread_count', 'updated_at', 'user_id',
];
const MESSAGE_MEMBERS = [
  'attachments', 'content', 'content_type', 'conversation_id', 'edited_at', 'external_id', 'is_from_me', 'media_url',
  'platform', 'reactions', 'reply_to', 'sender_id', 'sender_name', 'status', 'timestamp', 'user_id',
];
const STATUS_MEMBERS = ['is_online', 'last_sync_at', 'platform', 'total_conversations', 'total_unread', 'updated_at', 'user_id'];
const TIME = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?\+00:00$/;

const HISTORY = chunk([
  {
    id: ALICE, unreadCount: 2, conversationTimestamp: T0 + 100,
    messages: [
      stored(ALICE, 'Ça va ?', { fromMe: true, at: T0 + 100, status: 4 }),
      stored(ALICE, 'Salut !', { at: T0, status: 3 }),
      stored(ALICE, { protocolMessage: { type: 3 } }, { at: T0 + 50 }),
    ],
  },
  {
    id: GROUP, name: 'Climbing club', unreadCount: 0, conversationTimestamp: T0 + 200,
    messages: [stored(GROUP, { documentMessage: { fileName: 'topo.pdf', caption: 'Le topo' } }, { participant: BOB, at: T0 + 200 })],
  },
  { id: 'status@broadcast', unreadCount: 5 },
], { pushnames: [] });

const bridge = bridgesPerTest();

describe('bridge with a backend', () => {
  let server;
  before(async () => {
    server = await new RecordingServer().start();
  });
  after(() => server.close());
  afterEach(() => server.reset());

  test('links with a QR code, uploads the history in the backend forms and reports sync', async () => {
    const b = bridge({ settings: { url: server.url, key: KEY, userId: USER, accessToken: TOKEN } });
    assert.deepEqual(await b.event('status'), { status: 'connecting' });
    await b.report('socket');
    await b.libraryEvent('connection.update', { qr: '2@abc,def,ghi' });
    assert.deepEqual(await b.event('qr'), { qr: '2@abc,def,ghi' });
    await b.op('open');
    assert.deepEqual(await b.event('status', 2), {
      status: 'connected',
      user: { id: '33600000000:7@s.whatsapp.net', name: 'Test User' },
    });
    await b.history(HISTORY);
    assert.deepEqual(await b.event('sync'), { conversations: 2, messages: 3, contacts: 1 });
    assert.equal(b.events.filter((e) => e.type === 'new_message').length, 0, 'history is not relayed message by message');

    for (const r of server.requests) {
      assert.equal(r.headers.apikey, KEY, 'the project key in apikey');
      assert.equal(r.headers.authorization, `Bearer ${TOKEN}`, 'the session token as the bearer');
      assert.equal(r.headers['content-type'], 'application/json');
    }
    // Ids come with the upsert itself: no lookup of every stored conversation.
    assert.deepEqual(server.requests.filter((r) => r.method === 'GET'), []);
    for (const r of server.posts('/rest/v1/local_conversations')) {
      assert.equal(r.url, '/rest/v1/local_conversations?select=id,contact_id');
      assert.match(r.headers.prefer, /return=representation/);
    }

    const conversations = server.rows('/rest/v1/local_conversations');
    assert.equal(conversations.length, 2);
    for (const row of conversations) {
      assert.deepEqual(Object.keys(row), CONVERSATION_MEMBERS);
      assert.match(row.updated_at, TIME);
    }
    assert.deepEqual({ ...server.conversation(ALICE), updated_at: null, id: null }, {
      contact_id: ALICE,
      contact_name: '+33611111111',
      contact_phone: '+33611111111',
      group_name: null,
      group_participants: [],
      is_group: false,
      last_message: 'Ça va ?',
      last_message_at: '2023-11-14T22:15:00+00:00',
      platform: 'whatsapp',
      unread_count: 2,
      updated_at: null,
      user_id: USER,
      id: null,
    });
    const group = server.conversation(GROUP);
    assert.deepEqual([group.group_name, group.contact_name, group.contact_phone, group.is_group], ['Climbing club', 'Climbing club', GROUP, true]);

    const messages = server.rows('/rest/v1/local_messages');
    for (const row of messages) assert.deepEqual(Object.keys(row), MESSAGE_MEMBERS);
    const byContent = Object.fromEntries(messages.map((m) => [m.content, m]));
    const salutId = HISTORY.conversations[0].messages[1].message.key.id;
    assert.deepEqual(byContent['Salut !'], {
      attachments: [], content: 'Salut !', content_type: 'text', conversation_id: server.conversation(ALICE).id, edited_at: null,
      external_id: `${ALICE}|0|${salutId}`, is_from_me: false, media_url: null, platform: 'whatsapp', reactions: [], reply_to: null,
      sender_id: ALICE, sender_name: ALICE, status: 'delivered', timestamp: '2023-11-14T22:13:20+00:00', user_id: USER,
    });
    assert.deepEqual(byContent['Le topo'].attachments, [{ path: null, mime: null, name: 'topo.pdf', size: null, is_sticker: false, is_audio: false }]);
    assert.deepEqual([byContent['Ça va ?'].sender_name, byContent['Ça va ?'].sender_id, byContent['Ça va ?'].status], ['Moi', null, 'read']);
    assert.deepEqual(
      [byContent['Le topo'].conversation_id, byContent['Le topo'].content_type, byContent['Le topo'].media_url, byContent['Le topo'].sender_id],
      [group.id, 'file', 'topo.pdf', BOB],
    );

    const statuses = server.rows('/rest/v1/local_sync_status');
    for (const row of statuses) assert.deepEqual(Object.keys(row), STATUS_MEMBERS);
    const last = server.stored('local_sync_status')[0];
    assert.deepEqual([last.is_online, last.total_conversations, last.total_unread, last.user_id], [true, 2, 2, USER]);
    assert.ok(!b.stderr.includes(KEY) && !b.stderr.includes(TOKEN), 'no secret is logged');
  });

  test('relays new messages in both directions and uploads them; without a token the key is the bearer', async () => {
    const b = bridge({ settings: { url: server.url, key: KEY, userId: 'user-2' } });
    await b.connect();
    const photo = incoming(BOB, { ephemeralMessage: { message: { imageMessage: { caption: 'Regarde' } } } }, { at: T0 + 1000, pushName: 'Bob' });
    await b.receive([photo, incoming(BOB, { reactionMessage: { key: { remoteJid: BOB, id: 'x' }, text: '👍' } }, { at: T0 + 1001 })]);
    assert.deepEqual(await b.event('new_message'), {
      id: photo.key.id, chat_id: BOB, chat_name: 'Bob', is_group: false, from_me: false, sender_id: BOB, sender_name: 'Bob',
      content: 'Regarde', content_type: 'image', media_name: null, timestamp: '2023-11-14T22:30:00+00:00', is_read: false,
    });
    b.sendLine(JSON.stringify({ message: 'Bien reçu\n"merci"', to: '+44 7700 900123', type: 'send' }));
    const sent = await b.report('sent');
    assert.deepEqual({ jid: sent.jid, content: sent.content }, { jid: BOB, content: { text: 'Bien reçu\n"merci"' } });
    const outgoing = await b.event('new_message', 2);
    assert.deepEqual([outgoing.from_me, outgoing.chat_id, outgoing.content], [true, BOB, 'Bien reçu\n"merci"']);
    assert.equal(b.events.filter((e) => e.type === 'new_message').length, 2, 'the reaction is not a message');

    await b.waitUntil(() => server.stored('local_messages').length === 2, 'two message rows');
    assert.deepEqual(server.stored('local_messages').map((r) => [r.is_from_me, r.sender_name, r.status, r.content_type]), [
      [false, 'Bob', 'delivered', 'image'],
      [true, 'Moi', 'sent', 'text'],
    ]);
    assert.equal(server.conversation(BOB).contact_name, 'Bob');
    for (const r of server.requests) assert.equal(r.headers.authorization, `Bearer ${KEY}`);
  });

  test('a new settings line replaces an expired token; what failed is uploaded with the new one', async () => {
    server.apikeys = new Set([KEY]);
    server.tokens = new Set(['token-1']);
    const b = bridge({ settings: { url: server.url, key: KEY, userId: 'u', accessToken: 'token-1' } });
    await b.connect();
    await b.receive([text(ALICE, 'avant', { at: T0 })]);
    await b.waitUntil(() => server.stored('local_messages').length === 1, 'first upload');

    server.tokens = new Set(['token-2']); // the first token expired
    await b.receive([text(ALICE, 'expiré', { at: T0 + 1 })]);
    // The status record of the first message may be written after the token expired, or before.
    const refused = await b.event('error', 1, (e) => !e.message.startsWith('Supabase sync status error: '));
    assert.match(refused.message, /^Supabase error: .*JWT expired/);

    b.sendLine(settingsLine({ url: server.url, key: KEY, userId: 'u', accessToken: 'token-2' }));
    await b.receive([text(ALICE, 'après', { at: T0 + 2 })]);
    await b.waitUntil(() => server.stored('local_messages').length === 3, 'uploads with the new token');
    assert.deepEqual(server.stored('local_messages').map((m) => m.content).sort(), ['après', 'avant', 'expiré']);
    assert.equal(server.requests.at(-1).headers.authorization, 'Bearer token-2');
  });

  test('each message is its own row; a time PostgreSQL cannot store is skipped and counted', async () => {
    const b = bridge({ settings: { url: server.url, key: KEY, userId: 'u' } });
    await b.connect();
    await b.history(chunk([
      {
        id: ALICE, unreadCount: 0, conversationTimestamp: T0 + 9,
        messages: [
          // Two photos of one second without caption: two messages, two rows.
          stored(ALICE, { imageMessage: { mimetype: 'image/jpeg' } }, { at: T0 + 5, status: 4 }),
          stored(ALICE, { imageMessage: { mimetype: 'image/jpeg' } }, { at: T0 + 5 }),
          stored(ALICE, 'year 50000', { at: 1_500_000_000_000 }),
          stored(ALICE, 'fine', { at: T0 + 9 }),
        ],
      },
      { id: BOB, conversationTimestamp: 400_000_000_000, messages: [] },
    ]));
    await b.event('sync');
    assert.deepEqual(b.events.filter((e) => e.type === 'error').map((e) => e.data), [
      { code: 'backend', message: '1 message was not uploaded: the time given by WhatsApp is outside the years 0001–9999' },
    ]);
    const rows = server.stored('local_messages');
    assert.deepEqual(rows.map((r) => [r.content, r.content_type, r.status]).sort(), [[null, 'image', 'read'], [null, 'image', 'delivered'], ['fine', 'text', 'delivered']].sort());
    assert.equal(server.conversation(BOB).last_message_at, null, 'an optional time out of range is null');
    assert.deepEqual(await b.event('sync'), { conversations: 2, messages: 3, contacts: 2 });
  });

  test('upload failures become error events and the bridge goes on', async () => {
    server.fail('/rest/v1/local_conversations', 503, 'database is resting');
    server.fail('/rest/v1/local_sync_status', 400, 'bad status');
    const b = bridge({ settings: { url: server.url, key: KEY, userId: USER } });
    await b.connect();
    assert.deepEqual(await b.event('error'), { code: 'backend', message: 'Supabase sync status error: bad status' });
    await b.receive([text(ALICE, 'hi', { at: T0 })]);
    await b.event('new_message');
    assert.deepEqual(await b.event('error', 2), { code: 'backend', message: 'Supabase error: database is resting' });
    assert.equal(server.posts('/rest/v1/local_messages').length, 0, 'no message rows without their conversation');

    // An address where nothing listens.
    const b2 = bridge({ settings: { url: 'http://127.0.0.1:9', key: KEY, userId: USER } });
    await b2.connect();
    const err = await b2.event('error');
    assert.equal(err.code, 'backend');
    assert.match(err.message, /^HTTP error: /);
    await b2.receive([text(ALICE, 'still here', { at: T0 })]);
    assert.equal((await b2.event('new_message')).content, 'still here');
  });
});

describe('bridge without backend settings', () => {
  test('relays without uploading, and says so when the settings are incomplete', async () => {
    const b = bridge();
    await b.connect();
    await b.history(HISTORY);
    assert.deepEqual(await b.event('sync'), { conversations: 2, messages: 3, contacts: 1 });
    assert.equal(b.events.filter((e) => e.type === 'error').length, 0);

    const partial = bridge({ settings: { url: 'http://127.0.0.1:9', key: '', userId: 'user' } });
    assert.deepEqual(await partial.event('error'), { code: 'backend', message: 'Incomplete sync settings: uploads are disabled' });
  });

  test('send commands reach the socket with the chat id; bad commands give error events', async () => {
    const b = bridge();
    await b.report('socket');
    b.sendLine(JSON.stringify({ message: 'too early', to: '+33611111111', type: 'send' }));
    assert.deepEqual(await b.event('error'), { code: 'not_connected', message: 'WhatsApp is not connected', to: '+33611111111' });
    await b.op('open');
    await b.event('status', 2);

    const bad = [
      'not json',
      '[1,2]',
      '"send"',
      JSON.stringify({ message: 'x', to: ALICE, type: 'SEND' }),
      JSON.stringify({ to: ALICE, type: 'send' }),
      JSON.stringify({ message: '', to: ALICE, type: 'send' }),
      JSON.stringify({ message: 'x', to: 'alice', type: 'send' }),
      JSON.stringify({ message: 'x', to: '+33 6', type: 'send' }),
      JSON.stringify({ message: 'x', to: '../../etc@s.whatsapp.net', type: 'send' }),
      JSON.stringify({ message: 'x', to: 42, type: 'send' }),
      JSON.stringify({ type: 'settings', url: 1, key: '', userId: '' }),
    ];
    for (const line of bad) b.sendLine(line);
    b.sendLine('   ');
    const good = [
      ['+33 6 11 11 11 11', ALICE],
      ['0033611111111', ALICE],
      ['33611111111', ALICE],
      [GROUP, GROUP],
      ['99887766@lid', '99887766@lid'],
    ];
    for (const [to] of good) b.sendLine(JSON.stringify({ message: `to ${to}`, to, type: 'send' }));
    b.sendLine(JSON.stringify({ message: 'please fail', to: ALICE, type: 'send' }));

    const sends = await b.waitUntil(() => {
      const s = b.ipc.filter((m) => m.event === 'sent');
      return s.length === good.length && s;
    }, 'all sends');
    assert.deepEqual(sends.map((s) => [s.content.text, s.jid]), good.map(([to, jid]) => [`to ${to}`, jid]));

    const errors = await b.waitUntil(() => {
      const e = b.events.filter((x) => x.type === 'error').map((x) => x.data);
      return e.length === 1 + bad.length + 1 && e;
    }, 'all errors');
    assert.deepEqual(errors.slice(1, -1).map((e) => e.code), bad.map(() => 'invalid_command'));
    assert.deepEqual(errors.at(-1), { code: 'send_failed', message: 'Failed to send message: server refused', to: ALICE });
  });

  test('a logout clears the credentials and what the bridge knew, and starts a fresh link', async () => {
    const b = bridge();
    const first = await b.report('socket');
    assert.equal(first.creds.me, undefined);
    await b.op('open');
    await b.event('status', 2);
    await b.history(HISTORY);
    await b.event('sync');
    const folder = authDirOf(b.home);
    const credsFile = path.join(folder, 'creds.json');
    await b.waitUntil(() => fs.existsSync(credsFile) && fs.existsSync(path.join(folder, 'bridge-state.json')), 'saved creds and state');
    assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
    assert.equal(fs.statSync(credsFile).mode & 0o777, 0o600);

    await b.op('close', { code: 401 });
    assert.deepEqual(await b.event('status', 3), { status: 'logged_out' });
    assert.deepEqual(await b.event('status', 4), { status: 'connecting' });
    const second = await b.report('socket', 2);
    assert.deepEqual([second.creds.registered, second.creds.me], [false, undefined], 'fresh credentials');
    assert.deepEqual(fs.readdirSync(folder).sort(), ['bridge.lock', 'outbox'], 'stored credentials and names are gone');
    assert.deepEqual(fs.readdirSync(path.join(folder, 'outbox')), [], 'nothing waits for the backend');
    await b.libraryEvent('connection.update', { qr: 'new-link' });
    assert.deepEqual(await b.event('qr'), { qr: 'new-link' });
  });

  test('a dropped connection reconnects with backoff; a repeated restart request backs off too', async () => {
    const b = bridge();
    await b.report('socket');
    await b.op('open');
    await b.event('status', 2);
    const credsFile = path.join(authDirOf(b.home), 'creds.json');
    await b.waitUntil(() => fs.existsSync(credsFile), 'saved creds');

    const steps = [
      [428, { status: 'reconnecting', attempt: 1, delay_ms: 1000, reason: 428 }],
      [408, { status: 'reconnecting', attempt: 2, delay_ms: 2000, reason: 408 }],
      ['open', { status: 'connected' }],
      // Asked for right after linking: at once, and not counted as a drop.
      [515, { status: 'connecting' }],
      [515, { status: 'reconnecting', attempt: 1, delay_ms: 1000, reason: 515 }],
      [515, { status: 'reconnecting', attempt: 2, delay_ms: 2000, reason: 515 }],
    ];
    let sockets = 1;
    for (const [step, expected] of steps) {
      const count = b.events.filter((e) => e.type === 'status').length;
      if (step === 'open') await b.op('open');
      else await b.op('close', { code: step });
      const got = await b.event('status', count + 1);
      assert.deepEqual(step === 'open' ? { status: got.status } : got, expected, String(step));
      if (step !== 'open') {
        sockets += 1;
        const socket = await b.report('socket', sockets);
        assert.deepEqual(socket.creds.me?.id, '33600000000:7@s.whatsapp.net', 'the credentials are kept');
      }
    }
  });

  test('library output on stdout is moved to stderr', async () => {
    const b = bridge();
    await b.connect();
    await b.op('noise');
    await b.libraryEvent('connection.update', { qr: 'after-noise' });
    await b.event('qr');
    await b.waitUntil(() => b.stderr.includes('library raw stdout noise'), 'noise on stderr');
    assert.match(b.stderr, /library console.log noise/);
    assert.match(b.stderr, /library console.info noise/);
    assert.match(b.stderr, /library socket created/, 'the library logger writes to stderr');
    assert.deepEqual(b.events.map((e) => e.type), ['status', 'status', 'qr']);
  });
});

describe('the outbox', () => {
  let server;
  before(async () => {
    server = await new RecordingServer().start();
  });
  after(() => server.close());
  afterEach(() => server.reset());

  const settings = () => ({ url: server.url, key: KEY, userId: USER });
  const contents = () => server.stored('local_messages').map((m) => m.content);
  // The message ids waiting in the outbox folder of a home.
  const queued = (home) => {
    const folder = path.join(authDirOf(home), 'outbox');
    return fs.readdirSync(folder).filter((n) => n.endsWith('.json'))
      .flatMap((n) => JSON.parse(fs.readFileSync(path.join(folder, n), 'utf8')).entries)
      .filter((e) => e.kind !== 'chat').map((e) => `${e.kind} ${e.body.id}`);
  };

  test('writes that fail wait on disk in order; a killed bridge sends them at its next start, on one connection', async () => {
    const { Type } = (await import('@whiskeysockets/baileys')).proto.Message.ProtocolMessage;
    server.fail('/rest/v1/local_messages', 503, 'resting');
    const b = bridge({ settings: settings(), env: { KEELHAVEN_WA_RETRY_MAX_MS: '100' } });
    await b.connect();
    const one = text(ALICE, 'Un', { at: T0 });
    await b.receive([one, text(ALICE, 'Deux', { at: T0 + 1 })]);
    await b.event('new_message', 2);
    await b.receive([incoming(ALICE, { protocolMessage: { type: Type.MESSAGE_EDIT, key: { remoteJid: ALICE, fromMe: true, id: one.key.id }, editedMessage: { conversation: 'Un, corrigé' } } }, { at: T0 + 2 })]);
    await b.waitUntil(() => queued(b.home).length === 3, 'the edit queued after its message');
    const secret = text(ALICE, 'Secret', { at: T0 + 4 });
    await b.receive([secret]);
    await b.waitUntil(() => queued(b.home).length === 4, 'the message queued');
    await b.receive([incoming(ALICE, { protocolMessage: { type: Type.REVOKE, key: { remoteJid: ALICE, fromMe: true, id: secret.key.id } } }, { at: T0 + 5 })]);
    await b.waitUntil(() => queued(b.home).length === 5, 'its deletion queued');
    await b.receive([text(ALICE, 'Trois', { at: T0 + 3 })]);
    assert.deepEqual(await b.event('error', 1, (e) => /resting/.test(e.message)), { code: 'backend', message: 'Supabase error: resting' });
    await b.waitUntil(() => queued(b.home).length === 6, 'every write queued on disk');
    assert.deepEqual(queued(b.home).map((q) => q.split(' ')[0]), ['message', 'message', 'change', 'message', 'change', 'message']);
    await b.waitUntil(() => server.posts('/rest/v1/local_messages').length >= 3, 'tried again');
    assert.equal(server.requests.filter((r) => r.method === 'PATCH').length, 0, 'the edit waits for its message');
    assert.equal(b.events.filter((e) => e.type === 'error' && /resting/.test(e.data.message)).length, 1, 'reported once');
    await b.stop(); // SIGKILL

    server.failures.clear();
    const connections = server.connections;
    const requests = server.requests.length;
    const next = bridge({ home: b.home, settings: settings() });
    const inOrder = () => server.stored('local_messages').sort((x, y) => x.timestamp.localeCompare(y.timestamp)).map((m) => m.content);
    await next.waitUntil(() => inOrder().length === 4 && inOrder()[0] === 'Un, corrigé', 'everything sent by the next start');
    assert.deepEqual(inOrder(), ['Un, corrigé', 'Deux', 'Trois', null]);
    const sent = server.requests.slice(requests).filter((r) => r.path === '/rest/v1/local_messages');
    assert.deepEqual(sent.map((r) => (r.method === 'PATCH' ? r.body.content ?? r.body.status : r.body.map((m) => m.content))),
      [['Un', 'Deux'], 'Un, corrigé', [null], 'deleted', ['Trois']], 'in their order');
    assert.ok(!server.requests.some((r) => r.raw.includes('Secret')), 'a text deleted while it waited never goes out');
    await next.waitUntil(() => queued(b.home).length === 0, 'the outbox emptied');
    // Conversations, messages, a change and the status record, on kept-alive
    // connections (the status record may go beside an upload).
    assert.ok(server.requests.length - requests >= 6, `${server.requests.length - requests} requests`);
    assert.ok(server.connections - connections <= 2, `${server.connections - connections} connections`);
  });

  test('a row the backend refuses is reported once and skipped; the others go on', async () => {
    server.refuse((row) => row.content === 'refusé');
    const b = bridge({ settings: settings() });
    await b.connect();
    await b.receive([text(BOB, 'avant', { at: T0 }), text(BOB, 'refusé', { at: T0 + 1 }), text(BOB, 'après', { at: T0 + 2 })]);
    await b.waitUntil(() => contents().length === 2, 'the other rows stored');
    await b.receive([text(BOB, 'ensuite', { at: T0 + 3 })]);
    await b.waitUntil(() => contents().length === 3, 'later rows stored');
    assert.deepEqual(contents(), ['avant', 'après', 'ensuite']);
    const refused = b.events.filter((e) => e.type === 'error' && /too long/.test(e.data.message));
    assert.equal(refused.length, 1, JSON.stringify(refused));
    assert.match(refused[0].data.message, /^Supabase error: .*too long.*\(message 447700900123@s\.whatsapp\.net\|0\|/);
    await b.waitUntil(() => queued(b.home).length === 0, 'nothing left waiting');
  });
});
