// The bridge script run as a real child process against a stand-in socket
// and a recording backend on loopback.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { BridgeProcess, authDirOf } from './support/harness.mjs';
import { RecordingServer } from './support/recording-server.mjs';

const USER = 'user 1&x';
const KEY = 'test-key';

const CONVERSATION_MEMBERS = [
  'contact_id', 'contact_name', 'contact_phone', 'group_name', 'group_participants', 'is_group',
  'last_message', 'last_message_at', 'platform', 'unread_count', 'updated_at', 'user_id',
];
const MESSAGE_MEMBERS = [
  'content', 'content_type', 'conversation_id', 'is_from_me', 'media_url', 'platform',
  'sender_id', 'sender_name', 'status', 'timestamp', 'user_id',
];
const STATUS_MEMBERS = ['is_online', 'last_sync_at', 'platform', 'total_conversations', 'total_unread', 'updated_at', 'user_id'];
const TIME = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?\+00:00$/;

const ALICE = '33611111111@s.whatsapp.net';
const GROUP = '120363000000000001@g.us';
const BOB = '447700900123@s.whatsapp.net';

const HISTORY = {
  chats: [
    { id: ALICE, unreadCount: 2, conversationTimestamp: 1700000100 },
    { id: GROUP, name: 'Climbing club', unreadCount: 0, conversationTimestamp: 1700000200 },
    { id: 'status@broadcast', unreadCount: 5 },
  ],
  contacts: [{ id: ALICE, name: 'Alice Martin' }],
  messages: [
    { key: { remoteJid: ALICE, fromMe: false, id: 'A1' }, message: { conversation: 'Salut !' }, messageTimestamp: 1700000000, pushName: 'Alice', status: 3 },
    { key: { remoteJid: ALICE, fromMe: true, id: 'A2' }, message: { extendedTextMessage: { text: 'Ça va ?' } }, messageTimestamp: 1700000100, status: 4 },
    {
      key: { remoteJid: GROUP, fromMe: false, id: 'G1', participant: BOB },
      message: { documentMessage: { fileName: 'topo.pdf', caption: 'Le topo' } },
      messageTimestamp: 1700000200,
      pushName: 'Bob',
    },
    { key: { remoteJid: ALICE, fromMe: false, id: 'P1' }, message: { protocolMessage: { type: 0 } }, messageTimestamp: 1700000150 },
  ],
  isLatest: true,
  progress: 100,
  syncType: 3,
};

const children = [];
function bridge(options) {
  const b = new BridgeProcess(options);
  children.push(b);
  return b;
}

afterEach(async () => {
  for (const b of children.splice(0)) {
    await b.stop();
    assert.deepEqual(b.badLines, [], 'every stdout line is an object with type and data');
  }
});

describe('bridge with a backend', () => {
  let server;
  before(async () => {
    server = await new RecordingServer().start();
  });
  after(() => server.close());

  test('links with a QR code, relays the history, uploads rows of the backend forms and reports sync', async () => {
    const b = bridge({ args: [server.url, KEY, USER] });
    assert.deepEqual(await b.event('status'), { status: 'connecting' });
    await b.report('socket');
    b.libraryEvent('connection.update', { qr: '2@abc,def,ghi' });
    assert.deepEqual(await b.event('qr'), { qr: '2@abc,def,ghi' });
    b.libraryEvent('connection.update', { qr: '2@second' });
    assert.deepEqual(await b.event('qr', 2), { qr: '2@second' });
    b.libraryEvent('connection.update', { connection: 'open' });
    assert.deepEqual(await b.event('status', 2), {
      status: 'connected',
      user: { id: '33600000000:7@s.whatsapp.net', name: 'Test User' },
    });

    b.libraryEvent('messaging-history.set', HISTORY);
    assert.deepEqual(await b.event('sync'), { conversations: 2, messages: 3, contacts: 1 });
    assert.equal(b.events.filter((e) => e.type === 'new_message').length, 0, 'history is not relayed message by message');

    // Every request carries the four common headers.
    for (const r of server.requests) {
      assert.equal(r.headers.apikey, KEY);
      assert.equal(r.headers.authorization, `Bearer ${KEY}`);
      assert.equal(r.headers['content-type'], 'application/json');
      assert.equal(r.headers.prefer, 'resolution=merge-duplicates');
    }

    const conversations = server.rows('/rest/v1/local_conversations');
    assert.equal(conversations.length, 2);
    for (const row of conversations) {
      assert.deepEqual(Object.keys(row), CONVERSATION_MEMBERS);
      assert.match(row.updated_at, TIME);
    }
    const byId = Object.fromEntries(conversations.map((r) => [r.contact_id, r]));
    assert.deepEqual({ ...byId[ALICE], updated_at: null }, {
      contact_id: ALICE,
      contact_name: 'Alice Martin',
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
    });
    assert.equal(byId[GROUP].group_name, 'Climbing club');
    assert.equal(byId[GROUP].contact_name, 'Climbing club');
    assert.equal(byId[GROUP].contact_phone, GROUP);
    assert.equal(byId[GROUP].is_group, true);

    const query = server.requests.find((r) => r.method === 'GET');
    assert.equal(query.url, '/rest/v1/local_conversations?user_id=eq.user%201%26x&platform=eq.whatsapp&select=id,contact_id');

    const messages = server.rows('/rest/v1/local_messages');
    assert.equal(messages.length, 3);
    for (const row of messages) assert.deepEqual(Object.keys(row), MESSAGE_MEMBERS);
    const stored = (jid) => [...server.conversations.values()].find((c) => c.contact_id === jid).id;
    assert.deepEqual(messages, [
      {
        content: 'Salut !', content_type: 'text', conversation_id: stored(ALICE), is_from_me: false, media_url: null,
        platform: 'whatsapp', sender_id: ALICE, sender_name: 'Alice', status: 'delivered',
        timestamp: '2023-11-14T22:13:20+00:00', user_id: USER,
      },
      {
        content: 'Ça va ?', content_type: 'text', conversation_id: stored(ALICE), is_from_me: true, media_url: null,
        platform: 'whatsapp', sender_id: null, sender_name: 'Moi', status: 'read',
        timestamp: '2023-11-14T22:15:00+00:00', user_id: USER,
      },
      {
        content: 'Le topo', content_type: 'file', conversation_id: stored(GROUP), is_from_me: false, media_url: 'topo.pdf',
        platform: 'whatsapp', sender_id: BOB, sender_name: 'Bob', status: 'delivered',
        timestamp: '2023-11-14T22:16:40+00:00', user_id: USER,
      },
    ]);

    const statuses = server.rows('/rest/v1/local_sync_status');
    assert.ok(statuses.length >= 2, 'written on connect and after the history');
    for (const row of statuses) {
      assert.deepEqual(Object.keys(row), STATUS_MEMBERS);
      assert.match(row.last_sync_at, TIME);
      assert.match(row.updated_at, TIME);
    }
    const last = statuses.at(-1);
    assert.deepEqual(
      { platform: last.platform, is_online: last.is_online, total_conversations: last.total_conversations, total_unread: last.total_unread, user_id: last.user_id },
      { platform: 'whatsapp', is_online: true, total_conversations: 2, total_unread: 2, user_id: USER },
    );
    assert.ok(!b.stderr.includes(KEY), 'the key is never logged');
  });

  test('relays new messages in both directions and uploads them', async () => {
    server.requests.length = 0;
    const b = bridge({ args: [server.url, KEY, 'user-2'] });
    await b.connect();
    b.libraryEvent('messages.upsert', {
      type: 'notify',
      messages: [
        { key: { remoteJid: BOB, fromMe: false, id: 'IN1' }, message: { ephemeralMessage: { message: { imageMessage: { caption: 'Regarde' } } } }, messageTimestamp: 1700001000, pushName: 'Bob' },
        { key: { remoteJid: BOB, fromMe: false, id: 'R1' }, message: { reactionMessage: { text: '👍' } }, messageTimestamp: 1700001001 },
      ],
    });
    assert.deepEqual(await b.event('new_message'), {
      id: 'IN1', chat_id: BOB, chat_name: 'Bob', is_group: false, from_me: false, sender_id: BOB, sender_name: 'Bob',
      content: 'Regarde', content_type: 'image', media_name: null, timestamp: '2023-11-14T22:30:00+00:00', is_read: false,
    });
    b.sendLine(JSON.stringify({ message: 'Bien reçu\n"merci"', to: '+44 7700 900123', type: 'send' }));
    const sent = await b.report('sent');
    assert.deepEqual({ jid: sent.jid, content: sent.content }, { jid: BOB, content: { text: 'Bien reçu\n"merci"' } });
    const outgoing = await b.event('new_message', 2);
    assert.equal(outgoing.from_me, true);
    assert.equal(outgoing.chat_id, BOB);
    assert.equal(outgoing.content, 'Bien reçu\n"merci"');
    assert.equal(b.events.filter((e) => e.type === 'new_message').length, 2, 'the reaction is not a message');

    await b.waitUntil(() => server.rows('/rest/v1/local_messages').filter((r) => r.user_id === 'user-2').length === 2, 'two message rows');
    const rows = server.rows('/rest/v1/local_messages').filter((r) => r.user_id === 'user-2');
    assert.deepEqual(rows.map((r) => [r.is_from_me, r.sender_name, r.status, r.content_type]), [
      [false, 'Bob', 'delivered', 'image'],
      [true, 'Moi', 'sent', 'text'],
    ]);
  });

  test('upload failures become error events and the bridge goes on', async () => {
    const failing = await new RecordingServer().start();
    failing.fail('/rest/v1/local_conversations', 503, 'database is resting');
    failing.fail('/rest/v1/local_sync_status', 400, 'bad status');
    try {
      const b = bridge({ args: [failing.url, KEY, USER] });
      await b.connect();
      // On connect: the count of stored chats, then the status record.
      assert.deepEqual(await b.event('error'), { code: 'backend', message: 'Supabase error: database is resting' });
      assert.deepEqual(await b.event('error', 2), { code: 'backend', message: 'Supabase sync status error: bad status' });
      b.libraryEvent('messages.upsert', { type: 'notify', messages: [{ key: { remoteJid: ALICE, id: 'X' }, message: { conversation: 'hi' }, messageTimestamp: 1700000000 }] });
      await b.event('new_message');
      assert.deepEqual(await b.event('error', 3), { code: 'backend', message: 'Supabase error: database is resting' });
      assert.equal(failing.posts('/rest/v1/local_messages').length, 0, 'no message rows without their conversation');
    } finally {
      await failing.close();
    }

    // An address where nothing listens.
    const b2 = bridge({ args: [failing.url, KEY, USER] });
    await b2.connect();
    const err = await b2.event('error');
    assert.equal(err.code, 'backend');
    assert.match(err.message, /^HTTP error: /);
    b2.libraryEvent('messages.upsert', { type: 'notify', messages: [{ key: { remoteJid: ALICE, id: 'Y' }, message: { conversation: 'still here' }, messageTimestamp: 1700000000 }] });
    assert.equal((await b2.event('new_message')).content, 'still here');
  });
});

describe('bridge without backend settings', () => {
  test('relays without uploading, and says so when the settings are incomplete', async () => {
    const b = bridge();
    await b.connect();
    b.libraryEvent('messaging-history.set', HISTORY);
    assert.deepEqual(await b.event('sync'), { conversations: 2, messages: 3, contacts: 1 });
    assert.equal(b.events.filter((e) => e.type === 'error').length, 0);

    const partial = bridge({ args: ['http://127.0.0.1:9', '', 'user'] });
    assert.deepEqual(await partial.event('error'), { code: 'backend', message: 'Incomplete sync settings: uploads are disabled' });
  });

  test('send commands reach the socket with the chat id; bad commands give error events', async () => {
    const b = bridge();
    await b.report('socket');
    b.sendLine(JSON.stringify({ message: 'too early', to: '+33611111111', type: 'send' }));
    assert.deepEqual(await b.event('error'), { code: 'not_connected', message: 'WhatsApp is not connected', to: '+33611111111' });
    b.libraryEvent('connection.update', { connection: 'open' });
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

  test('a logout clears the credentials and starts a fresh link', async () => {
    const b = bridge();
    const first = await b.report('socket');
    assert.equal(first.creds.me, undefined);
    b.control('creds', { update: { me: { id: '33600000000:7@s.whatsapp.net' }, registered: true } });
    const credsFile = path.join(authDirOf(b.home), 'creds.json');
    await b.waitUntil(() => fs.existsSync(credsFile) && fs.readFileSync(credsFile, 'utf8').includes('"registered":true'), 'saved creds');
    assert.equal(fs.statSync(authDirOf(b.home)).mode & 0o777, 0o700);
    assert.equal(fs.statSync(credsFile).mode & 0o777, 0o600);
    b.libraryEvent('connection.update', { connection: 'open' });
    await b.event('status', 2);

    b.control('close', { code: 401 });
    assert.deepEqual(await b.event('status', 3), { status: 'logged_out' });
    assert.deepEqual(await b.event('status', 4), { status: 'connecting' });
    const second = await b.report('socket', 2);
    assert.equal(second.creds.registered, false, 'fresh credentials');
    assert.equal(second.creds.me, undefined);
    assert.deepEqual(fs.readdirSync(authDirOf(b.home)), [], 'stored credentials are gone');
    b.libraryEvent('connection.update', { qr: 'new-link' });
    assert.deepEqual(await b.event('qr'), { qr: 'new-link' });
  });

  test('a dropped connection reconnects with backoff and keeps the credentials', async () => {
    const b = bridge();
    await b.report('socket');
    b.control('creds', { update: { me: { id: 'me@s.whatsapp.net' }, registered: true } });
    b.libraryEvent('connection.update', { connection: 'open' });
    await b.event('status', 2);
    const credsFile = path.join(authDirOf(b.home), 'creds.json');
    await b.waitUntil(() => fs.existsSync(credsFile), 'saved creds');

    b.control('close', { code: 428 });
    assert.deepEqual(await b.event('status', 3), { status: 'reconnecting', attempt: 1, delay_ms: 1000, reason: 428 });
    const second = await b.report('socket', 2);
    assert.equal(second.creds.registered, true);
    assert.deepEqual(second.creds.me, { id: 'me@s.whatsapp.net' });
    b.control('close', { code: 408 });
    assert.deepEqual(await b.event('status', 4), { status: 'reconnecting', attempt: 2, delay_ms: 2000, reason: 408 });
    await b.report('socket', 3);
    b.libraryEvent('connection.update', { connection: 'open' });
    assert.equal((await b.event('status', 5)).status, 'connected');

    // The restart asked for right after linking is immediate and is no drop.
    b.control('close', { code: 515 });
    assert.deepEqual(await b.event('status', 6), { status: 'connecting' });
    await b.report('socket', 4);
    b.control('close', { code: 428 });
    assert.equal((await b.event('status', 7)).attempt, 1, 'the backoff starts again after a successful connection');
  });

  test('library output on stdout is moved to stderr', async () => {
    const b = bridge();
    await b.connect();
    b.control('noise');
    await b.report('noise');
    b.libraryEvent('connection.update', { qr: 'after-noise' });
    await b.event('qr');
    await b.waitUntil(() => b.stderr.includes('library raw stdout noise'), 'noise on stderr');
    assert.match(b.stderr, /library console.log noise/);
    assert.match(b.stderr, /library console.info noise/);
    assert.match(b.stderr, /fake socket created/, 'the library logger writes to stderr');
    assert.deepEqual(b.events.map((e) => e.type), ['status', 'status', 'qr']);
  });
});
