// Turning library messages into records and rows, times, and the lookup of
// the WhatsApp Web version.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { proto } from '@whiskeysockets/baileys';

import { Backend, conversationRow, encodeQueryValue, parseConversationIds } from '../lib/backend.mjs';
import { describeContent, messageRecord, normalizeJid, phoneOf, recipientJid } from '../lib/messages.mjs';
import { makeVersionLookup } from '../lib/protocol.mjs';
import { rfc3339, rfc3339FromSeconds } from '../lib/times.mjs';

// Message bodies as the library decodes them.
const decoded = (body) => proto.Message.decode(proto.Message.encode(proto.Message.fromObject(body)).finish());

test('message contents map to the five content types, wrappers removed, every kind readable', () => {
  const cases = [
    [{ conversation: 'hi' }, { content: 'hi', content_type: 'text' }],
    [{ extendedTextMessage: { text: 'link https://x' } }, { content: 'link https://x', content_type: 'text' }],
    [{ imageMessage: { caption: 'pic' } }, { content: 'pic', content_type: 'image' }],
    [{ lottieStickerMessage: { message: { stickerMessage: {} } } }, { content: 'Sticker', content_type: 'image' }],
    [{ videoMessage: {} }, { content: null, content_type: 'video' }],
    [{ audioMessage: { ptt: true } }, { content: null, content_type: 'audio' }],
    [{ documentMessage: { fileName: 'a.pdf' } }, { content: null, content_type: 'file', media_name: 'a.pdf' }],
    [{ viewOnceMessageV2: { message: { imageMessage: { caption: 'once' } } } }, { content: 'once', content_type: 'image' }],
    [{ associatedChildMessage: { message: { imageMessage: { caption: 'album' } } } }, { content: 'album', content_type: 'image' }],
    [{ documentWithCaptionMessage: { message: { documentMessage: { caption: 'c', fileName: 'f.txt' } } } }, { content: 'c', content_type: 'file', media_name: 'f.txt' }],
    [{ locationMessage: { degreesLatitude: 48.85, degreesLongitude: 2.35 } }, { content: '📍 48.85,2.35', content_type: 'text' }],
    [{ liveLocationMessage: { degreesLatitude: 1.5, degreesLongitude: -3, caption: 'En route' } }, { content: '📍 En route', content_type: 'text' }],
    [{ contactMessage: { vcard: 'BEGIN:VCARD\nVERSION:3.0\nFN;CHARSET=UTF-8:Zoé Petit\nEND:VCARD' } }, { content: '👤 Zoé Petit', content_type: 'text' }],
    [{ contactsArrayMessage: { displayName: '2 contacts', contacts: [{ displayName: 'A' }, { displayName: 'B' }] } }, { content: '👤 A, B', content_type: 'text' }],
    [{ pollCreationMessageV5: { name: 'Q', options: [{ optionName: 'x' }] } }, { content: '📊 Q\n• x', content_type: 'text' }],
    [{ eventMessage: { name: 'Fête' } }, { content: '📅 Fête', content_type: 'text' }],
    [{ buttonsResponseMessage: { selectedButtonId: 'b1' } }, { content: 'b1', content_type: 'text' }],
    [{ listResponseMessage: { singleSelectReply: { selectedRowId: 'row-2' } } }, { content: 'row-2', content_type: 'text' }],
    [{ templateMessage: { hydratedTemplate: { hydratedContentText: 'Votre code : 1234', hydratedFooterText: 'Banque' } } }, { content: 'Votre code : 1234\nBanque', content_type: 'text' }],
    [{ interactiveMessage: { body: { text: 'Choisissez' } } }, { content: 'Choisissez', content_type: 'text' }],
    [{ groupInviteMessage: { groupName: 'Club' } }, { content: '👥 Club', content_type: 'text' }],
    [{ protocolMessage: { type: 0 } }, null],
    [{ reactionMessage: { text: '👍' } }, null],
    [{ pollUpdateMessage: {} }, null],
    [{ senderKeyDistributionMessage: {} }, null],
    [null, null],
  ];
  for (const [message, expected] of cases) {
    assert.deepEqual(describeContent(message && decoded(message)), expected, JSON.stringify(message));
  }
});

test('chat ids: one form per person, phones only for numbers', () => {
  const cases = [
    ['33611111111:12@s.whatsapp.net', '33611111111@s.whatsapp.net', '+33611111111'],
    ['33611111111@c.us', '33611111111@s.whatsapp.net', '+33611111111'],
    ['33611111111@hosted', '33611111111@s.whatsapp.net', '+33611111111'],
    ['1234_1:3@hosted.lid', '1234@lid', null],
    ['120363000000000001@g.us', '120363000000000001@g.us', '120363000000000001@g.us'],
    ['nope', null, null],
  ];
  for (const [jid, normal, phone] of cases) {
    assert.equal(normalizeJid(jid), normal, jid);
    assert.equal(phoneOf(jid), phone, jid);
  }
});

test('records: senders, read state and times out of range', () => {
  const long = { low: 1700000000, high: 0, toNumber: () => 1700000000 };
  const group = messageRecord(
    { key: { remoteJid: '1@g.us', id: 'g' }, message: { conversation: 'x' }, messageTimestamp: long, status: 5 },
    { chatId: '1@g.us', senderId: '44@s.whatsapp.net', chatName: 'Club' },
  );
  assert.deepEqual(
    [group.sender_id, group.chat_name, group.is_group, group.is_read, group.timestamp],
    ['44@s.whatsapp.net', 'Club', true, true, '2023-11-14T22:13:20+00:00'],
  );
  const mine = messageRecord({ key: { fromMe: true, id: 'm' }, message: { conversation: 'y' }, messageTimestamp: 1 }, { chatId: '44@s.whatsapp.net', senderId: 'x' });
  assert.deepEqual([mine.sender_id, mine.sender_name, mine.from_me], [null, null, true]);
  const far = messageRecord({ key: { id: 'f' }, message: { conversation: 'z' }, messageTimestamp: 1e15 }, { chatId: '44@s.whatsapp.net' });
  assert.equal(far.timestamp, null);
  assert.equal(messageRecord({ key: {}, message: { conversation: 'no id' } }, { chatId: '44@s.whatsapp.net' }), null);

  const times = [
    [-62135596800, '0001-01-01T00:00:00+00:00'],
    [-62135596801, null],
    [253402300799, '9999-12-31T23:59:59+00:00'],
    [253402300800, null],
    [1e300, null],
    [NaN, null],
  ];
  for (const [seconds, expected] of times) assert.equal(rfc3339FromSeconds(seconds), expected, String(seconds));
  assert.equal(rfc3339(new Date(Date.UTC(2024, 2, 5, 14, 7, 9, 123))), '2024-03-05T14:07:09.123+00:00');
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

test('rows, headers and the backend helpers', async () => {
  assert.equal(encodeQueryValue('a&b#c+d e~é'), 'a%26b%23c%2Bd%20e~%C3%A9');
  const row = conversationRow({ contact_id: 'g@g.us', contact_name: '', contact_phone: 'g@g.us', is_group: true }, 'u');
  assert.deepEqual([row.group_name, row.last_message, row.unread_count], ['', null, 0]);
  assert.equal(JSON.stringify(Object.keys(row)), JSON.stringify([...Object.keys(row)].sort()));

  assert.deepEqual(Backend.headers({ key: 'k', accessToken: 't' }), { apikey: 'k', Authorization: 'Bearer t', 'Content-Type': 'application/json' });
  assert.equal(Backend.headers({ key: 'k', accessToken: null }).Authorization, 'Bearer k');

  assert.deepEqual([...parseConversationIds('[{"id":"1","contact_id":"a"},{"id":"2","contact_id":"a","x":3}]')], [['a', '2']]);
  for (const bad of ['[{"id":1,"contact_id":"a"}]', '[{"id":"1"}]', '[{"id":null,"contact_id":"a"}]', '{}', 'nope']) {
    assert.throws(() => parseConversationIds(bad), undefined, bad);
  }
  const broken = new Backend({ url: 'http://127.0.0.1:9', key: 'line\nbreak', userId: 'u' });
  await assert.rejects(broken.updateStatus(true, 0, 0), /^Error: HTTP error: /);
});

test('a failed version lookup is tried again later; a found version is kept', async () => {
  let clock = 0;
  const answers = [new Error('offline'), { version: [2, 3000, 1], isLatest: false, error: 'no revision' }, { version: [2, 3000, 7], isLatest: true }];
  let calls = 0;
  const lookup = makeVersionLookup(async () => {
    const answer = answers[calls++];
    if (answer instanceof Error) throw answer;
    return answer;
  }, { retryMs: 1000, now: () => clock });
  const steps = [
    [0, null, 1], // fails: the built-in version
    [500, null, 1], // too soon to ask again
    [1500, null, 2], // asked again, no usable answer
    [3000, [2, 3000, 7], 3],
    [9999, [2, 3000, 7], 3], // kept
  ];
  for (const [at, version, asked] of steps) {
    clock = at;
    assert.deepEqual(await lookup(), version, `at ${at}`);
    assert.equal(calls, asked, `at ${at}`);
  }
});
