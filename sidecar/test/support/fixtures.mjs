// Accounts, chats and message builders shared by the bridge's tests. The
// objects are what the library's decoder and history sync carry; the stand-in
// socket turns them into the library's own types.

export const ME = '33600000000@s.whatsapp.net';
export const ALICE = '33611111111@s.whatsapp.net';
export const ALICE_LID = '111111111111111@lid';
export const BOB = '447700900123@s.whatsapp.net';
export const BOB_LID = '122222222222222@lid';
export const CHLOE = '33622222222@s.whatsapp.net';
export const CHLOE_LID = '133333333333333@lid';
export const GROUP = '120363000000000001@g.us';

export const T0 = 1700000000; // 2023-11-14T22:13:20Z

let ids = 0;
const nextId = () => `3EB0${String(++ids).padStart(8, '0')}`;

// A message as the socket receives it. `chat` is the key's remoteJid;
// options: id, fromMe, participant, alt (remoteJidAlt or participantAlt as
// the stanza gives them), at (seconds), pushName, status.
export function incoming(chat, message, { id = nextId(), fromMe = false, participant, alt, at = T0, pushName, status } = {}) {
  const key = { remoteJid: chat, fromMe, id };
  if (participant) key.participant = participant;
  if (alt) {
    if (chat.endsWith('@g.us')) key.participantAlt = alt;
    else key.remoteJidAlt = alt;
  }
  const stanza = { key, message, messageTimestamp: at };
  if (pushName) stanza.pushName = pushName;
  if (status !== undefined) stanza.status = status;
  return stanza;
}

export const text = (chat, body, options) => incoming(chat, { conversation: body }, options);

// A message inside a history chunk (a WebMessageInfo).
export function stored(chat, body, { id = nextId(), fromMe = false, participant, at = T0, status } = {}) {
  const key = { remoteJid: chat, fromMe, id };
  if (participant) key.participant = participant;
  const message = typeof body === 'string' ? { conversation: body } : body;
  const info = { key, message, messageTimestamp: at };
  if (status !== undefined) info.status = status;
  return { message: info };
}

// One chunk of the history sync (HistorySync), RECENT unless said otherwise.
export function chunk(conversations, { syncType = 3, progress = 100, chunkOrder = 1, ...rest } = {}) {
  return { syncType, progress, chunkOrder, conversations, ...rest };
}

// An app-state contact action: the address-book name of a phone number.
export const contactAction = (jid, fullName, lidJid) => ({ index: ['contact', jid], value: { contactAction: { fullName, lidJid } } });

// An app-state action marking a chat read (true) or unread (false).
export const markRead = (jid, read) => ({ index: ['markChatAsRead', jid], value: { markChatAsReadAction: { read } } });
