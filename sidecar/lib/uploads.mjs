// The bridge's writes to the backend: what the library's events change is
// gathered per event into entries of the outbox (a chat's row to write, a
// message to upload, a change of a stored message), and the outbox hands
// them back here to be sent: conversation rows first where their backend id
// is not known, then messages as plain inserts in slices, then changes as
// updates of the row with that external id. The status record follows.

import { NAME_CHOSEN, NAME_NONE } from './directory.mjs';
import { SLICE, conversationRow, failureKind, messageRow, partialRow } from './backend.mjs';
import { externalId, isGroupJid, phoneOf } from './messages.mjs';

// Members of a conversation row besides its key (contact_id, platform, user_id).
const ROW_MEMBERS = 9;

export class Uploads {
  // history: counts the rows written for the history (countChat,
  // countMessage); totals(): {total, unread} of the status record;
  // afterEvents(name, work): runs work once the events so far are handled.
  constructor({ backend, directory, emit, log, totals, afterEvents, history = null }) {
    Object.assign(this, { backend, directory, emit, log, totals, afterEvents, history });
    this.outbox = null;
    this.batch = { chats: new Map(), items: [], skipped: 0 };
    this.statusScheduled = false;
    this.statusOnline = true;
  }

  get enabled() {
    return this.backend.enabled;
  }

  error(message) {
    this.emit('error', { code: 'backend', message });
  }

  // ---- gathering ----------------------------------------------------------------

  // The chat's conversation row must be written.
  chatChanged(chatId, history) {
    if (!this.enabled) return;
    this.batch.chats.set(chatId, Boolean(this.batch.chats.get(chatId) || history));
  }

  // item: {record, row} (see the bridge's takeMessage).
  addMessage(item, history) {
    if (!this.enabled) return;
    const { record } = item;
    if (!record.timestamp) {
      this.batch.skipped += 1;
      return;
    }
    this.chatChanged(record.chat_id, history);
    this.batch.items.push({
      lane: record.chat_id,
      kind: 'message',
      history,
      body: { chat: record.chat_id, from_me: record.from_me, id: record.id, message: item.row, reply_to: item.replyTo ?? null, history },
    });
  }

  // target: {chatId, id, externalId}; changes: columns of its row.
  addChange(target, changes) {
    if (!this.enabled) return;
    const fromMe = target.externalId.split('|')[1] === '1';
    this.batch.items.push({
      lane: target.chatId,
      kind: 'change',
      history: false,
      body: { chat: target.chatId, from_me: fromMe, id: target.id, changes },
    });
  }

  // Queues what the last event gathered, as one segment of the outbox.
  commit() {
    const { chats, items, skipped } = this.batch;
    this.batch = { chats: new Map(), items: [], skipped: 0 };
    if (skipped > 0) {
      this.error(`${skipped} message${skipped === 1 ? ' was' : 's were'} not uploaded: the time given by WhatsApp is outside the years 0001–9999`);
    }
    if (!this.enabled || !this.outbox || (chats.size === 0 && items.length === 0)) return Promise.resolve();
    const identity = this.backend.identity;
    const entries = [];
    const historyOnly = items.length > 0 && items.every((i) => i.history);
    for (const [chatId, history] of chats) {
      entries.push({ lane: chatId, kind: 'chat', coalesce: `chat\n${chatId}`, history: history && historyOnly, body: { chat: chatId, history } });
    }
    for (const item of items) entries.push(item);
    for (const entry of entries) entry.identity = identity;
    return this.outbox.push(entries);
  }

  // Resolves once the outbox has sent what it can for now.
  written() {
    return this.outbox ? this.outbox.settled() : Promise.resolve();
  }

  // ---- sending (called by the outbox) -----------------------------------------------

  laneOf(entry) {
    return this.directory.resolve(entry.lane) ?? entry.lane;
  }

  async deliver(kind, entries) {
    const outcomes = new Map();
    const current = [];
    for (const entry of entries) {
      // Written for another backend or user: not for this one.
      if (entry.identity !== this.backend.identity) outcomes.set(entry.seq, 'sent');
      else current.push(entry);
    }
    if (current.length === 0) return outcomes;
    if (kind === 'chat') await this.deliverChats(current, outcomes);
    else if (kind === 'message') await this.deliverMessages(current, outcomes);
    else if (kind === 'change') await this.deliverChanges(current, outcomes);
    else for (const entry of current) outcomes.set(entry.seq, { refused: `unknown kind ${kind}` });
    return outcomes;
  }

  async deliverChats(entries, outcomes) {
    const dirty = new Map();
    for (const entry of entries) {
      const chatId = this.laneOf(entry);
      dirty.set(chatId, Boolean(dirty.get(chatId) || entry.body.history));
    }
    const { ids, failures } = await this.writeConversations(dirty);
    for (const entry of entries) {
      const chatId = this.laneOf(entry);
      if (ids.has(chatId) || !this.directory.chats.has(chatId)) outcomes.set(entry.seq, 'sent');
      else outcomes.set(entry.seq, outcome(failures.get(chatId)));
    }
  }

  async deliverMessages(entries, outcomes) {
    // Their chats' rows, where the backend id is not known yet.
    const missing = new Map();
    for (const entry of entries) {
      const chatId = this.laneOf(entry);
      if (!this.directory.chat(chatId).rowId) missing.set(chatId, false);
    }
    const failures = missing.size > 0 ? (await this.writeConversations(missing)).failures : new Map();

    // Messages deleted for everyone while their upload waited: their text
    // never goes out.
    const deleted = new Set();
    for (const e of this.outbox?.entries() ?? []) {
      if (e.kind === 'change' && e.body.changes?.status === 'deleted') deleted.add(externalId(this.laneOf(e), e.body.from_me, e.body.id));
    }
    const rows = [];
    for (const entry of entries) {
      const chatId = this.laneOf(entry);
      const conversationId = this.directory.chat(chatId).rowId;
      if (!conversationId) {
        outcomes.set(entry.seq, outcome(failures.get(chatId)));
        continue;
      }
      const { body } = entry;
      const id = externalId(chatId, body.from_me, body.id);
      const gone = deleted.has(id) || this.directory.message(id)?.deleted;
      const message = gone ? { ...body.message, status: 'deleted' } : body.message;
      const row = messageRow(message, {
        conversationId,
        userId: this.backend.userId,
        externalId: id,
        replyTo: body.reply_to,
      });
      rows.push({ row, entries: [entry] });
    }
    // One request may not hold two rows of one message: the last one holds
    // what the message is now.
    const unique = [];
    const byId = new Map();
    for (const r of rows) {
      const known = byId.get(r.row.external_id);
      if (known) {
        known.row = r.row;
        known.entries.push(...r.entries);
      } else {
        byId.set(r.row.external_id, r);
        unique.push(r);
      }
    }
    for (let i = 0; i < unique.length; i += SLICE) {
      await this.postSlice(unique.slice(i, i + SLICE), outcomes);
    }
  }

  // Posts rows; a slice the backend refuses is sent again row by row so that
  // only the row it cannot take is left out.
  async postSlice(slice, outcomes) {
    let result = await this.post(slice.map((r) => r.row));
    // Two first uploads of one message met: the second try is an update.
    if (result.kind === 'conflict') result = await this.post(slice.map((r) => r.row));
    if (result.kind === 'refused' && slice.length > 1) {
      for (const one of slice) await this.postSlice([one], outcomes);
      return;
    }
    for (const { row, entries } of slice) {
      for (const entry of entries) {
        if (result.kind === 'sent') {
          outcomes.set(entry.seq, 'sent');
          if (entry.body.history) this.history?.countMessage(row.external_id);
        } else if (result.kind === 'refused') {
          outcomes.set(entry.seq, { refused: `${result.message} (message ${row.external_id})` });
        } else {
          outcomes.set(entry.seq, { retry: result.message });
        }
      }
    }
  }

  async post(rows) {
    try {
      await this.backend.postMessages(rows);
      return { kind: 'sent' };
    } catch (err) {
      return { kind: failureKind(err), message: err.message };
    }
  }

  async deliverChanges(entries, outcomes) {
    const blocked = new Set();
    for (const entry of entries) {
      const chatId = this.laneOf(entry);
      if (blocked.has(chatId)) {
        outcomes.set(entry.seq, { retry: 'an earlier change waits' });
        continue;
      }
      const { body } = entry;
      try {
        await this.backend.patchMessage(externalId(chatId, body.from_me, body.id), body.changes);
        outcomes.set(entry.seq, 'sent');
      } catch (err) {
        const result = outcome(err);
        if (result.retry !== undefined) blocked.add(chatId);
        outcomes.set(entry.seq, result);
      }
    }
  }

  // Writes the conversation rows of the chats in `dirty` (chat id → part of
  // the history) and answers {ids: their backend ids, failures: chat id →
  // request error}. A value the bridge is not sure of (a name weaker than
  // the stored one, an unread count it only saw change, an unknown last
  // message) only goes into a row that the backend does not hold yet; rows
  // already stored get the sure values only.
  async writeConversations(dirty) {
    const userId = this.backend.userId;
    const plans = [];
    for (const [chatId, history] of dirty) {
      const chat = this.directory.chats.get(chatId);
      if (!chat) continue;
      const name = this.directory.nameOf(chatId);
      const rank = name?.rank ?? NAME_NONE;
      const phone = phoneOf(chatId);
      const full = conversationRow(
        {
          contact_id: chatId,
          contact_name: name?.name ?? phone ?? chatId,
          contact_phone: phone,
          is_group: isGroupJid(chatId),
          last_message: chat.lastMessage,
          last_message_at: chat.lastAt,
          unread_count: chat.unread,
        },
        userId,
      );
      const members = ['group_participants', 'is_group', 'updated_at'];
      if (phone !== null) members.push('contact_phone');
      const nameSure = rank === NAME_CHOSEN || (chat.stored !== null && rank >= chat.stored);
      if (nameSure) members.push('contact_name', 'group_name');
      if (chat.unreadKnown) members.push('unread_count');
      if (chat.lastSeconds > 0) members.push('last_message', 'last_message_at');
      plans.push({ chat, history, rank, full, members, nameSure, complete: members.length === ROW_MEMBERS });
    }

    const ids = new Map();
    const failures = new Map();
    const take = (plan, id, nameWritten) => {
      ids.set(plan.chat.id, id);
      plan.chat.exists = true;
      plan.chat.rowId = id;
      if (nameWritten) plan.chat.stored = plan.rank;
      if (plan.history) this.history?.countChat(plan.chat.id);
      this.directory.touch();
    };
    const fail = (plans, errors) => {
      for (const p of plans) if (!ids.has(p.chat.id)) failures.set(p.chat.id, errors[0] ?? null);
    };

    // New rows with every value, where the backend holds none yet.
    const inserts = plans.filter((p) => !p.complete && !p.chat.exists);
    const failed = new Set();
    if (inserts.length > 0) {
      const { ids: inserted, errors, failedRows } = await this.upsertRows(inserts.map((p) => p.full), true);
      for (const p of inserts) {
        if (failedRows.has(p.full)) {
          failed.add(p);
          fail([p], errors);
        } else if (inserted.has(p.chat.id)) take(p, inserted.get(p.chat.id), true);
      }
    }

    // Merges of what is sure, grouped by the members they carry.
    const groups = new Map();
    for (const p of plans) {
      if (ids.has(p.chat.id) || failed.has(p)) continue;
      const members = p.complete ? 'all' : p.members.join(',');
      if (!groups.has(members)) groups.set(members, []);
      groups.get(members).push(p);
    }
    for (const group of groups.values()) {
      const rows = group.map((p) => (p.complete ? p.full : partialRow(p.full, p.members)));
      const { ids: merged, errors } = await this.upsertRows(rows, false);
      for (const p of group) if (merged.has(p.chat.id)) take(p, merged.get(p.chat.id), p.nameSure);
      fail(group, errors);
    }
    return { ids, failures };
  }

  async upsertRows(rows, insertOnly) {
    const { ids, errors, failedRows } = await this.backend.upsertConversations(rows, { insertOnly });
    return { ids, errors, failedRows: new Set(failedRows) };
  }

  // ---- the status record ----------------------------------------------------------

  // Writes the "whatsapp" status record once the queued writes ran.
  queueStatus(online) {
    if (!this.enabled) return;
    this.statusOnline = online;
    if (this.statusScheduled) return;
    this.statusScheduled = true;
    this.afterEvents('status', async () => {
      await this.written();
      this.statusScheduled = false;
      const { total, unread } = this.statusOnline ? this.totals() : { total: 0, unread: 0 };
      try {
        await this.backend.updateStatus(this.statusOnline, total, unread);
      } catch (err) {
        // While the outbox waits for the backend, its trouble is reported already.
        if (this.outbox?.failures > 0) this.log('writing the status record failed:', err.message);
        else this.error(err.message);
      }
    });
  }
}

// The outbox's outcome for a failed request (null: a failure without answer).
function outcome(err) {
  if (!err) return { retry: 'the conversation row was not written' };
  const kind = failureKind(err);
  return kind === 'refused' ? { refused: err.message } : { retry: err.message };
}
