// What the bridge learns about the account and keeps between runs, beside
// the credentials: names of people and groups, the hidden ids (…@lid) that
// stand for phone numbers, what it knows of each chat (unread count, last
// message, what the backend already holds) and a bounded index from
// WhatsApp message ids to the key of their stored row, so that edits and
// deletions can reach that row.
//
// After a restart the protocol library sends no history and no contact list
// again, so without this file the first message of a chat would upload its
// number as its name and a fresh unread count over the good values.

import { isLidJid, isPhoneJid, normalizeJid } from './messages.mjs';

export const STATE_FILE = 'bridge-state.json';
const VERSION = 2;
const LIVE_UNREAD_MAX = 500;
export const MESSAGE_INDEX_MAX = 2000;

// How sure a name is: a name the user chose (address book, group subject)
// beats the name a person gave himself, which beats none (the number).
export const NAME_NONE = 0;
export const NAME_OWN = 1;
export const NAME_CHOSEN = 2;

function newChat(id) {
  return {
    id,
    unread: 0,
    unreadKnown: false, // the count is a total, not only what this run saw
    lastSeconds: 0,
    lastMessage: null,
    lastAt: null,
    lastId: null, // the last message's id; null while only the chat's time is known
    liveUnread: [], // ids of incoming messages counted since the count was last a total
    exists: false, // the backend holds a row for this chat
    rowId: null, // the backend's id of that row, when known
    stored: null, // rank of the name the backend holds, when known
  };
}

export class Directory {
  constructor() {
    this.onChange = () => {}; // called on every change, after `dirty` is set
    this.onChatMoved = () => {}; // (phone-number id): a hidden id's chat joined it
    this.reset();
  }

  reset() {
    this.names = new Map(); // person or group id → {name, rank}
    this.lids = new Map(); // hidden id → phone-number id
    this.pns = new Map(); // phone-number id → hidden id
    this.chats = new Map(); // chat id → chat state
    this.messages = new Map(); // external id → {reactions, status}, oldest first
    this.backend = null; // the backend and user that `exists`, `rowId` and `stored` belong to
    this.historyPending = false; // linked, and the history of the link not received yet
    this.dirty = true;
  }

  static fromJSON(value) {
    const dir = new Directory();
    if (!value || typeof value !== 'object' || (value.version !== VERSION && value.version !== 1)) return dir;
    const entries = (obj) => (obj && typeof obj === 'object' ? Object.entries(obj) : []);
    for (const [jid, entry] of entries(value.names)) {
      if (typeof entry?.name === 'string' && Number.isInteger(entry.rank)) dir.names.set(jid, { name: entry.name, rank: entry.rank });
    }
    for (const [lid, pn] of entries(value.lids)) dir.setLid(lid, pn);
    for (const [jid, chat] of entries(value.chats)) {
      if (chat && typeof chat === 'object') dir.chats.set(jid, { ...newChat(jid), ...chat, id: jid });
    }
    for (const [jid, chat] of dir.chats) if (!Array.isArray(chat.liveUnread)) chat.liveUnread = [];
    if (value.version === VERSION) {
      for (const [id, entry] of entries(value.messages)) {
        if (entry && typeof entry === 'object' && Array.isArray(entry.reactions)) dir.messages.set(id, entry);
      }
      dir.historyPending = value.historyPending === true;
    }
    dir.backend = typeof value.backend === 'string' ? value.backend : null;
    dir.dirty = false;
    return dir;
  }

  toJSON() {
    return {
      version: VERSION,
      backend: this.backend,
      names: Object.fromEntries(this.names),
      lids: Object.fromEntries(this.lids),
      chats: Object.fromEntries(this.chats),
      messages: Object.fromEntries(this.messages),
      historyPending: this.historyPending,
    };
  }

  touch() {
    this.dirty = true;
    this.onChange();
  }

  // The stored rows belong to another backend or user from now on: forget
  // what the backend holds.
  useBackend(identity) {
    if (identity === null || identity === this.backend) return;
    this.backend = identity;
    for (const chat of this.chats.values()) {
      chat.exists = false;
      chat.rowId = null;
      chat.stored = null;
    }
    this.touch();
  }

  setLid(lid, pn) {
    this.lids.set(lid, pn);
    this.pns.set(pn, lid);
  }

  // The phone-number form of a person id where it is known, else the id.
  resolve(jid) {
    const id = normalizeJid(jid);
    if (isLidJid(id) && this.lids.has(id)) return this.lids.get(id);
    return id;
  }

  // Records that a hidden id and a phone-number id are one person. What is
  // known under the hidden id moves to the phone-number id. Returns true
  // when the pair is new.
  learnLid(a, b) {
    const x = normalizeJid(a);
    const y = normalizeJid(b);
    const lid = isLidJid(x) ? x : isLidJid(y) ? y : null;
    const pn = isPhoneJid(x) ? x : isPhoneJid(y) ? y : null;
    if (!lid || !pn || this.lids.get(lid) === pn) return false;
    this.setLid(lid, pn);
    const name = this.names.get(lid);
    const known = this.names.get(pn);
    if (name && (!known || known.rank < name.rank)) this.names.set(pn, name);
    const chat = this.chats.get(lid);
    if (chat) {
      // The row stored under the hidden id stays where it is; the chat goes
      // on under the phone number, with what was known under either id.
      this.chats.delete(lid);
      const known = this.chats.get(pn);
      if (!known) {
        this.chats.set(pn, { ...chat, id: pn, exists: false, rowId: null, stored: null });
      } else {
        known.unread += chat.unread;
        known.unreadKnown = known.unreadKnown && chat.unreadKnown;
        known.liveUnread = [...known.liveUnread, ...chat.liveUnread].slice(-LIVE_UNREAD_MAX);
        const newer = chat.lastId !== null && (known.lastId === null || chat.lastSeconds > known.lastSeconds);
        const only = chat.lastId === null && known.lastId === null && chat.lastSeconds > known.lastSeconds;
        if (newer || only) {
          Object.assign(known, { lastSeconds: chat.lastSeconds, lastMessage: chat.lastMessage, lastAt: chat.lastAt, lastId: chat.lastId });
        }
      }
      this.onChatMoved(pn);
    }
    this.touch();
    return true;
  }

  // Learns a name for a person or group. A weaker name never replaces a
  // stronger one. Returns true when the name changed.
  learnName(jid, name, rank) {
    if (typeof name !== 'string' || name.trim() === '') return false;
    const id = this.resolve(jid);
    if (!id) return false;
    const known = this.names.get(id);
    if (known && (known.rank > rank || (known.rank === rank && known.name === name))) return false;
    this.names.set(id, { name, rank });
    const lid = this.pns.get(id);
    if (lid) this.names.set(lid, { name, rank });
    this.touch();
    return true;
  }

  // The best name known for an id, under either of its forms: {name, rank}
  // or null.
  nameOf(jid) {
    const id = this.resolve(jid);
    const candidates = [this.names.get(id), this.names.get(normalizeJid(jid)), this.names.get(this.pns.get(id))];
    let best = null;
    for (const c of candidates) if (c && (!best || c.rank > best.rank)) best = c;
    return best;
  }

  chat(jid) {
    let chat = this.chats.get(jid);
    if (!chat) {
      chat = newChat(jid);
      this.chats.set(jid, chat);
      this.touch();
    }
    return chat;
  }

  // Notes an incoming message counted as unread since the count was a total.
  countLive(chat, id) {
    chat.liveUnread.push(id);
    if (chat.liveUnread.length > LIVE_UNREAD_MAX) chat.liveUnread.shift();
    this.touch();
  }

  message(id) {
    return this.messages.get(id) ?? null;
  }

  indexMessage(id, entry) {
    if (typeof id !== 'string' || id === '') return;
    this.messages.delete(id);
    this.messages.set(id, entry);
    while (this.messages.size > MESSAGE_INDEX_MAX) this.messages.delete(this.messages.keys().next().value);
    this.touch();
  }
}
