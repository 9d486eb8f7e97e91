// Uploads of the bridge checked against the project's local backend: real
// PostgreSQL with the backend schema behind its REST gateway.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { BridgeProcess } from './support/harness.mjs';
import { localBackendMissing, startLocalBackend } from './support/local-backend.mjs';

const missing = localBackendMissing();
let backend;

before(async () => {
  if (!missing) backend = await startLocalBackend();
}, { timeout: 120000 });
after(() => backend?.stop());

const ALICE = '33611111111@s.whatsapp.net';
const GROUP = '120363000000000001@g.us';

const history = {
  chats: [
    { id: ALICE, unreadCount: 1, conversationTimestamp: 1700000100 },
    { id: GROUP, name: 'Club', unreadCount: 0 },
  ],
  contacts: [],
  messages: [
    { key: { remoteJid: ALICE, id: 'A1' }, message: { conversation: 'ok' }, messageTimestamp: 1700000000, pushName: 'Alice' },
    { key: { remoteJid: ALICE, id: 'A1' }, message: { conversation: 'ok' }, messageTimestamp: 1700000000, pushName: 'Alice' },
    { key: { remoteJid: ALICE, fromMe: true, id: 'A2' }, message: { conversation: 'ok' }, messageTimestamp: 1700000100 },
    { key: { remoteJid: GROUP, id: 'G1', participant: '447700900123@s.whatsapp.net' }, message: { imageMessage: {} }, messageTimestamp: 1700000200 },
  ],
  progress: 100,
  syncType: 3,
};

test('history and new messages land in the backend tables and merge on a second run', { skip: missing ?? false, timeout: 60000 }, async () => {
  for (let run = 1; run <= 2; run += 1) {
    const b = new BridgeProcess({ args: [backend.url, backend.user_token, backend.user_id] });
    try {
      await b.connect();
      b.libraryEvent('messaging-history.set', history);
      await b.event('sync');
      const statusQuery = '/rest/v1/local_sync_status?platform=eq.whatsapp&select=updated_at';
      const before = (await backend.get(statusQuery))[0].updated_at;
      b.libraryEvent('messages.upsert', {
        type: 'notify',
        messages: [{ key: { remoteJid: ALICE, id: 'N1' }, message: { conversation: 'nouveau' }, messageTimestamp: 1700000300 }],
      });
      await b.event('new_message');
      // The status record is written after the message's upload.
      const deadline = Date.now() + 10000;
      while ((await backend.get(statusQuery))[0].updated_at === before) {
        assert.ok(Date.now() < deadline, 'the status record follows the new message');
        await new Promise((r) => setTimeout(r, 50));
      }
      assert.equal(b.events.filter((e) => e.type === 'error').length, 0, JSON.stringify(b.events));
      assert.deepEqual(b.badLines, []);
    } finally {
      await b.stop();
    }
  }
  const conversations = await backend.get('/rest/v1/local_conversations?platform=eq.whatsapp&select=contact_id,contact_phone,group_name,unread_count,last_message');
  assert.deepEqual(conversations.sort((x, y) => x.contact_id.localeCompare(y.contact_id)), [
    { contact_id: GROUP, contact_phone: GROUP, group_name: 'Club', unread_count: 0, last_message: null },
    { contact_id: ALICE, contact_phone: '+33611111111', group_name: null, unread_count: 2, last_message: 'nouveau' },
  ]);
  const messages = await backend.get('/rest/v1/local_messages?platform=eq.whatsapp&select=content,is_from_me,sender_name,status,content_type');
  assert.equal(messages.length, 4, 'each message stored once, across both runs');
  const status = await backend.get('/rest/v1/local_sync_status?platform=eq.whatsapp&select=is_online,total_conversations,total_unread');
  assert.deepEqual(status, [{ is_online: true, total_conversations: 2, total_unread: 2 }]);
});
