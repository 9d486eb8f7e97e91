// The bridge fed with what the protocol library itself emits (its event
// buffer, history processing, message processing and app-state actions, in
// the socket's order), checked on the rows a PostgREST-like server stores.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { proto } from '@whiskeysockets/baileys';

import {
  ALICE, ALICE_LID, BOB, BOB_LID, CHLOE, CHLOE_LID, GROUP, ME, T0,
  chunk, contactAction, incoming, markRead, stored, text,
} from './support/fixtures.mjs';
import { authDirOf, bridgesPerTest, tempHome } from './support/harness.mjs';
import { RecordingServer } from './support/recording-server.mjs';

const USER = 'user-1';
const KEY = 'anon-key';
const { Type } = proto.Message.ProtocolMessage;

const start = bridgesPerTest();
const bridge = (options = {}) => start({ settings: { url: server.url, key: KEY, userId: USER }, ...options });

let server;
before(async () => {
  server = await new RecordingServer().start();
});
after(() => server.close());
afterEach(() => server.reset());

const conversation = (jid) => server.conversation(jid);
const messagesOf = (jid) => server.stored('local_messages').filter((m) => m.conversation_id === conversation(jid)?.id);
const until = (b, check, what) => b.waitUntil(() => { try { return check(); } catch { return false; } }, what);

// Links an account whose history holds Alice (2 unread, two messages, the
// first SALUT_ID) and a group, and whose address book names Alice; ends with
// the bridge stopped.
const SALUT_ID = '3EB0SALUT';
async function linkedAccount() {
  const home = tempHome();
  const b = bridge({ home });
  await b.report('socket');
  await b.op('groups', { groups: { [GROUP]: { id: GROUP, subject: 'Climbing club' } } });
  await b.connect();
  await b.history(chunk([
    { id: ALICE, unreadCount: 2, conversationTimestamp: T0 + 10, messages: [stored(ALICE, 'Salut !', { id: SALUT_ID, at: T0 + 5 }), stored(ALICE, 'Tu es là ?', { at: T0 + 10 })] },
    { id: GROUP, name: 'Climbing club', unreadCount: 0, conversationTimestamp: T0 + 20, messages: [stored(GROUP, 'Dimanche ?', { participant: BOB, at: T0 + 20 })] },
  ]));
  await b.event('sync');
  await b.op('syncActions', { actions: [contactAction(ALICE, 'Alice Martin', ALICE_LID)] });
  await until(b, () => conversation(ALICE).contact_name === 'Alice Martin', 'the address-book name uploaded');
  await b.finish();
  return home;
}

describe('the bridge fed by the protocol library', () => {
  test('names, hidden ids, unread counts and the rows of messages survive a restart', async () => {
    const home = await linkedAccount();
    assert.deepEqual(
      [conversation(ALICE).contact_name, conversation(ALICE).unread_count, conversation(GROUP).group_name],
      ['Alice Martin', 2, 'Climbing club'],
    );

    // The next run: no history, no address book; Alice writes from her hidden id.
    const b = bridge({ home });
    await b.report('socket');
    await b.op('groups', { groups: { [GROUP]: { id: GROUP, subject: 'Climbing club' } } });
    await b.connect();
    // Alice edits a message of the first run: its row is reached without asking the backend for it.
    const edit = { type: Type.MESSAGE_EDIT, key: { remoteJid: ALICE, fromMe: true, id: SALUT_ID }, editedMessage: { conversation: 'Salut, ça va ?' } };
    await b.receive([incoming(ALICE, { protocolMessage: edit }, { at: T0 + 90 })]);
    await until(b, () => messagesOf(ALICE).some((m) => m.content === 'Salut, ça va ?'), 'the edit stored');
    assert.deepEqual(server.requests.filter((r) => r.method === 'GET'), []);

    await b.receive([text(ALICE_LID, 'Tu viens ?', { at: T0 + 100, pushName: 'Ali' })]);
    await b.receive([text(GROUP, 'Oui !', { participant: BOB, at: T0 + 101, pushName: 'Bob' })]);
    const first = await b.event('new_message');
    assert.deepEqual([first.chat_id, first.chat_name, first.sender_name], [ALICE, 'Alice Martin', 'Ali']);
    await until(b, () => messagesOf(GROUP).length === 2 && conversation(ALICE).last_message === 'Tu viens ?', 'both messages stored');
    assert.deepEqual(
      { name: conversation(ALICE).contact_name, unread: conversation(ALICE).unread_count, phone: conversation(ALICE).contact_phone },
      { name: 'Alice Martin', unread: 3, phone: '+33611111111' },
    );
    assert.deepEqual([conversation(GROUP).group_name, conversation(GROUP).unread_count], ['Climbing club', 1]);
    assert.equal(server.stored('local_conversations').length, 2, 'no second conversation for the hidden id');
  });

  test('without its saved state the bridge sends only what it is sure of', async () => {
    const home = await linkedAccount();
    // As after an update from a version that kept nothing.
    fs.rmSync(path.join(authDirOf(home), 'bridge-state.json'));
    const b = bridge({ home });
    await b.connect();
    await b.receive([text(ALICE, 'Tu viens ?', { at: T0 + 100, pushName: 'Ali' })]);
    await until(b, () => conversation(ALICE).last_message === 'Tu viens ?', 'the new message in the conversation row');
    assert.deepEqual([conversation(ALICE).contact_name, conversation(ALICE).unread_count], ['Alice Martin', 2], 'stored name and count kept');

    await b.op('syncActions', { actions: [markRead(ALICE, true)] });
    await until(b, () => conversation(ALICE).unread_count === 0, 'a read chat is a sure count');
    assert.equal(conversation(ALICE).contact_name, 'Alice Martin');
  });

  test('what an upload teaches the bridge is saved, also when the upload outlasts the save delay', async () => {
    const home = tempHome();
    server.delay('/rest/v1/local_conversations', 1500);
    const b = bridge({ home });
    await b.connect();
    // Marked unread on the phone: a conversation row to write, and no message.
    await b.op('syncActions', { actions: [markRead(ALICE, false)] });
    await until(b, () => conversation(ALICE).unread_count === 1, 'the conversation row');
    const saved = path.join(authDirOf(home), 'bridge-state.json');
    await until(b, () => JSON.parse(fs.readFileSync(saved, 'utf8')).chats[ALICE].exists, 'the stored row noted in the saved state');
  });

  test('a person known by a hidden id and by a phone number is one conversation', async () => {
    const b = bridge();
    await b.connect();
    await b.history(chunk([
      // The chat comes keyed by the hidden id with the number beside it.
      { id: CHLOE_LID, pnJid: CHLOE, unreadCount: 0, conversationTimestamp: T0, messages: [stored(CHLOE_LID, 'Coucou', { at: T0 })] },
      { id: GROUP, name: 'Club', messages: [stored(GROUP, 'Hello', { participant: CHLOE_LID, at: T0 + 1 })] },
    ]));
    await b.event('sync');
    await b.receive([
      text(CHLOE_LID, 'Sans numéro', { at: T0 + 10, pushName: 'Chloé' }),
      // The user's own message: the alternate id is the user's own number.
      text(CHLOE_LID, 'Bien reçu', { fromMe: true, alt: ME, at: T0 + 11 }),
      text(GROUP, 'Dans le groupe', { participant: CHLOE_LID, alt: CHLOE, at: T0 + 12 }),
      // Someone new, with the number in the stanza.
      text(BOB_LID, 'Bonjour', { alt: BOB, at: T0 + 13, pushName: 'Bob' }),
    ]);
    await b.op('lidMapping', { lid: ALICE_LID, pn: ALICE });
    await b.receive([text(ALICE_LID, 'Et moi ?', { at: T0 + 14 })]);
    const relayed = await b.waitUntil(() => b.events.filter((e) => e.type === 'new_message').length === 5 && b.events.filter((e) => e.type === 'new_message'));
    assert.deepEqual(relayed.map((e) => [e.data.chat_id, e.data.sender_id]), [
      [CHLOE, CHLOE], [CHLOE, null], [GROUP, CHLOE], [BOB, BOB], [ALICE, ALICE],
    ]);
    await until(b, () => messagesOf(ALICE).length === 1 && messagesOf(CHLOE).length === 3, 'messages stored');

    const rows = server.stored('local_conversations');
    assert.deepEqual(rows.map((r) => [r.contact_id, r.contact_phone]).sort(), [
      [GROUP, GROUP], [ALICE, '+33611111111'], [CHLOE, '+33622222222'], [BOB, '+447700900123'],
    ].sort());
    assert.deepEqual(messagesOf(GROUP).map((m) => m.sender_id), [CHLOE, CHLOE]);
    assert.ok(server.stored('local_messages').every((m) => !String(m.sender_id).endsWith('@lid')));
    assert.equal(conversation(CHLOE).contact_name, 'Chloé');
  });

  test('unread counts are changes: +1 per incoming message, 0 when read, marked unread', async () => {
    const b = bridge();
    await b.connect();
    await b.history(chunk([{ id: ALICE, unreadCount: 0, conversationTimestamp: T0, messages: [stored(ALICE, 'Vu', { at: T0 })] }]));
    await b.event('sync');
    const has = (body) => () => server.stored('local_messages').some((m) => m.content === body);
    const steps = [
      ['two incoming messages', () => b.receive([text(ALICE, 'Un', { at: T0 + 1 }), text(ALICE, 'Deux', { at: T0 + 2 })]), has('Deux'), 2],
      ['a message of the user', () => b.receive([text(ALICE, 'Trois', { fromMe: true, at: T0 + 3 })]), has('Trois'), 2],
      ['read on the phone', () => b.op('syncActions', { actions: [markRead(ALICE, true)] }), null, 0],
      ['marked as unread', () => b.op('syncActions', { actions: [markRead(ALICE, false)] }), null, 1],
      ['one more incoming message', () => b.receive([text(ALICE, 'Quatre', { at: T0 + 4 })]), has('Quatre'), 2],
    ];
    for (const [what, act, done, unread] of steps) {
      await act();
      if (done) await until(b, done, `${what}: stored`);
      await until(b, () => conversation(ALICE).unread_count === unread && server.stored('local_sync_status')[0].total_unread === unread, `${what}: unread ${unread}`);
    }
  });

  test('the history ends with its last chunk; sync counts what was uploaded', async () => {
    const b = bridge();
    await b.connect();
    await b.op('buffer'); // the socket holds events back until the first history arrives
    await b.history(chunk([
      { id: ALICE, unreadCount: 1, conversationTimestamp: T0, messages: [stored(ALICE, 'a1', { at: T0 })] },
    ], { syncType: 0, progress: undefined, chunkOrder: 0 }));
    await b.op('flush');
    await b.history(chunk([
      { id: BOB, conversationTimestamp: T0 + 5, messages: [stored(BOB, 'b1', { at: T0 + 4 }), stored(BOB, 'b2', { at: T0 + 5 })] },
      { id: GROUP, name: 'Club', messages: [stored(GROUP, 'g1', { participant: ALICE, at: T0 + 6 })] },
    ], { progress: 60, chunkOrder: 1 }));
    // The library reports the recent history complete before it processes this chunk.
    await b.history(chunk([
      { id: CHLOE_LID, pnJid: CHLOE, messages: [stored(CHLOE_LID, 'c1', { at: T0 + 7 }), stored(CHLOE_LID, 'c2', { fromMe: true, at: T0 + 8 })] },
    ], { progress: 100, chunkOrder: 2, pushnames: [{ id: CHLOE_LID, pushname: 'Chloé' }] }));
    const sync = await b.event('sync');
    const atSync = { conversations: server.stored('local_conversations').length, messages: server.stored('local_messages').length };
    assert.deepEqual(sync, { conversations: 4, messages: 6, contacts: 3 }, 'people only: Alice, Bob, Chloé');
    assert.deepEqual(atSync, { conversations: sync.conversations, messages: sync.messages }, 'everything counted was stored before sync');
    assert.equal(b.events.filter((e) => e.type === 'sync').length, 1);
  });

  test('a message sent to the user through a broadcast list lands in the sender\'s chat', async () => {
    const b = bridge();
    await b.connect();
    await b.receive([
      text('1700000000@broadcast', 'Soirée samedi !', { participant: ALICE, at: T0, pushName: 'Alice' }),
      text('1700000000@broadcast', 'Ma liste', { participant: ME, fromMe: true, at: T0 + 1 }),
      text('status@broadcast', 'Une story', { participant: BOB, at: T0 + 2 }),
    ]);
    const msg = await b.event('new_message');
    assert.deepEqual([msg.chat_id, msg.sender_id, msg.content, msg.is_group], [ALICE, ALICE, 'Soirée samedi !', false]);
    await until(b, () => messagesOf(ALICE).length === 1 && conversation(ALICE).unread_count === 1, 'stored in Alice\'s chat');
    assert.equal(b.events.filter((e) => e.type === 'new_message').length, 1, 'own broadcast sends and stories are not messages');
    assert.equal(server.stored('local_conversations').length, 1);
  });

  test('edits and deletions reach the stored row; other kinds get a readable record', async () => {
    const b = bridge();
    await b.connect();
    const meeting = text(ALICE, 'On se voit à 18h', { at: T0 });
    const photo = incoming(ALICE, { imageMessage: { caption: 'La vue', mimetype: 'image/jpeg' } }, { at: T0 + 1 });
    const mine = text(ALICE, 'Je prends le pain', { fromMe: true, at: T0 + 2 });
    await b.receive([meeting, photo, mine]);
    await until(b, () => messagesOf(ALICE).length === 3, 'three messages stored');

    const protocol = (chat, fromMe, protocolMessage) => incoming(chat, { protocolMessage }, { fromMe, at: T0 + 60 });
    await b.receive([
      protocol(ALICE, false, { type: Type.MESSAGE_EDIT, key: { remoteJid: ALICE, fromMe: true, id: meeting.key.id }, editedMessage: { conversation: 'On se voit à 19h' }, timestampMs: (T0 + 60) * 1000 }),
      protocol(ALICE, false, { type: Type.REVOKE, key: { remoteJid: ALICE, fromMe: true, id: photo.key.id } }),
      protocol(ALICE, true, { type: Type.MESSAGE_EDIT, key: { remoteJid: ALICE, fromMe: true, id: mine.key.id }, editedMessage: { conversation: 'Je prends le pain et le vin' } }),
    ]);
    await until(b, () => messagesOf(ALICE).some((m) => m.status === 'deleted') && messagesOf(ALICE).some((m) => m.content === 'Je prends le pain et le vin'), 'edits and the deletion stored');
    assert.deepEqual(messagesOf(ALICE).map((m) => [m.content, m.content_type, m.media_url, m.status, m.timestamp]).sort(), [
      ['Je prends le pain et le vin', 'text', null, 'sent', '2023-11-14T22:13:22+00:00'],
      ['On se voit à 19h', 'text', null, 'delivered', '2023-11-14T22:13:20+00:00'],
      [null, 'image', null, 'deleted', '2023-11-14T22:13:21+00:00'],
    ].sort());
    await until(b, () => conversation(ALICE).last_message === 'Je prends le pain et le vin', 'the last message follows its edit');
    assert.equal(b.events.filter((e) => e.type === 'new_message').length, 3, 'edits and deletions are no new messages');

    const kinds = [
      [{ pollCreationMessageV3: { name: 'Resto ?', options: [{ optionName: 'Pizza' }, { optionName: 'Sushi' }], selectableOptionsCount: 1 } }, '📊 Resto ?\n• Pizza\n• Sushi'],
      [{ eventMessage: { name: 'Anniversaire', startTime: T0 + 86400, location: { name: 'Chez Bob' } } }, '📅 Anniversaire\n2023-11-15 22:13 UTC\nChez Bob'],
      [{ interactiveResponseMessage: { body: { text: 'Confirmer' }, nativeFlowResponseMessage: { name: 'galaxy_message' } } }, 'Confirmer'],
      [{ templateButtonReplyMessage: { selectedId: 'yes', selectedDisplayText: 'Oui' } }, 'Oui'],
      [{ contactMessage: { displayName: 'Dr Martin', vcard: 'BEGIN:VCARD\nFN:Dr Martin\nEND:VCARD' } }, '👤 Dr Martin'],
      [{ locationMessage: { degreesLatitude: 48.8584, degreesLongitude: 2.2945, name: 'Tour Eiffel' } }, '📍 Tour Eiffel'],
      [{ stickerMessage: { mimetype: 'image/webp' } }, 'Sticker'],
    ];
    await b.receive(kinds.map(([message], i) => incoming(BOB, message, { at: T0 + 100 + i })));
    const records = await b.waitUntil(() => {
      const got = b.events.filter((e) => e.type === 'new_message' && e.data.chat_id === BOB);
      return got.length === kinds.length && got;
    }, 'every kind relayed');
    assert.deepEqual(records.map((e) => e.data.content), kinds.map(([, shown]) => shown));
    await until(b, () => messagesOf(BOB).length === kinds.length, 'every kind stored');
  });

  const finalCases = [
    { code: 403, steps: [403] },
    { code: 411, steps: [411] },
    { code: 440, steps: [440] },
    { code: 401, steps: [401, 401], note: 'logged out again while linking afresh' },
  ];
  for (const { code, steps, note } of finalCases) {
    test(`close code ${code} ends the bridge for good${note ? ` (${note})` : ''}`, async () => {
      const b = bridge();
      await b.connect();
      // Held back by the library when the connection closes: still handled.
      await b.receive([text(ALICE, 'Juste avant', { at: T0 })]);
      for (let i = 0; i < steps.length; i += 1) {
        await b.report('socket', i + 1);
        await b.op('close', { code: steps[i] });
      }
      assert.deepEqual(await b.exited, { code: 1, signal: null });
      const statuses = b.events.filter((e) => e.type === 'status').map((e) => e.data);
      assert.deepEqual(statuses.at(-1), { status: 'stopped', reason: code, message: statuses.at(-1).message });
      assert.match(statuses.at(-1).message, /\w/);
      assert.ok(!statuses.some((s) => s.status === 'reconnecting'), JSON.stringify(statuses));
      assert.equal(b.ipc.filter((m) => m.event === 'socket').length, steps.length, 'no connection after the final status');
      assert.equal(b.events.filter((e) => e.type === 'new_message').length, 1);
      assert.deepEqual(messagesOf(ALICE).map((m) => m.content), ['Juste avant']);
    });
  }
});

describe('chat states that the history and live messages meet on', () => {
  test('a chat whose newest activity is a reaction or a call shows its last text', async () => {
    const b = bridge();
    await b.connect();
    const call = { message: { key: { remoteJid: BOB, fromMe: false, id: 'CALL1' }, messageTimestamp: T0 + 10, messageStubType: 40 } };
    await b.history(chunk([
      { id: ALICE, unreadCount: 0, conversationTimestamp: T0 + 10, messages: [
        stored(ALICE, 'Texte', { id: 'TXT1', at: T0 + 5 }),
        stored(ALICE, { reactionMessage: { key: { remoteJid: ALICE, fromMe: true, id: 'TXT0' }, text: '👍' } }, { at: T0 + 10 }),
      ] },
      { id: BOB, unreadCount: 0, conversationTimestamp: T0 + 10, messages: [stored(BOB, 'Allô ?', { at: T0 + 5 }), call] },
    ]));
    await b.event('sync');
    assert.deepEqual([ALICE, BOB].map((jid) => [conversation(jid).last_message, conversation(jid).last_message_at]), [
      ['Texte', '2023-11-14T22:13:25+00:00'],
      ['Allô ?', '2023-11-14T22:13:25+00:00'],
    ]);
  });

  test('a link that receives no history at all still ends with sync', async () => {
    const b = bridge({ env: { KEELHAVEN_WA_HISTORY_QUIET_MS: '300' } });
    await b.connect();
    assert.deepEqual(await b.event('sync'), { conversations: 0, messages: 0, contacts: 0 });
  });

  // Live messages of Alice and a RECENT chunk about her chat, in either order
  // and with the library holding its events back or not: each unread message
  // counts once.
  const LIVE = '3EB0LIVE0001';
  const unreadCases = [
    {
      name: 'a live message before a chunk that does not hold it',
      run: async (b) => {
        await b.receive([text(ALICE, 'En direct', { id: LIVE, at: T0 + 50 })]);
        await until(b, () => conversation(ALICE)?.unread_count === 1, 'the live message counted');
        await b.history(chunk([{ id: ALICE, unreadCount: 2, conversationTimestamp: T0 + 1, messages: [stored(ALICE, 'h1', { at: T0 }), stored(ALICE, 'h2', { at: T0 + 1 })] }]));
      },
      unread: 3,
    },
    {
      name: 'a live message held back with a chunk that holds it',
      run: async (b) => {
        await b.op('buffer');
        await b.receive([text(ALICE, 'En direct', { id: LIVE, at: T0 + 50 })]);
        await b.history(chunk([{ id: ALICE, unreadCount: 1, conversationTimestamp: T0 + 50, messages: [stored(ALICE, 'h1', { at: T0 }), stored(ALICE, 'En direct', { id: LIVE, at: T0 + 50 })] }]));
        await b.op('flush');
      },
      unread: 1,
    },
    {
      name: 'a live message after a chunk that holds it',
      run: async (b) => {
        await b.history(chunk([{ id: ALICE, unreadCount: 1, conversationTimestamp: T0 + 50, messages: [stored(ALICE, 'En direct', { id: LIVE, at: T0 + 50 })] }]));
        await b.event('sync');
        await b.receive([text(ALICE, 'En direct', { id: LIVE, at: T0 + 50 }), text(ALICE, 'Encore', { at: T0 + 60 })]);
        await until(b, () => conversation(ALICE)?.last_message === 'Encore', 'the next message stored');
      },
      unread: 2,
    },
  ];
  for (const { name, run, unread } of unreadCases) {
    test(`unread counts once: ${name}`, async () => {
      const b = bridge();
      await b.connect();
      await run(b);
      await b.event('sync');
      await until(b, () => conversation(ALICE).unread_count === unread, `unread ${unread}`);
      await until(b, () => server.stored('local_sync_status')[0]?.total_unread === unread, `status total ${unread}`);
    });
  }

  test('learning the number of a hidden id keeps the unread count and last message of both chats', async () => {
    const b = bridge();
    await b.connect();
    await b.history(chunk([
      { id: ALICE, unreadCount: 1, conversationTimestamp: T0, messages: [stored(ALICE, 'Ancien', { at: T0 })] },
      { id: ALICE_LID, unreadCount: 2, conversationTimestamp: T0 + 5, messages: [stored(ALICE_LID, 'Nouveau', { at: T0 + 5 })] },
    ]));
    await b.event('sync');
    await b.op('lidMapping', { lid: ALICE_LID, pn: ALICE });
    await until(b, () => conversation(ALICE).unread_count === 3, 'both counts under the number');
    assert.equal(conversation(ALICE).last_message, 'Nouveau');
    await until(b, () => server.stored('local_sync_status')[0]?.total_unread === 3, 'the status total');
  });
});

describe('reactions, replies and delivery of stored messages', () => {
  test('a reaction and its removal change the row they react to; no row of their own', async () => {
    const b = bridge();
    await b.connect();
    const photo = incoming(GROUP, { imageMessage: { caption: 'Sommet !', mimetype: 'image/jpeg', fileLength: 2048 } }, { participant: BOB, at: T0, pushName: 'Bob' });
    const answer = incoming(GROUP, { extendedTextMessage: { text: 'Bravo', contextInfo: { stanzaId: photo.key.id, participant: BOB } } }, { fromMe: true, at: T0 + 1 });
    await b.receive([photo, answer]);
    await until(b, () => messagesOf(GROUP).length === 2, 'both messages stored');
    const row = () => messagesOf(GROUP).find((m) => m.external_id === `${GROUP}|0|${photo.key.id}`);
    assert.equal(messagesOf(GROUP).find((m) => m.content === 'Bravo').reply_to, row().external_id);
    assert.deepEqual(row().attachments, [{ path: null, mime: 'image/jpeg', name: null, size: 2048, is_sticker: false, is_audio: false }]);

    const react = (from, emoji, at) => incoming(GROUP, { reactionMessage: { key: { remoteJid: GROUP, fromMe: false, id: photo.key.id, participant: BOB }, text: emoji, senderTimestampMs: at * 1000 } },
      from === 'me' ? { fromMe: true, at } : { participant: from, at });
    const steps = [
      [react('me', '❤️', T0 + 10), [['❤️', null, true]]],
      [react(ALICE, '👍', T0 + 11), [['❤️', null, true], ['👍', ALICE, false]]],
      [react('me', '🔥', T0 + 12), [['👍', ALICE, false], ['🔥', null, true]]],
      [react('me', '', T0 + 13), [['👍', ALICE, false]]],
    ];
    for (const [reaction, expected] of steps) {
      await b.receive([reaction]);
      await until(b, () => JSON.stringify(row().reactions.map((r) => [r.emoji, r.sender, r.is_from_me])) === JSON.stringify(expected), `reactions ${JSON.stringify(expected)}`);
    }
    assert.deepEqual(row().reactions, [{ type: 'emoji', emoji: '👍', sender: ALICE, is_from_me: false, timestamp: '2023-11-14T22:13:31+00:00' }]);
    assert.equal(messagesOf(GROUP).length, 2, 'reactions are no rows');
    assert.equal(b.events.filter((e) => e.type === 'new_message').length, 2, 'nor new messages');
    assert.equal(conversation(GROUP).last_message, 'Bravo');
  });

  test('the delivery of the user\'s own messages follows their receipts, forward only', async () => {
    const b = bridge();
    await b.connect();
    const mine = text(BOB, 'Tu arrives ?', { fromMe: true, at: T0 });
    await b.receive([mine]);
    const row = () => messagesOf(BOB)[0];
    await until(b, () => row()?.status === 'sent', 'sent');
    const receipt = (status) => b.libraryEvent('messages.update', [{ key: { remoteJid: BOB, fromMe: true, id: mine.key.id }, update: { status } }]);
    await receipt(4);
    await until(b, () => row().status === 'read', 'read');
    await receipt(3); // a late delivery receipt
    await receipt(0); // a send that failed after all
    await until(b, () => row().status === 'failed', 'failed');
    assert.deepEqual(server.requests.filter((r) => r.method === 'PATCH').map((r) => r.body.status), ['read', 'failed']);
  });
});
