// Changes to messages already handed over: edits, deletions for everyone,
// reactions and the delivery of the user's own messages. Each becomes a
// change of that message's stored row (never a row of its own), and an edit
// or deletion of a chat's last message shows in the chat's row.

import { DELETED } from './backend.mjs';
import { describeContent, externalId, normalizeJid, rowStatus, toNumber } from './messages.mjs';
import { rfc3339FromSeconds } from './times.mjs';

export class MessageUpdates {
  constructor({ protocol, directory, identities, conversations, uploads, log }) {
    Object.assign(this, { protocol, directory, identities, conversations, uploads, log });
  }

  // The stored id of the message a key names, or null when it belongs to no
  // conversation; {chatId, id}.
  async target(key) {
    if (!key?.id) return null;
    const ids = await this.identities.resolveMessage({ key });
    if (!ids) return null;
    return { chatId: ids.chatId, externalId: externalId(ids.chatId, Boolean(key.fromMe), key.id), id: key.id };
  }

  async onMessageUpdates(updates) {
    for (const { key, update } of updates || []) {
      if (!key?.id || !update) continue;
      const revoked = update.message === null && toNumber(update.messageStubType) === this.protocol.revokeStubType;
      const edited = !revoked && update.message?.editedMessage ? describeContent(update.message) : null;
      const status = toNumber(update.status);
      if (!revoked && !edited && !(key.fromMe && status !== null)) continue;
      const target = await this.target(key);
      if (!target) continue;
      if (revoked) {
        this.conversations.changeLast(target.chatId, target.id, null);
        this.directory.indexMessage(target.externalId, { reactions: [], status: null, deleted: true });
        this.uploads.addChange(target, { ...DELETED });
      } else if (edited) {
        this.conversations.changeLast(target.chatId, target.id, edited.content ?? null);
        const seconds = toNumber(update.messageTimestamp);
        const at = rfc3339FromSeconds(seconds ?? Math.floor(Date.now() / 1000));
        this.uploads.addChange(target, { content: edited.content ?? null, edited_at: at });
      } else {
        // Receipts may come out of order: the delivery only moves forward.
        const known = this.directory.message(target.externalId);
        if (known && toNumber(known.status) !== null && toNumber(known.status) >= status && status !== 0) continue;
        this.directory.indexMessage(target.externalId, { reactions: known?.reactions ?? [], status });
        this.uploads.addChange(target, { status: rowStatus(true, status) });
      }
    }
  }

  // A reaction as the page lists them, from the reacting message's key; null
  // for a reaction taken back (no emoji).
  async reaction(chatId, reactorKey, emoji, timestampMs) {
    const fromMe = Boolean(reactorKey?.fromMe);
    let sender = null;
    if (!fromMe) {
      const author = normalizeJid(reactorKey?.participant) ?? (chatId.endsWith('@g.us') ? null : chatId);
      sender = author ? await this.identities.resolve(author) : null;
    }
    const ms = toNumber(timestampMs);
    return {
      type: 'emoji',
      emoji: typeof emoji === 'string' && emoji !== '' ? emoji : null,
      sender,
      is_from_me: fromMe,
      timestamp: rfc3339FromSeconds(Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : Math.floor(Date.now() / 1000)),
    };
  }

  // The reactions a history message carries.
  async reactionsOf(chatId, msg) {
    let list = [];
    for (const r of msg?.reactions || []) {
      const reaction = await this.reaction(chatId, r.key, r.text, r.senderTimestampMs);
      list = withReaction(list, reaction);
    }
    return list;
  }

  // Live reactions: [{key: the message reacted to, reaction: {text, key: the
  // reacting message's key, senderTimestampMs}}].
  async onReactions(reactions) {
    for (const { key, reaction } of reactions || []) {
      const target = await this.target(key);
      if (!target || !reaction) continue;
      const entry = await this.reaction(target.chatId, reaction.key, reaction.text, reaction.senderTimestampMs);
      const known = this.directory.message(target.externalId);
      const list = withReaction(known?.reactions ?? [], entry);
      this.directory.indexMessage(target.externalId, { status: known?.status ?? null, reactions: list });
      this.uploads.addChange(target, { reactions: list });
    }
  }
}

// A sender has one reaction on a message: a new one replaces it, one without
// emoji takes it away. Oldest first.
export function withReaction(list, reaction) {
  const rest = list.filter((r) => !(r.is_from_me === reaction.is_from_me && r.sender === reaction.sender));
  return reaction.emoji === null ? rest : [...rest, reaction];
}
