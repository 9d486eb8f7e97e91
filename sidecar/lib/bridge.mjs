// The bridge: keeps one WhatsApp connection alive, relays what happens on it
// as event lines, sends the texts asked for, and copies chats and messages
// to the backend when it has settings.
//
// The library's events are handled one at a time, in the order they come
// (resolving a hidden id can wait for the library's key store). Backend work
// runs one job at a time after the events that caused it; a job takes every
// chat and message waiting at that moment, so bursts become few requests.

import { loadAuthState } from './auth-store.mjs';
import { conversationRow, firstOfEachKey, messageKey, messageRow, partialRow } from './backend.mjs';
import { Directory, NAME_CHOSEN, NAME_NONE, NAME_OWN, STATE_FILE } from './directory.mjs';
import {
  describeContent,
  isBroadcastListJid,
  isConversationJid,
  isGroupJid,
  isLidJid,
  isPersonJid,
  isPhoneJid,
  isStatusJid,
  messageRecord,
  normalizeJid,
  phoneOf,
  recipientJid,
  toNumber,
} from './messages.mjs';
import { rfc3339FromSeconds } from './times.mjs';

const DEFAULTS = {
  reconnectBaseMs: 1000,
  reconnectMaxMs: 60000,
  // History chunks may stop coming without an explicit end; the history is
  // taken as complete after this long without a chunk.
  historyQuietMs: 60000,
  // What the bridge learned is written this long after the first change.
  saveDelayMs: 1000,
};

// Close codes after which this process stops for good, with the final
// status's message.
const FINAL = {
  connectionReplaced: 'Another connection with these WhatsApp credentials replaced this one',
  forbidden: 'WhatsApp refused the connection of this account',
  multideviceMismatch: 'WhatsApp no longer accepts this linked device; link it again',
  loggedOut: 'WhatsApp logged this device out again while it was being linked',
};

// Members of a conversation row besides its key (contact_id, platform, user_id).
const ROW_MEMBERS = 9;
// Messages kept for another try after failed uploads, at most.
const RETRY_MAX = 5000;

export class Bridge {
  // onEnd(exitStatus): called once when the bridge stopped for good by itself.
  constructor({ protocol, store, backend, emit, log, logger, options = {}, onEnd = () => {} }) {
    this.protocol = protocol;
    this.codes = protocol.codes;
    this.store = store;
    this.backend = backend;
    this.emit = emit;
    this.log = log;
    this.logger = logger;
    this.options = { ...DEFAULTS, ...options };
    this.onEnd = onEnd;

    this.socket = null;
    this.generation = 0; // events of older sockets are ignored
    this.connected = false;
    this.stopping = false;
    this.attempt = 0; // reconnects since the last open connection
    this.restarts = 0; // restarts asked for (515) since the last open connection
    this.relinking = false; // a fresh link follows a logout
    this.reconnectTimer = null;
    this.me = new Set(); // the linked account's own ids

    this.directory = null; // what the bridge knows, once start() has read it
    this.events = Promise.resolve(); // library events, one at a time
    this.uploads = Promise.resolve(); // backend work, one job at a time
    this.dirty = new Map(); // chat id → part of the history
    this.pending = []; // {record, history} waiting for upload
    // Uploads that failed wait for the next settings (a refreshed token).
    this.failed = { dirty: new Map(), pending: [] };
    this.uploadScheduled = false;
    this.statusScheduled = false;
    this.statusOnline = true;
    this.saveTimer = null;
    this.resetHistory();
  }

  resetHistory() {
    clearTimeout(this.history?.timer);
    this.history = { done: false, completeSeen: false, timer: null, chats: new Set(), messages: new Set(), people: new Set() };
  }

  error(code, message, extra = {}) {
    this.emit('error', { code, message, ...extra });
  }

  status(status, extra = {}) {
    this.emit('status', { status, ...extra });
  }

  // ---- lifecycle ---------------------------------------------------------------

  async start() {
    await this.store.open();
    this.directory = Directory.fromJSON(await this.store.read(STATE_FILE));
    // Whatever changes is written a moment later.
    this.directory.onChange = () => this.scheduleSave();
    this.applySettings();
    this.status('connecting');
    await this.connect();
  }

  // New backend settings; the next request uses them.
  configure(settings) {
    this.backend.configure(settings);
    this.applySettings();
    this.retryFailed();
  }

  // Puts the uploads that failed back in line.
  retryFailed() {
    const { dirty, pending } = this.failed;
    this.failed = { dirty: new Map(), pending: [] };
    if (!this.backend.enabled || dirty.size === 0) return;
    for (const [chatId, history] of dirty) this.markDirty(chatId, history);
    this.pending.push(...pending);
  }

  keepForRetry(chatIds, entries) {
    for (const [chatId, history] of chatIds) {
      this.failed.dirty.set(chatId, Boolean(this.failed.dirty.get(chatId) || history));
    }
    const room = RETRY_MAX - this.failed.pending.length;
    if (room > 0) this.failed.pending.push(...entries.slice(0, room));
  }

  applySettings() {
    if (this.backend.partlyConfigured) {
      this.error('backend', 'Incomplete sync settings: uploads are disabled');
    }
    const identity = this.backend.identity;
    // Before start() has read the directory it will apply the settings itself.
    if (this.directory && identity !== null && identity !== this.directory.backend) {
      this.directory.useBackend(identity);
    }
  }

  // Stops for good: no more connections, pending work written (the caller
  // bounds the wait).
  async stop() {
    if (this.stopping) return;
    const socket = this.socket;
    // The library holds events back for a moment and drops what it holds
    // when its connection ends: take them first.
    try {
      socket?.ev?.flush?.();
    } catch (err) {
      this.log('taking the last events failed:', err);
    }
    this.stopping = true;
    this.generation += 1;
    clearTimeout(this.reconnectTimer);
    clearTimeout(this.history.timer);
    this.connected = false;
    try {
      socket?.end?.(undefined);
    } catch (err) {
      this.log('closing the connection failed:', err);
    }
    await this.events;
    this.socket = null;
    for (let uploads = null; uploads !== this.uploads; ) {
      uploads = this.uploads;
      await uploads;
    }
    await this.saveNow();
    await this.store.flush();
  }

  final(reason, code) {
    if (this.stopping) return;
    this.status('stopped', { reason: code, message: FINAL[reason] });
    this.onEnd(1);
  }

  async connect() {
    if (this.stopping) return;
    const generation = ++this.generation;
    let socket;
    try {
      const auth = await loadAuthState(this.store, {
        initCreds: this.protocol.initCreds,
        reviveKey: this.protocol.reviveKey,
        onCorrupt: () => this.error('auth', 'Stored WhatsApp credentials were unreadable; linking again'),
      });
      this.auth = auth;
      socket = await this.protocol.createSocket({ auth: auth.state, logger: this.logger });
    } catch (err) {
      this.log('connection setup failed:', err);
      this.error('connection', `Failed to connect: ${err?.message ?? err}`);
      if (generation === this.generation) this.scheduleReconnect(null);
      return;
    }
    if (generation !== this.generation) {
      socket.end?.(undefined);
      return;
    }
    this.socket = socket;
    const on = (name, handler) =>
      socket.ev.on(name, (payload) => {
        if (generation !== this.generation || this.stopping) return;
        this.enqueue(name, () => handler(payload));
      });
    socket.ev.on('creds.update', () => {
      if (generation === this.generation) this.saveCreds();
    });
    // A closing connection drops the events the library still holds back:
    // take them before the close.
    socket.ev.on('connection.update', (update) => {
      if (update?.connection !== 'close' || generation !== this.generation || this.stopping) return;
      try {
        socket.ev.flush?.();
      } catch (err) {
        this.log('taking the last events failed:', err);
      }
    });
    on('connection.update', (update) => this.onConnectionUpdate(socket, update));
    on('messaging-history.set', (payload) => this.onHistory(payload));
    on('messaging-history.status', (payload) => this.onHistoryStatus(payload));
    on('messages.upsert', (payload) => this.onMessages(payload));
    on('messages.update', (updates) => this.onMessageUpdates(updates));
    on('chats.upsert', (chats) => this.onChats(chats));
    on('chats.update', (chats) => this.onChats(chats));
    on('contacts.upsert', (contacts) => this.onContacts(contacts));
    on('contacts.update', (contacts) => this.onContacts(contacts));
    on('groups.upsert', (groups) => this.onGroups(groups));
    on('groups.update', (groups) => this.onGroups(groups));
    on('lid-mapping.update', (mapping) => this.directory.learnLid(mapping?.lid, mapping?.pn));
  }

  enqueue(name, work) {
    this.events = this.events.then(work).catch((err) => {
      this.log(`handling ${name} failed:`, err);
      this.error('internal', `Failed to handle ${name}: ${err?.message ?? err}`);
    });
    return this.events;
  }

  // Runs `job` on the backend queue once the events handled so far are done.
  afterEvents(job) {
    this.events.then(() => {
      this.uploads = this.uploads.then(job).catch((err) => {
        this.log('backend work failed:', err?.message ?? err);
        this.error('backend', err?.message ?? String(err));
      });
    });
  }

  saveCreds() {
    return this.auth.saveCreds().catch((err) => {
      this.log('saving credentials failed:', err);
      this.error('auth', `Failed to save WhatsApp credentials: ${err?.message ?? err}`);
    });
  }

  onConnectionUpdate(socket, update) {
    if (update.qr) {
      this.emit('qr', { qr: update.qr });
    }
    if (update.connection === 'open') {
      this.connected = true;
      this.attempt = 0;
      this.restarts = 0;
      this.relinking = false;
      const user = socket.user;
      this.me = new Set([normalizeJid(user?.id), normalizeJid(user?.lid)].filter(Boolean));
      this.status('connected', { user: user?.id ? { id: user.id, name: user.name ?? user.notify ?? null } : null });
      this.queueStatus(true);
      this.fetchGroups(socket);
    } else if (update.connection === 'close') {
      this.onClose(update.lastDisconnect?.error);
    }
  }

  // Group subjects are not sent again after linking: ask for them.
  fetchGroups(socket) {
    if (typeof socket.groupFetchAllParticipating !== 'function') return;
    Promise.resolve()
      .then(() => socket.groupFetchAllParticipating())
      .then((groups) => {
        if (!this.stopping) this.enqueue('groups', () => this.onGroups(Object.values(groups || {})));
      })
      .catch((err) => this.log('reading the groups failed:', err?.message ?? err));
  }

  onClose(error) {
    const code = error?.output?.statusCode ?? error?.statusCode ?? null;
    this.log(`connection closed (${code ?? 'no code'}): ${error?.message ?? ''}`);
    this.socket = null;
    this.connected = false;
    this.generation += 1;
    const codes = this.codes;
    if (code === codes.connectionReplaced) return this.final('connectionReplaced', code);
    if (code === codes.forbidden) return this.final('forbidden', code);
    if (code === codes.multideviceMismatch) return this.final('multideviceMismatch', code);
    if (code === codes.loggedOut) {
      if (this.relinking) return this.final('loggedOut', code);
      return this.onLoggedOut();
    }
    if (code === codes.restartRequired) {
      // Asked for right after linking: connect again at once with the new
      // credentials. Asked for again and again: back off.
      this.restarts += 1;
      if (this.restarts === 1) {
        this.status('connecting');
        clearTimeout(this.reconnectTimer);
        this.reconnectTimer = setTimeout(() => this.connect(), 0);
        return;
      }
    }
    this.scheduleReconnect(code);
  }

  async onLoggedOut() {
    this.relinking = true;
    this.status('logged_out');
    // What came before the logout still goes to the backend.
    this.uploads = this.uploads.then(() => this.uploadNow()).catch((err) => this.log('backend work failed:', err?.message ?? err));
    await this.uploads;
    this.queueStatus(false);
    this.directory.reset();
    this.directory.useBackend(this.backend.identity);
    this.dirty.clear();
    this.pending = [];
    this.failed = { dirty: new Map(), pending: [] };
    this.resetHistory();
    this.attempt = 0;
    clearTimeout(this.saveTimer);
    this.saveTimer = null;
    // Pending credential writes finish first so that nothing is written back after the wipe.
    this.store
      .clear()
      .catch((err) => this.error('auth', `Failed to clear WhatsApp credentials: ${err?.message ?? err}`))
      .then(() => {
        if (this.stopping) return;
        this.status('connecting');
        return this.connect();
      });
  }

  scheduleReconnect(reason) {
    if (this.stopping) return;
    this.attempt += 1;
    const delay = Math.min(this.options.reconnectMaxMs, this.options.reconnectBaseMs * 2 ** (this.attempt - 1));
    this.status('reconnecting', { attempt: this.attempt, delay_ms: delay, reason });
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = setTimeout(() => this.connect(), delay);
  }

  // ---- what the bridge knows ---------------------------------------------------

  scheduleSave() {
    if (this.saveTimer || this.stopping) return;
    this.saveTimer = setTimeout(() => {
      this.saveTimer = null;
      this.saveNow();
    }, this.options.saveDelayMs);
  }

  saveNow() {
    clearTimeout(this.saveTimer);
    this.saveTimer = null;
    // Nothing read, nothing to write: an empty directory must not replace the stored one.
    if (!this.directory?.dirty) return Promise.resolve();
    this.directory.dirty = false;
    return this.store.write(STATE_FILE, this.directory.toJSON()).catch((err) => {
      this.log('saving what the bridge knows failed:', err);
    });
  }

  learnName(jid, name, rank) {
    if (!this.directory.learnName(jid, name, rank)) return;
    const id = this.directory.resolve(jid);
    if (this.directory.chats.has(id)) this.markDirty(id, false);
  }

  // The phone-number form of a person id where it is known: from what the
  // bridge learned, else from the library's own mapping.
  async resolve(jid) {
    const id = normalizeJid(jid);
    if (!isLidJid(id)) return id;
    const known = this.directory.lids.get(id);
    if (known) return known;
    const mapping = this.socket?.signalRepository?.lidMapping;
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

  // Turns a library message into its record, learning the author's own name
  // and noting the chat's last message. Null for what is not a message.
  async takeMessage(msg) {
    const ids = await this.resolveMessage(msg);
    if (!ids || !isConversationJid(ids.chatId)) return null;
    const fromMe = Boolean(msg.key?.fromMe);
    if (!fromMe && ids.senderId) this.learnName(ids.senderId, msg.pushName || msg.verifiedBizName, NAME_OWN);
    const record = messageRecord(msg, {
      ...ids,
      chatName: this.directory.nameOf(ids.chatId)?.name ?? null,
      senderName: fromMe ? null : msg.pushName || this.directory.nameOf(ids.senderId)?.name || null,
    });
    if (!record) return null;
    this.noteLast(this.directory.chat(record.chat_id), record);
    return record;
  }

  noteLast(chat, record) {
    if (!record.timestamp) return;
    const seconds = Date.parse(record.timestamp) / 1000;
    if (seconds >= chat.lastSeconds) {
      chat.lastSeconds = seconds;
      chat.lastMessage = record.content;
      chat.lastAt = record.timestamp;
      chat.lastId = record.id;
      this.directory.touch();
    }
  }

  // ---- library events ----------------------------------------------------------

  async onContacts(contacts) {
    const people = new Set();
    for (const c of contacts || []) {
      const id = normalizeJid(c?.id);
      if (!id) continue;
      this.directory.learnLid(id, c.lid);
      this.directory.learnLid(id, c.phoneNumber);
      this.directory.learnLid(c.lid, c.phoneNumber);
      const person = await this.resolve(id);
      if (isPersonJid(person) && !this.me.has(person)) people.add(person);
      if (c.name) this.learnName(person, c.name, NAME_CHOSEN);
      else this.learnName(person, c.notify || c.verifiedName, NAME_OWN);
    }
    return people;
  }

  onGroups(groups) {
    for (const g of groups || []) {
      if (isGroupJid(g?.id) && typeof g.subject === 'string') this.learnName(g.id, g.subject, NAME_CHOSEN);
    }
  }

  // `unreadCount` of a chat update is a change, as the library means it: a
  // positive number adds new messages, 0 means read, a negative number means
  // marked as unread; a chat that is new to the library counts from 0.
  async onChats(chats) {
    let changed = false;
    for (const update of chats || []) {
      const id = await this.resolve(update?.id);
      if (!isConversationJid(id)) continue;
      if (update.name) this.learnName(id, update.name, NAME_CHOSEN);
      const n = toNumber(update.unreadCount);
      if (n === null || !Number.isFinite(n)) continue;
      const chat = this.directory.chat(id);
      const before = `${chat.unread}/${chat.unreadKnown}`;
      if (n === 0) {
        chat.unread = 0;
        chat.unreadKnown = true;
      } else if (n < 0) {
        chat.unread = Math.max(chat.unread, 1);
      } else {
        chat.unread += n;
      }
      if (`${chat.unread}/${chat.unreadKnown}` !== before) {
        this.directory.touch();
        this.markDirty(id, false);
        changed = true;
      }
    }
    if (changed) this.queueStatus(true);
  }

  async onHistory(payload) {
    const { chats = [], contacts = [], messages = [], progress, syncType } = payload || {};
    const history = this.history;
    for (const person of await this.onContacts(contacts)) history.people.add(person);
    for (const chat of chats) {
      this.directory.learnLid(chat?.id, chat?.pnJid);
      this.directory.learnLid(chat?.id, chat?.lidJid);
      const id = await this.resolve(chat?.id);
      if (!isConversationJid(id)) continue;
      this.learnName(id, chat.name || chat.displayName, NAME_CHOSEN);
      const state = this.directory.chat(id);
      // Here the count is the chat's total.
      state.unread = Math.max(0, toNumber(chat.unreadCount) || 0);
      if (chat.markedAsUnread) state.unread = Math.max(state.unread, 1);
      state.unreadKnown = true;
      const ts = toNumber(chat.conversationTimestamp);
      const at = ts ? rfc3339FromSeconds(ts) : null;
      if (at && ts > state.lastSeconds) {
        state.lastSeconds = ts;
        state.lastMessage = null;
        state.lastAt = at;
        state.lastId = null;
      }
      this.directory.touch();
      this.markDirty(id, true);
    }
    for (const msg of messages) {
      const record = await this.takeMessage(msg);
      if (record) this.addRecord(record, true);
    }

    // The library reports the end of the recent history before it hands
    // over the last chunk: the history ends with the chunk that follows.
    const last = (syncType === this.protocol.recentSyncType && toNumber(progress) === 100) || history.completeSeen;
    if (last) {
      this.finishHistory();
    } else if (!history.done) {
      clearTimeout(history.timer);
      history.timer = setTimeout(() => this.enqueue('history end', () => this.finishHistory()), this.options.historyQuietMs);
    }
  }

  onHistoryStatus({ syncType, status } = {}) {
    if (syncType !== this.protocol.recentSyncType) return;
    if (status === 'complete') this.history.completeSeen = true;
    // Paused: no more chunks come.
    else if (status === 'paused') this.finishHistory();
  }

  // Emits "sync" once per link, after the history's uploads have run.
  finishHistory() {
    const history = this.history;
    if (history.done) return;
    history.done = true;
    clearTimeout(history.timer);
    this.queueStatus(true);
    this.afterEvents(async () => {
      this.emit('sync', {
        conversations: history.chats.size,
        messages: history.messages.size,
        contacts: history.people.size,
      });
    });
  }

  async onMessages({ messages = [] } = {}) {
    let relayed = 0;
    for (const msg of messages) {
      const record = await this.takeMessage(msg);
      if (!record) continue;
      this.emit('new_message', record);
      relayed += 1;
      this.addRecord(record, false);
    }
    if (relayed > 0) this.queueStatus(true);
  }

  // Edits and deletions for everyone of messages already handed over.
  async onMessageUpdates(updates) {
    for (const { key, update } of updates || []) {
      if (!key?.id || !update) continue;
      const revoked = update.message === null && toNumber(update.messageStubType) === this.protocol.revokeStubType;
      const edited = !revoked && update.message?.editedMessage ? describeContent(update.message) : null;
      if (!revoked && !edited) continue;
      const ids = await this.resolveMessage({ key });
      if (!ids) continue;
      this.applyChange(key.id, ids.chatId, revoked ? { deleted: true, content: null } : { deleted: false, content: edited.content });
    }
  }

  applyChange(id, chatId, change) {
    for (const { record } of this.pending) {
      if (record.id === id && record.chat_id === chatId) changeRecord(record, change);
    }
    const chat = this.directory.chats.get(chatId);
    if (chat && chat.lastId === id) {
      chat.lastMessage = change.content;
      this.directory.touch();
      this.markDirty(chatId, false);
    }
    if (this.backend.enabled) this.afterEvents(() => this.patchStored(id, chatId, change));
  }

  async patchStored(id, chatId, change) {
    const entry = this.directory.messages.get(id);
    if (!entry || entry.chat !== chatId) {
      this.log(`message ${id} changed but its row is unknown; left as it is`);
      return;
    }
    const changes = change.deleted ? { content: null, media_url: null, status: 'deleted' } : { content: change.content };
    await this.backend.patchMessage(entry, changes);
    Object.assign(entry, change.deleted ? { content: null, media_url: null } : { content: change.content });
    this.directory.touch();
  }

  // ---- uploads -------------------------------------------------------------------

  markDirty(chatId, history) {
    if (!this.backend.enabled) {
      if (history) this.history.chats.add(chatId);
      return;
    }
    this.dirty.set(chatId, Boolean(this.dirty.get(chatId) || history));
    this.scheduleUpload();
  }

  addRecord(record, history) {
    if (!this.backend.enabled) {
      if (history) {
        this.history.chats.add(record.chat_id);
        this.history.messages.add(record.id);
      }
      return;
    }
    this.pending.push({ record, history });
    this.markDirty(record.chat_id, history);
  }

  scheduleUpload() {
    if (this.uploadScheduled) return;
    this.uploadScheduled = true;
    this.afterEvents(() => {
      this.uploadScheduled = false;
      return this.uploadNow();
    });
  }

  queueStatus(online) {
    if (!this.backend.enabled) return;
    this.statusOnline = online;
    if (this.statusScheduled) return;
    this.statusScheduled = true;
    this.afterEvents(() => {
      this.statusScheduled = false;
      let total = 0;
      let unread = 0;
      if (this.statusOnline) {
        for (const chat of this.directory.chats.values()) {
          total += 1;
          unread += Math.max(0, chat.unread);
        }
      }
      return this.backend.updateStatus(this.statusOnline, total, unread);
    });
  }

  async uploadNow() {
    // A hidden id learned as a phone number since: the chat goes on under the number.
    const dirty = new Map();
    for (const [chatId, history] of this.dirty) {
      const id = this.directory.resolve(chatId);
      dirty.set(id, Boolean(dirty.get(id) || history));
    }
    const pending = this.pending;
    for (const { record } of pending) record.chat_id = this.directory.resolve(record.chat_id);
    this.dirty = new Map();
    this.pending = [];
    if (!this.backend.enabled || dirty.size === 0) return;
    const ids = await this.uploadConversations(dirty);
    const retry = new Map([...dirty].filter(([chatId]) => !ids.has(chatId)));

    const userId = this.backend.userId;
    const rows = [];
    const retryEntries = [];
    let skipped = 0;
    for (const entry of pending) {
      const { record, history } = entry;
      if (!record.timestamp) {
        skipped += 1;
        continue;
      }
      const conversationId = ids.get(record.chat_id);
      if (!conversationId) {
        retryEntries.push(entry); // its conversation failed, already reported
        continue;
      }
      rows.push({ row: messageRow(record, conversationId, userId), entry });
    }
    // One request may not write the same stored row twice: keep the first.
    const unique = firstOfEachKey(rows, (r) => messageKey(r.row));
    const { uploaded, errors } = await this.backend.uploadMessages(unique.map((r) => r.row));
    const stored = new Set(uploaded);
    for (const { row, entry } of unique) {
      const { record, history } = entry;
      if (!stored.has(row)) {
        retry.set(record.chat_id, Boolean(retry.get(record.chat_id) || history));
        retryEntries.push(entry);
        continue;
      }
      this.directory.indexMessage(record.id, {
        chat: record.chat_id,
        conversation_id: row.conversation_id,
        timestamp: row.timestamp,
        is_from_me: row.is_from_me,
        sender_id: row.sender_id,
        content: row.content,
        media_url: row.media_url,
      });
      if (history) this.history.messages.add(messageKey(row));
    }
    if (retry.size > 0) this.keepForRetry(retry, retryEntries);
    for (const message of errors) this.error('backend', message);
    if (skipped > 0) {
      this.error('backend', `${skipped} message${skipped === 1 ? ' was' : 's were'} not uploaded: the time given by WhatsApp is outside the years 0001–9999`);
    }
  }

  // Writes the conversation rows of the chats in `dirty` (chat id → part of
  // the history) and answers their backend ids. A value the bridge is not
  // sure of (a name weaker than the stored one, an unread count it only saw
  // change, an unknown last message) only goes into a row that the backend
  // does not hold yet; rows already stored get the sure values only.
  async uploadConversations(dirty) {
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
    const failed = new Set();
    const take = (plan, id, nameWritten) => {
      ids.set(plan.chat.id, id);
      plan.chat.exists = true;
      if (nameWritten) plan.chat.stored = plan.rank;
      if (plan.history) this.history.chats.add(plan.chat.id);
      this.directory.touch();
    };
    const report = (errors) => {
      for (const message of errors) this.error('backend', message);
    };

    // New rows with every value, where the backend holds none yet.
    const inserts = plans.filter((p) => !p.complete && !p.chat.exists);
    if (inserts.length > 0) {
      const { ids: inserted, errors, failedRows } = await this.upsertRows(inserts.map((p) => p.full), true);
      report(errors);
      for (const p of inserts) {
        if (failedRows.has(p.full)) failed.add(p);
        else if (inserted.has(p.chat.id)) take(p, inserted.get(p.chat.id), true);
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
      report(errors);
      for (const p of group) if (merged.has(p.chat.id)) take(p, merged.get(p.chat.id), p.nameSure);
    }
    return ids;
  }

  async upsertRows(rows, insertOnly) {
    const { ids, errors, failedRows } = await this.backend.upsertConversations(rows, { insertOnly });
    return { ids, errors, failedRows: new Set(failedRows) };
  }

  // ---- sending ---------------------------------------------------------------------

  sendCommand({ message, to }) {
    const jid = recipientJid(to);
    if (!jid) {
      this.error('invalid_command', 'Invalid command: "to" must be a phone number in international form or a chat id', {
        to: typeof to === 'string' ? to : null,
      });
      return;
    }
    const socket = this.socket;
    if (!socket || !this.connected) {
      this.error('not_connected', 'WhatsApp is not connected', { to });
      return;
    }
    Promise.resolve()
      .then(() => socket.sendMessage(jid, { text: message }))
      .catch((err) => {
        this.log('send failed:', err);
        this.error('send_failed', `Failed to send message: ${err?.message ?? err}`, { to });
      });
  }
}

function changeRecord(record, change) {
  record.content = change.content;
  if (change.deleted) {
    record.media_name = null;
    record.deleted = true;
  }
}
