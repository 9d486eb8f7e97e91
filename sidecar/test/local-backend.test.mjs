// Uploads of the bridge checked against the project's local backend: real
// PostgreSQL with the backend schema and its row-level security behind the
// REST gateway, reached with the project's publishable key and the user's
// session token, as the web application hands them over.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { proto } from '@whiskeysockets/baileys';

import { ALICE, BOB, GROUP, T0, chunk, incoming, stored, text } from './support/fixtures.mjs';
import { bridgesPerTest, settingsLine, tempHome } from './support/harness.mjs';
import { localBackendMissing, startLocalBackend } from './support/local-backend.mjs';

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
    const value = await read();
    if (done(value)) return value;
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
      // Two photos of one second without caption: one row (nothing tells them apart).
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
  assert.equal(messages.length, 7, `each message stored once, across both runs: ${JSON.stringify(messages)}`);
  assert.deepEqual(messages.filter((m) => m.content_type === 'file').map((m) => m.media_url).sort(), ['devis.pdf', 'facture.pdf']);
  const status = await backend.get('/rest/v1/local_sync_status?platform=eq.whatsapp&select=is_online,total_conversations,total_unread');
  assert.deepEqual(status, [{ is_online: true, total_conversations: 2, total_unread: 2 }]);
});

test('a session token that expires is replaced through a settings line and nothing is lost', { skip: missing ?? false, timeout: 60000 }, async () => {
  const b = bridge({ settings: settings(backend.userToken(2)) });
  await b.connect();
  const contents = () => backend.get(`${messagesQuery},timestamp`)
    .then((rows) => rows.filter((m) => m.timestamp.startsWith('2023-11-14T22:30:0')).map((m) => m.content).sort());
  await b.receive([text(BOB, 'avant', { at: T0 + 1000 })]);
  await poll(contents, (c) => c.length === 1, 'the first message');
  // The token's lifetime is counted in whole seconds.
  await new Promise((r) => setTimeout(r, 3100));
  await b.receive([text(BOB, 'pendant', { at: T0 + 1001 })]);
  const expired = await b.event('error');
  assert.equal(expired.code, 'backend');
  assert.match(expired.message, /JWT expired/);

  b.sendLine(settingsLine(settings(backend.userToken(3600))));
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
