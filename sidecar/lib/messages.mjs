// Turns the protocol library's messages, chats and contacts into the plain
// records that the bridge emits and uploads, and recipients into chat ids.

import { rfc3339FromSeconds } from './backend.mjs';

const WRAPPERS = [
  'ephemeralMessage',
  'viewOnceMessage',
  'viewOnceMessageV2',
  'viewOnceMessageV2Extension',
  'documentWithCaptionMessage',
  'editedMessage',
  'groupMentionedMessage',
  'botInvokeMessage',
  'lottieStickerMessage',
];

// Removes the wrappers (disappearing, view-once, captioned document…) around
// the content of a message.
export function unwrap(message) {
  let m = message;
  for (let depth = 0; m && depth < 8; depth += 1) {
    const wrapper = WRAPPERS.find((w) => m[w]?.message);
    if (!wrapper) break;
    m = m[wrapper].message;
  }
  return m || null;
}

// Long-like values of the library (protobuf int64) and plain numbers to a number.
export function toNumber(value) {
  if (value === null || value === undefined) return null;
  if (typeof value === 'number') return value;
  if (typeof value === 'bigint') return Number(value);
  if (typeof value === 'string') return Number(value);
  if (typeof value.toNumber === 'function') return value.toNumber();
  if (typeof value.low === 'number' && typeof value.high === 'number') return value.high * 2 ** 32 + (value.low >>> 0);
  return Number(value);
}

// Content text and kind of a message; null when the message carries nothing
// to show (protocol messages, reactions, key distribution…).
export function describeContent(message) {
  const m = unwrap(message);
  if (!m) return null;
  if (typeof m.conversation === 'string' && m.conversation !== '') return { content: m.conversation, content_type: 'text' };
  if (m.extendedTextMessage) return { content: m.extendedTextMessage.text || null, content_type: 'text' };
  if (m.imageMessage) return { content: m.imageMessage.caption || null, content_type: 'image' };
  if (m.stickerMessage) return { content: null, content_type: 'image' };
  if (m.videoMessage) return { content: m.videoMessage.caption || null, content_type: 'video' };
  if (m.ptvMessage) return { content: m.ptvMessage.caption || null, content_type: 'video' };
  if (m.audioMessage) return { content: null, content_type: 'audio' };
  if (m.documentMessage) {
    return {
      content: m.documentMessage.caption || null,
      content_type: 'file',
      media_name: m.documentMessage.fileName || m.documentMessage.title || null,
    };
  }
  if (m.locationMessage || m.liveLocationMessage) {
    const loc = m.locationMessage || m.liveLocationMessage;
    const name = loc.name || loc.address || loc.caption;
    return { content: name || `${loc.degreesLatitude},${loc.degreesLongitude}`, content_type: 'text' };
  }
  if (m.contactMessage) return { content: m.contactMessage.displayName || null, content_type: 'text' };
  if (m.contactsArrayMessage) return { content: m.contactsArrayMessage.displayName || null, content_type: 'text' };
  if (m.pollCreationMessage || m.pollCreationMessageV2 || m.pollCreationMessageV3) {
    const poll = m.pollCreationMessage || m.pollCreationMessageV2 || m.pollCreationMessageV3;
    return { content: poll.name || null, content_type: 'text' };
  }
  if (m.buttonsResponseMessage) return { content: m.buttonsResponseMessage.selectedDisplayText || null, content_type: 'text' };
  if (m.listResponseMessage) return { content: m.listResponseMessage.title || null, content_type: 'text' };
  return null;
}

export function isGroupJid(jid) {
  return typeof jid === 'string' && jid.endsWith('@g.us');
}

// Chats that are not conversations with people: stories and broadcast lists.
export function isIgnoredChat(jid) {
  return typeof jid !== 'string' || jid === '' || jid === 'status@broadcast' || jid.endsWith('@broadcast') || jid.endsWith('@newsletter');
}

// "+<digits>" for a phone-number chat id, the chat id itself otherwise.
export function phoneOf(jid) {
  const match = /^(\d+)(?::\d+)?@s\.whatsapp\.net$/.exec(jid || '');
  return match ? `+${match[1]}` : jid;
}

// The record of one message as the bridge emits it; null when there is
// nothing to show. `chatName` names the chat when it is known.
export function messageRecord(msg, chatName = null) {
  const chatId = msg?.key?.remoteJid;
  if (isIgnoredChat(chatId)) return null;
  const described = describeContent(msg.message);
  if (!described) return null;
  const fromMe = Boolean(msg.key.fromMe);
  const group = isGroupJid(chatId);
  const senderId = fromMe ? null : group ? msg.key.participant || msg.participant || null : chatId;
  const seconds = toNumber(msg.messageTimestamp) ?? Math.floor(Date.now() / 1000);
  const status = toNumber(msg.status);
  return {
    id: msg.key.id ?? null,
    chat_id: chatId,
    chat_name: chatName,
    is_group: group,
    from_me: fromMe,
    sender_id: senderId,
    sender_name: fromMe ? null : msg.pushName || null,
    content: described.content ?? null,
    content_type: described.content_type,
    media_name: described.media_name ?? null,
    timestamp: rfc3339FromSeconds(seconds),
    // READ (4) and PLAYED (5) of the library's delivery states.
    is_read: status !== null && status >= 4,
  };
}

// The chat id for the `to` of a send command: a full chat id as it is, or a
// phone number in international form ("+33 6 12 34 56 78", "0033612345678",
// "33612345678"). Returns null when `to` is neither.
export function recipientJid(to) {
  if (typeof to !== 'string') return null;
  const text = to.trim();
  if (text.includes('@')) {
    return /^[0-9A-Za-z.:_-]+@(s\.whatsapp\.net|g\.us|lid|c\.us)$/.test(text)
      ? text.replace(/@c\.us$/, '@s.whatsapp.net')
      : null;
  }
  let digits = text.replace(/[\s().-]/g, '');
  if (digits.startsWith('+')) digits = digits.slice(1);
  else if (digits.startsWith('00')) digits = digits.slice(2);
  if (!/^[1-9]\d{5,14}$/.test(digits)) return null;
  return `${digits}@s.whatsapp.net`;
}
