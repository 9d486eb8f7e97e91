// Turns the protocol library's messages into the plain records that the
// bridge emits and uploads, names the kinds of chat ids, and reads the
// recipient of a send command.

import { rfc3339FromSeconds } from './times.mjs';

// Containers whose `message` holds the real content (disappearing, view-once,
// captioned document, edited, album child…).
const WRAPPERS = [
  'ephemeralMessage',
  'viewOnceMessage',
  'viewOnceMessageV2',
  'viewOnceMessageV2Extension',
  'documentWithCaptionMessage',
  'editedMessage',
  'associatedChildMessage',
  'groupMentionedMessage',
  'botInvokeMessage',
  'botForwardedMessage',
  'lottieStickerMessage',
  'pollCreationMessageV4',
  'questionMessage',
];

// Removes the wrappers around the content of a message.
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

const text = (value) => (typeof value === 'string' && value.trim() !== '' ? value : null);
const firstText = (...values) => values.map(text).find((v) => v !== null) ?? null;
const lines = (...values) => values.filter((v) => v !== null && v !== undefined && v !== '').join('\n') || null;

// The full name of a vCard (FN), for a shared contact without a display name.
function vcardName(vcard) {
  const match = /^FN(?:;[^:\r\n]*)?:(.*)$/m.exec(typeof vcard === 'string' ? vcard : '');
  return match ? text(match[1].trim()) : null;
}

function contactText(contact) {
  return firstText(contact?.displayName, vcardName(contact?.vcard));
}

function locationText(loc) {
  const place = firstText(loc.name, loc.address, loc.caption, loc.comment);
  const lat = toNumber(loc.degreesLatitude);
  const lon = toNumber(loc.degreesLongitude);
  const coords = Number.isFinite(lat) && Number.isFinite(lon) ? `${lat},${lon}` : null;
  return `📍 ${place ?? coords ?? ''}`.trim();
}

function pollText(poll) {
  const options = (poll.options || []).map((o) => text(o?.optionName)).filter(Boolean);
  return lines(`📊 ${text(poll.name) ?? ''}`.trim(), ...options.map((o) => `• ${o}`));
}

function eventText(event) {
  const start = rfc3339FromSeconds(toNumber(event.startTime) || NaN);
  const when = start ? `${start.slice(0, 10)} ${start.slice(11, 16)} UTC` : null;
  const place = event.location ? firstText(event.location.name, event.location.address) : null;
  return lines(`📅 ${text(event.name) ?? ''}`.trim(), when, place, text(event.description));
}

// The text of a business message with buttons, a list or a template.
function templateText(m) {
  const t = m.templateMessage;
  const hydrated = t?.hydratedTemplate || t?.hydratedFourRowTemplate;
  if (hydrated) return lines(text(hydrated.hydratedTitleText), text(hydrated.hydratedContentText), text(hydrated.hydratedFooterText));
  const interactive = t?.interactiveMessageTemplate || m.interactiveMessage;
  if (interactive) return lines(text(interactive.header?.title), text(interactive.body?.text), text(interactive.footer?.text));
  if (m.buttonsMessage) return lines(text(m.buttonsMessage.text), text(m.buttonsMessage.contentText), text(m.buttonsMessage.footerText));
  if (m.listMessage) return lines(text(m.listMessage.title), text(m.listMessage.description), text(m.listMessage.footerText));
  return null;
}

// Content text and kind of a message; null when the message carries nothing
// to show (protocol messages, reactions, poll votes, key distribution…).
export function describeContent(message) {
  const m = unwrap(message);
  if (!m) return null;
  if (typeof m.conversation === 'string' && m.conversation !== '') return { content: m.conversation, content_type: 'text' };
  if (m.extendedTextMessage) return { content: text(m.extendedTextMessage.text), content_type: 'text' };
  if (m.imageMessage) return { content: text(m.imageMessage.caption), content_type: 'image' };
  if (m.stickerMessage) return { content: 'Sticker', content_type: 'image' };
  if (m.videoMessage) return { content: text(m.videoMessage.caption), content_type: 'video' };
  if (m.ptvMessage) return { content: text(m.ptvMessage.caption), content_type: 'video' };
  if (m.audioMessage) return { content: null, content_type: 'audio' };
  if (m.documentMessage) {
    return {
      content: text(m.documentMessage.caption),
      content_type: 'file',
      media_name: firstText(m.documentMessage.fileName, m.documentMessage.title),
    };
  }
  if (m.locationMessage) return { content: locationText(m.locationMessage), content_type: 'text' };
  if (m.liveLocationMessage) return { content: locationText(m.liveLocationMessage), content_type: 'text' };
  if (m.contactMessage) return { content: `👤 ${contactText(m.contactMessage) ?? ''}`.trim(), content_type: 'text' };
  if (m.contactsArrayMessage) {
    const names = (m.contactsArrayMessage.contacts || []).map(contactText).filter(Boolean);
    const shown = names.length > 0 ? names.join(', ') : text(m.contactsArrayMessage.displayName);
    return { content: `👤 ${shown ?? ''}`.trim(), content_type: 'text' };
  }
  const poll = m.pollCreationMessage || m.pollCreationMessageV2 || m.pollCreationMessageV3 || m.pollCreationMessageV5;
  if (poll) return { content: pollText(poll), content_type: 'text' };
  if (m.eventMessage) return { content: eventText(m.eventMessage), content_type: 'text' };
  if (m.buttonsResponseMessage) {
    return { content: firstText(m.buttonsResponseMessage.selectedDisplayText, m.buttonsResponseMessage.selectedButtonId), content_type: 'text' };
  }
  if (m.templateButtonReplyMessage) {
    return { content: firstText(m.templateButtonReplyMessage.selectedDisplayText, m.templateButtonReplyMessage.selectedId), content_type: 'text' };
  }
  if (m.listResponseMessage) {
    const list = m.listResponseMessage;
    return { content: firstText(list.title, list.description, list.singleSelectReply?.selectedRowId), content_type: 'text' };
  }
  if (m.interactiveResponseMessage) {
    const reply = m.interactiveResponseMessage;
    return { content: firstText(reply.body?.text, reply.nativeFlowResponseMessage?.name), content_type: 'text' };
  }
  if (m.templateMessage || m.interactiveMessage || m.buttonsMessage || m.listMessage) {
    return { content: templateText(m), content_type: 'text' };
  }
  if (m.groupInviteMessage) return { content: `👥 ${text(m.groupInviteMessage.groupName) ?? ''}`.trim(), content_type: 'text' };
  return null;
}

// ---- chat ids ---------------------------------------------------------------

// "<user>[_agent][:device]@<server>" to "<user>@<server>", with the servers of
// hosted accounts and the old "c.us" folded into the two person servers.
export function normalizeJid(jid) {
  if (typeof jid !== 'string') return null;
  const at = jid.indexOf('@');
  if (at <= 0) return null;
  let server = jid.slice(at + 1);
  const user = jid.slice(0, at).split(':')[0].split('_')[0];
  if (user === '') return null;
  if (server === 'c.us' || server === 'hosted') server = 's.whatsapp.net';
  else if (server === 'hosted.lid') server = 'lid';
  return `${user}@${server}`;
}

export const isGroupJid = (jid) => typeof jid === 'string' && jid.endsWith('@g.us');
export const isLidJid = (jid) => typeof jid === 'string' && jid.endsWith('@lid');
export const isPhoneJid = (jid) => typeof jid === 'string' && jid.endsWith('@s.whatsapp.net');
export const isPersonJid = (jid) => isPhoneJid(jid) || isLidJid(jid);
export const isStatusJid = (jid) => jid === 'status@broadcast';
// A broadcast list: its messages reach each recipient in his one-to-one chat.
export const isBroadcastListJid = (jid) => typeof jid === 'string' && jid.endsWith('@broadcast') && !isStatusJid(jid);

// Chats that are conversations of the user: people and groups (not stories,
// broadcast lists as such, channels or bots).
export function isConversationJid(jid) {
  return isPersonJid(jid) || isGroupJid(jid);
}

// "+<digits>" for a phone-number chat id, the id itself for a group, null
// for anything else (a hidden id is no phone number).
export function phoneOf(jid) {
  const match = /^(\d+)@s\.whatsapp\.net$/.exec(normalizeJid(jid) || '');
  if (match) return `+${match[1]}`;
  return isGroupJid(jid) ? jid : null;
}

// ---- records ------------------------------------------------------------------

// The record of one message as the bridge emits it; null when there is
// nothing to show or the message has no id. `ids` gives the chat and author
// as the bridge resolved them: {chatId, senderId, chatName, senderName}.
// `timestamp` is null when WhatsApp gave a time outside the years 0001–9999.
export function messageRecord(msg, ids) {
  const id = msg?.key?.id;
  if (typeof id !== 'string' || id === '') return null;
  const described = describeContent(msg.message);
  if (!described) return null;
  const fromMe = Boolean(msg.key?.fromMe);
  const raw = msg.messageTimestamp;
  const seconds = raw === null || raw === undefined ? Math.floor(Date.now() / 1000) : toNumber(raw);
  const status = toNumber(msg.status);
  return {
    id,
    chat_id: ids.chatId,
    chat_name: ids.chatName ?? null,
    is_group: isGroupJid(ids.chatId),
    from_me: fromMe,
    sender_id: fromMe ? null : ids.senderId ?? null,
    sender_name: fromMe ? null : ids.senderName ?? null,
    content: described.content ?? null,
    content_type: described.content_type,
    media_name: described.media_name ?? null,
    timestamp: rfc3339FromSeconds(seconds),
    // READ (4) and PLAYED (5) of the library's delivery states.
    is_read: status !== null && status >= 4,
  };
}

// ---- what a row shows besides the record ----------------------------------------

// The library's delivery states of a message.
const STATUS_ERROR = 0;
const STATUS_DELIVERY_ACK = 3;
const STATUS_READ = 4;

// The row status of a message: the user's own follow their delivery
// ("failed", "sent" — also while sending —, "delivered", "read"); others'
// are "read" or "delivered".
export function rowStatus(fromMe, status) {
  const code = toNumber(status);
  if (!fromMe) return code !== null && code >= STATUS_READ ? 'read' : 'delivered';
  if (code === STATUS_ERROR) return 'failed';
  if (code === null || code < STATUS_DELIVERY_ACK) return 'sent';
  return code >= STATUS_READ ? 'read' : 'delivered';
}

const MEDIA = [
  ['imageMessage', {}],
  ['videoMessage', {}],
  ['ptvMessage', {}],
  ['audioMessage', { is_audio: true }],
  ['documentMessage', {}],
  ['stickerMessage', { is_sticker: true }],
];

// The attachments of a message as the page lists them: {path, mime, name,
// size, is_sticker, is_audio}; WhatsApp's media live on its servers, so
// `path` is null.
export function attachmentsOf(message) {
  const m = unwrap(message);
  if (!m) return [];
  const out = [];
  for (const [kind, flags] of MEDIA) {
    const media = m[kind];
    if (!media) continue;
    const size = toNumber(media.fileLength);
    out.push({
      path: null,
      mime: text(media.mimetype),
      name: kind === 'documentMessage' ? firstText(media.fileName, media.title) : null,
      size: Number.isFinite(size) ? size : null,
      is_sticker: Boolean(flags.is_sticker),
      is_audio: Boolean(flags.is_audio),
    });
  }
  return out;
}

// The message a message answers, as its context names it: {id, participant,
// remoteJid} (participant: its author; remoteJid: its chat when it is
// another one), or null.
export function quotedOf(message) {
  const m = unwrap(message);
  if (!m || typeof m !== 'object') return null;
  for (const value of Object.values(m)) {
    const context = value && typeof value === 'object' ? value.contextInfo : null;
    if (context && typeof context.stanzaId === 'string' && context.stanzaId !== '') {
      return { id: context.stanzaId, participant: context.participant || null, remoteJid: context.remoteJid || null };
    }
  }
  return null;
}

// The id under which a message is stored: its chat (one form), its direction
// and WhatsApp's id, which alone is unique only per sender.
export function externalId(chatId, fromMe, id) {
  return `${chatId}|${fromMe ? 1 : 0}|${id}`;
}

// The chat id for the `to` of a send command: a full chat id as it is, or a
// phone number in international form ("+33 6 12 34 56 78", "0033612345678",
// "33612345678"). Returns null when `to` is neither.
export function recipientJid(to) {
  if (typeof to !== 'string') return null;
  const value = to.trim();
  if (value.includes('@')) {
    return /^[0-9A-Za-z.:_-]+@(s\.whatsapp\.net|g\.us|lid|c\.us)$/.test(value)
      ? value.replace(/@c\.us$/, '@s.whatsapp.net')
      : null;
  }
  let digits = value.replace(/[\s().-]/g, '');
  if (digits.startsWith('+')) digits = digits.slice(1);
  else if (digits.startsWith('00')) digits = digits.slice(2);
  if (!/^[1-9]\d{5,14}$/.test(digits)) return null;
  return `${digits}@s.whatsapp.net`;
}
