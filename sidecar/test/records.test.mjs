// Turning library messages into records and rows.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Backend, conversationRow, encodeQueryValue, parseConversationIds, rfc3339 } from '../lib/backend.mjs';
import { describeContent, messageRecord, recipientJid } from '../lib/messages.mjs';

test('message contents map to the five content types, wrappers removed', () => {
  const cases = [
    [{ conversation: 'hi' }, { content: 'hi', content_type: 'text' }],
    [{ extendedTextMessage: { text: 'link https://x' } }, { content: 'link https://x', content_type: 'text' }],
    [{ imageMessage: { caption: 'pic' } }, { content: 'pic', content_type: 'image' }],
    [{ stickerMessage: {} }, { content: null, content_type: 'image' }],
    [{ videoMessage: {} }, { content: null, content_type: 'video' }],
    [{ audioMessage: { ptt: true } }, { content: null, content_type: 'audio' }],
    [{ documentMessage: { fileName: 'a.pdf' } }, { content: null, content_type: 'file', media_name: 'a.pdf' }],
    [{ viewOnceMessageV2: { message: { imageMessage: { caption: 'once' } } } }, { content: 'once', content_type: 'image' }],
    [{ documentWithCaptionMessage: { message: { documentMessage: { caption: 'c', fileName: 'f.txt' } } } }, { content: 'c', content_type: 'file', media_name: 'f.txt' }],
    [{ locationMessage: { degreesLatitude: 48.85, degreesLongitude: 2.35 } }, { content: '48.85,2.35', content_type: 'text' }],
    [{ protocolMessage: { type: 0 } }, null],
    [{ reactionMessage: { text: '👍' } }, null],
    [{ senderKeyDistributionMessage: {} }, null],
    [null, null],
  ];
  for (const [message, expected] of cases) {
    assert.deepEqual(describeContent(message), expected, JSON.stringify(message));
  }
});

test('message records: senders, read state, times and ignored chats', () => {
  const long = { low: 1700000000, high: 0, toNumber: () => 1700000000 };
  const group = messageRecord(
    { key: { remoteJid: '1@g.us', participant: '44@s.whatsapp.net', id: 'g' }, message: { conversation: 'x' }, messageTimestamp: long, status: 5 },
    'Club',
  );
  assert.deepEqual(
    [group.sender_id, group.chat_name, group.is_group, group.is_read, group.timestamp],
    ['44@s.whatsapp.net', 'Club', true, true, '2023-11-14T22:13:20+00:00'],
  );
  const mine = messageRecord({ key: { remoteJid: '44@s.whatsapp.net', fromMe: true, id: 'm' }, message: { conversation: 'y' }, messageTimestamp: 1 });
  assert.deepEqual([mine.sender_id, mine.sender_name, mine.from_me], [null, null, true]);
  for (const jid of ['status@broadcast', '123@newsletter', undefined]) {
    assert.equal(messageRecord({ key: { remoteJid: jid, id: 's' }, message: { conversation: 'story' } }), null, String(jid));
  }
});

test('recipients: international numbers and chat ids', () => {
  const cases = [
    ['+33 6 12 34 56 78', '33612345678@s.whatsapp.net'],
    ['+1 (415) 555-0100', '14155550100@s.whatsapp.net'],
    ['0044 7700 900123', '447700900123@s.whatsapp.net'],
    ['447700900123@s.whatsapp.net', '447700900123@s.whatsapp.net'],
    ['447700900123@c.us', '447700900123@s.whatsapp.net'],
    ['120363000000000001@g.us', '120363000000000001@g.us'],
    ['0612345678', null],
    ['+12345', null],
    ['+1234567890123456', null],
    ['phone', null],
    ['a@b.com', null],
    ['x y@g.us', null],
    ['', null],
    [null, null],
  ];
  for (const [to, jid] of cases) assert.equal(recipientJid(to), jid, String(to));
});

test('rows and the backend helpers', async () => {
  assert.equal(rfc3339(new Date(Date.UTC(2024, 2, 5, 14, 7, 9, 123))), '2024-03-05T14:07:09.123+00:00');
  assert.equal(rfc3339(new Date(Date.UTC(2024, 2, 5, 14, 7, 9, 0))), '2024-03-05T14:07:09+00:00');
  assert.equal(encodeQueryValue('a&b#c+d e~é'), 'a%26b%23c%2Bd%20e~%C3%A9');

  const row = conversationRow({ contact_id: 'g@g.us', contact_name: '', contact_phone: 'g@g.us', is_group: true }, 'u');
  assert.equal(row.group_name, '', 'an empty group name stays empty');
  assert.equal(row.last_message, null);
  assert.equal(row.unread_count, 0);
  assert.equal(JSON.stringify(Object.keys(row)), JSON.stringify([...Object.keys(row)].sort()));

  assert.deepEqual([...parseConversationIds('[{"id":"1","contact_id":"a"},{"id":"2","contact_id":"a","x":3}]')], [['a', '2']]);
  for (const bad of ['[{"id":1,"contact_id":"a"}]', '[{"id":"1"}]', '[{"id":null,"contact_id":"a"}]', '{}', 'nope']) {
    assert.throws(() => parseConversationIds(bad), undefined, bad);
  }

  const broken = new Backend({ url: 'http://127.0.0.1:9', key: 'line\nbreak', userId: 'u' });
  await assert.rejects(broken.updateStatus(true, 0, 0), /^Error: HTTP error: /);
  const noUrl = new Backend({ url: 'not a url', key: 'k', userId: 'u' });
  await assert.rejects(noUrl.uploadMessages([{}]), /^Error: HTTP error: /);
});

test('messages decoded by the protocol library give the same records', async () => {
  const { proto } = await import('@whiskeysockets/baileys');
  const roundTrip = (obj) => proto.WebMessageInfo.decode(proto.WebMessageInfo.encode(proto.WebMessageInfo.fromObject(obj)).finish());
  const group = roundTrip({
    key: { remoteJid: '120363000000000001@g.us', fromMe: false, id: 'ABC', participant: '447700900123@s.whatsapp.net' },
    message: { ephemeralMessage: { message: { extendedTextMessage: { text: 'hello' } } } },
    messageTimestamp: 1700000000,
    pushName: 'Bob',
    status: 4,
  });
  assert.deepEqual(messageRecord(group, 'Club'), {
    id: 'ABC', chat_id: '120363000000000001@g.us', chat_name: 'Club', is_group: true, from_me: false,
    sender_id: '447700900123@s.whatsapp.net', sender_name: 'Bob', content: 'hello', content_type: 'text',
    media_name: null, timestamp: '2023-11-14T22:13:20+00:00', is_read: true,
  });
  const image = roundTrip({ key: { remoteJid: '1@s.whatsapp.net', fromMe: true, id: 'x' }, message: { imageMessage: { mimetype: 'image/jpeg' } }, messageTimestamp: 5 });
  const record = messageRecord(image);
  assert.deepEqual([record.content, record.content_type, record.sender_id, record.is_read], [null, 'image', null, false]);
});
