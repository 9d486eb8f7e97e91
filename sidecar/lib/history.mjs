// The history that WhatsApp hands over after linking: its chunks become chat
// states and message uploads, and once it is complete (its last chunk, a
// pause, or no chunk for a while) one `sync` event counts what was written.
// That the history of a link is still to come is kept on disk, so a link
// whose history never comes, or a bridge stopped in the middle of it, still
// ends with its `sync`.

import { NAME_CHOSEN } from './directory.mjs';
import { isConversationJid, normalizeJid, toNumber } from './messages.mjs';

export class HistorySync {
  // takeMessage(msg) → item or null (see the bridge); enqueue(name, work):
  // handles work as a library event; afterEvents(name, work): runs work
  // once the events so far are handled, beside the next ones.
  constructor({ protocol, directory, identities, conversations, uploads, emit, options, takeMessage, enqueue, afterEvents }) {
    Object.assign(this, { protocol, directory, identities, conversations, uploads, emit, options, takeMessage, enqueue, afterEvents });
    this.reset();
  }

  reset() {
    clearTimeout(this.state?.timer);
    this.state = { done: false, completeSeen: false, timer: null, chats: new Set(), messages: new Set(), people: new Set() };
    this.conversations.reset();
  }

  stop() {
    clearTimeout(this.state.timer);
  }

  // Rows written for the history (called by the uploads).
  countChat(id) {
    this.state.chats.add(id);
  }

  countMessage(id) {
    this.state.messages.add(id);
  }

  // A socket without a linked account: its link brings a history.
  linking() {
    if (this.directory.historyPending) return;
    this.directory.historyPending = true;
    this.directory.touch();
  }

  // The connection opened: a history still to come ends, at the latest,
  // after the quiet time without any chunk.
  opened() {
    if (this.directory.historyPending && !this.state.done) this.waitQuiet();
  }

  waitQuiet() {
    clearTimeout(this.state.timer);
    this.state.timer = setTimeout(() => this.enqueue('history end', () => this.finish()), this.options.historyQuietMs);
  }

  async onHistory(payload) {
    const { chats = [], contacts = [], messages = [], progress, syncType } = payload || {};
    const history = this.state;
    for (const person of await this.conversations.onContacts(contacts)) history.people.add(person);
    for (const chat of chats) {
      this.directory.learnLid(chat?.id, chat?.pnJid);
      this.directory.learnLid(chat?.id, chat?.lidJid);
    }
    // The messages of others that the chunk holds, per chat.
    const held = new Map();
    for (const msg of messages) {
      const key = msg?.key;
      if (!key?.id || key.fromMe) continue;
      const chatId = this.directory.resolve(normalizeJid(key.remoteJid));
      if (!held.has(chatId)) held.set(chatId, []);
      held.get(chatId).push(key.id);
    }
    for (const chat of chats) {
      const id = await this.identities.resolve(chat?.id);
      if (!isConversationJid(id)) continue;
      this.identities.learnName(id, chat.name || chat.displayName, NAME_CHOSEN);
      this.conversations.takeHistoryChat(id, chat, held.get(id) ?? []);
      if (!this.uploads.enabled) history.chats.add(id);
    }
    for (const msg of messages) {
      const item = await this.takeMessage(msg);
      if (!item) continue;
      if (this.uploads.enabled) this.uploads.addMessage(item, true);
      else {
        history.chats.add(item.record.chat_id);
        history.messages.add(item.externalId);
      }
    }

    // The library reports the end of the recent history before it hands
    // over the last chunk: the history ends with the chunk that follows.
    const last = (syncType === this.protocol.recentSyncType && toNumber(progress) === 100) || history.completeSeen;
    if (last) this.finish();
    else if (!history.done) this.waitQuiet();
  }

  onStatus({ syncType, status } = {}) {
    if (syncType !== this.protocol.recentSyncType) return;
    if (status === 'complete') this.state.completeSeen = true;
    // Paused: no more chunks come.
    else if (status === 'paused') this.finish();
  }

  // Emits "sync" once per link, after the history's uploads have run.
  finish() {
    const history = this.state;
    if (history.done) return;
    history.done = true;
    clearTimeout(history.timer);
    if (this.directory.historyPending) {
      this.directory.historyPending = false;
      this.directory.touch();
    }
    this.uploads.queueStatus(true);
    this.afterEvents('sync', async () => {
      await this.uploads.written();
      this.emit('sync', {
        conversations: history.chats.size,
        messages: history.messages.size,
        contacts: history.people.size,
      });
    });
  }
}
