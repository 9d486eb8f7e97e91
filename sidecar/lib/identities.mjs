// Who is who: the linked account's own ids, the one form of a person's id
// (the phone number where known, from what the bridge learned or from the
// library's own mapping), the chat and author of a message, and the names
// learned along the way.

import { NAME_CHOSEN, NAME_OWN } from './directory.mjs';
import { externalId, isBroadcastListJid, isGroupJid, isLidJid, isPersonJid, isPhoneJid, isStatusJid, normalizeJid } from './messages.mjs';

export class Identities {
  // directory: what the bridge knows; socket(): the current socket or null;
  // onNamed(id): a name of a known chat changed.
  constructor({ directory, socket, log, onNamed = () => {} }) {
    this.directory = directory;
    this.socket = socket;
    this.log = log;
    this.onNamed = onNamed;
    this.me = new Set(); // the linked account's own ids
  }

  setUser(user) {
    this.me = new Set([normalizeJid(user?.id), normalizeJid(user?.lid)].filter(Boolean));
  }

  isMe(jid) {
    const id = normalizeJid(jid);
    return id !== null && (this.me.has(id) || this.me.has(this.directory.resolve(id)));
  }

  learnName(jid, name, rank) {
    if (!this.directory.learnName(jid, name, rank)) return;
    const id = this.directory.resolve(jid);
    if (this.directory.chats.has(id)) this.onNamed(id);
  }

  // The phone-number form of a person id where it is known: from what the
  // bridge learned, else from the library's own mapping.
  async resolve(jid) {
    const id = normalizeJid(jid);
    if (!isLidJid(id)) return id;
    const known = this.directory.lids.get(id);
    if (known) return known;
    const mapping = this.socket()?.signalRepository?.lidMapping;
    if (typeof mapping?.getPNForLID === 'function') {
      try {
        const pn = normalizeJid(await mapping.getPNForLID(id));
        if (isPhoneJid(pn)) {
          this.directory.learnLid(id, pn);
          return pn;
        }
      } catch (err) {
        this.log('reading the phone number of a hidden id failed:', err?.message ?? err);
      }
    }
    return id;
  }

  // The chat and author of a message in their one form: {chatId, senderId},
  // or null when the message belongs to no conversation (stories, channels,
  // the user's own broadcast-list sends).
  async resolveMessage(msg) {
    const key = msg?.key || {};
    const remote = normalizeJid(key.remoteJid);
    if (!remote || isStatusJid(remote)) return null;
    const fromMe = Boolean(key.fromMe);
    // For the user's own messages the alternate ids are the user's own.
    if (isBroadcastListJid(remote)) {
      if (fromMe) return null;
      const author = normalizeJid(key.participant || msg.participant);
      if (!isPersonJid(author)) return null;
      this.directory.learnLid(author, key.participantAlt || key.remoteJidAlt);
      const chatId = await this.resolve(author);
      return { chatId, senderId: chatId };
    }
    if (isGroupJid(remote)) {
      let senderId = null;
      if (!fromMe) {
        const author = normalizeJid(key.participant || msg.participant);
        if (author) {
          this.directory.learnLid(author, key.participantAlt);
          senderId = await this.resolve(author);
        }
      }
      return { chatId: remote, senderId };
    }
    if (!isPersonJid(remote)) return null;
    if (!fromMe) this.directory.learnLid(remote, key.remoteJidAlt);
    const chatId = await this.resolve(remote);
    return { chatId, senderId: fromMe ? null : chatId };
  }

  // The stored id of the message that `quoted` (see quotedOf) answers, in
  // the chat `chatId`; null when there is none.
  async quotedId(quoted, chatId) {
    if (!quoted) return null;
    const chat = quoted.remoteJid ? await this.resolve(quoted.remoteJid) : chatId;
    if (!chat) return null;
    // In a one-to-one chat a quote without author is one of the other person's.
    const fromMe = quoted.participant ? this.isMe(quoted.participant) : false;
    return externalId(chat, fromMe, quoted.id);
  }

  // A name from a contact: the address-book name, else the person's own.
  nameFromContact(person, c) {
    if (c.name) this.learnName(person, c.name, NAME_CHOSEN);
    else this.learnName(person, c.notify || c.verifiedName, NAME_OWN);
  }
}
