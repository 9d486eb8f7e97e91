// What the bridge keeps of each chat between the library's events: its
// unread count and its last message, and the names of people and groups
// that contacts, groups and chat updates bring.
//
// Unread counts come in two kinds. A history chunk gives the chat's total as
// the phone counted it when it made the chunk; a chat update gives a change
// (+n new messages, 0 read, negative: marked unread). Live messages may come
// before a chunk that already holds them, or after it; and while the library
// holds its events back it adds their changes into the chunk's count. So the
// bridge notes which incoming messages it counted, and which messages each
// chunk held, and counts every message once.

import { NAME_CHOSEN } from './directory.mjs';
import { isConversationJid, isGroupJid, isPersonJid, normalizeJid, toNumber } from './messages.mjs';
import { rfc3339FromSeconds } from './times.mjs';

export class Conversations {
  // onChanged(chatId, history): the chat's row must be written;
  // onCounts(): a total of the status record changed.
  constructor({ directory, identities, onChanged, onCounts }) {
    Object.assign(this, { directory, identities, onChanged, onCounts });
    this.inHistory = new Map(); // chat id → ids of messages of others the history held
  }

  // Forgets what this run learned of the history (a fresh link).
  reset() {
    this.inHistory.clear();
  }

  // Learns contacts; answers the people among them (each in one form, not the user).
  async onContacts(contacts) {
    const people = new Set();
    for (const c of contacts || []) {
      const id = normalizeJid(c?.id);
      if (!id) continue;
      this.directory.learnLid(id, c.lid);
      this.directory.learnLid(id, c.phoneNumber);
      this.directory.learnLid(c.lid, c.phoneNumber);
      const person = await this.identities.resolve(id);
      if (isPersonJid(person) && !this.identities.me.has(person)) people.add(person);
      this.identities.nameFromContact(person, c);
    }
    return people;
  }

  onGroups(groups) {
    for (const g of groups || []) {
      if (isGroupJid(g?.id) && typeof g.subject === 'string') this.identities.learnName(g.id, g.subject, NAME_CHOSEN);
    }
  }

  // `unreadCount` of a chat update is a change, as the library means it: a
  // positive number adds new messages, 0 means read, a negative number means
  // marked as unread; a chat that is new to the library counts from 0.
  async onChats(chats) {
    let changed = false;
    for (const update of chats || []) {
      const id = await this.identities.resolve(update?.id);
      if (!isConversationJid(id)) continue;
      if (update.name) this.identities.learnName(id, update.name, NAME_CHOSEN);
      const n = toNumber(update.unreadCount);
      if (n === null || !Number.isFinite(n)) continue;
      const chat = this.directory.chat(id);
      const before = `${chat.unread}/${chat.unreadKnown}`;
      if (n === 0) {
        chat.unread = 0;
        chat.unreadKnown = true;
        chat.liveUnread = [];
      } else if (n < 0) {
        chat.unread = Math.max(chat.unread, 1);
      } else {
        chat.unread += n;
      }
      if (`${chat.unread}/${chat.unreadKnown}` !== before) {
        this.directory.touch();
        this.onChanged(id, false);
        changed = true;
      }
    }
    if (changed) this.onCounts();
  }

  // A chat of a history chunk. `held`: ids of the messages of others that
  // the chunk holds for this chat.
  takeHistoryChat(id, chat, held) {
    const state = this.directory.chat(id);
    const known = this.inHistory.get(id) ?? new Set();
    for (const m of held) known.add(m);
    this.inHistory.set(id, known);
    // The chunk's total, and the messages counted live that it does not hold.
    const after = state.liveUnread.filter((m) => !known.has(m));
    state.unread = Math.max(0, toNumber(chat.unreadCount) || 0) + after.length;
    if (chat.markedAsUnread) state.unread = Math.max(state.unread, 1);
    state.unreadKnown = true;
    state.liveUnread = after;
    // The chat's time counts only while none of its messages is known: its
    // newest activity may be a reaction or a call, not a message.
    const ts = toNumber(chat.conversationTimestamp);
    const at = ts ? rfc3339FromSeconds(ts) : null;
    if (at && state.lastId === null && ts > state.lastSeconds) {
      state.lastSeconds = ts;
      state.lastMessage = null;
      state.lastAt = at;
    }
    this.directory.touch();
    this.onChanged(id, true);
  }

  // A live message of someone else: the library counted it as unread. When a
  // history chunk held it already, or it came before, it was counted twice.
  countLive(record) {
    const chat = this.directory.chat(record.chat_id);
    if (this.inHistory.get(record.chat_id)?.has(record.id) || chat.liveUnread.includes(record.id)) {
      if (chat.unread > 0) {
        chat.unread -= 1;
        this.directory.touch();
        this.onChanged(record.chat_id, false);
        this.onCounts();
      }
      return;
    }
    this.directory.countLive(chat, record.id);
  }

  // Notes a message as its chat's last when it is the newest known.
  noteLast(record) {
    if (!record.timestamp) return;
    const chat = this.directory.chat(record.chat_id);
    const seconds = Date.parse(record.timestamp) / 1000;
    if (chat.lastId === null || seconds >= chat.lastSeconds) {
      chat.lastSeconds = seconds;
      chat.lastMessage = record.content;
      chat.lastAt = record.timestamp;
      chat.lastId = record.id;
      this.directory.touch();
    }
  }

  // An edit or deletion of the chat's last message shows in its row.
  changeLast(chatId, id, content) {
    const chat = this.directory.chats.get(chatId);
    if (!chat || chat.lastId !== id) return;
    chat.lastMessage = content;
    this.directory.touch();
    this.onChanged(chatId, false);
  }

  // The totals of the status record: chats and unread messages.
  totals() {
    let total = 0;
    let unread = 0;
    for (const chat of this.directory.chats.values()) {
      total += 1;
      unread += Math.max(0, chat.unread);
    }
    return { total, unread };
  }
}
