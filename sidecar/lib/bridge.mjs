// The bridge: keeps one WhatsApp connection alive, relays what happens on it
// as event lines, sends the texts asked for on stdin, and copies chats and
// messages to the backend when it has settings.

import { loadAuthState } from './auth-store.mjs';
import { conversationRow, messageRow, rfc3339FromSeconds } from './backend.mjs';
import { isGroupJid, isIgnoredChat, messageRecord, phoneOf, recipientJid, toNumber } from './messages.mjs';

const DEFAULTS = {
  reconnectBaseMs: 1000,
  reconnectMaxMs: 60000,
  // History chunks may stop coming without an explicit end; the history is
  // taken as complete after this long without a chunk.
  historyQuietMs: 60000,
};

export class Bridge {
  constructor({ protocol, store, backend, emit, log, logger, options = {} }) {
    this.protocol = protocol;
    this.store = store;
    this.backend = backend;
    this.emit = emit;
    this.log = log;
    this.logger = logger;
    this.options = { ...DEFAULTS, ...options };

    this.socket = null;
    this.generation = 0; // events of older sockets are ignored
    this.connected = false;
    this.attempt = 0;
    this.reconnectTimer = null;

    this.conversations = new Map(); // chat id → conversation record
    this.names = new Map(); // chat id → best known name
    this.userNamed = new Set(); // chat ids whose name the user chose
    this.backendIds = new Map(); // chat id → backend id of its conversation row
    this.resetHistory();

    this.uploads = Promise.resolve(); // serialised backend work
  }

  resetHistory() {
    this.history = { done: false, chats: new Set(), messages: 0, contacts: new Set() };
    clearTimeout(this.historyTimer);
    this.historyTimer = null;
  }

  error(code, message, extra = {}) {
    this.emit('error', { code, message, ...extra });
  }

  status(status, extra = {}) {
    this.emit('status', { status, ...extra });
  }

  async start() {
    if (this.backend.partlyConfigured) {
      this.error('backend', 'Incomplete sync settings: uploads are disabled');
    }
    this.status('connecting');
    await this.store.open();
    await this.connect();
  }

  async connect() {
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
        if (generation !== this.generation) return;
        try {
          handler(payload);
        } catch (err) {
          this.log(`handler of ${name} failed:`, err);
          this.error('internal', `Failed to handle ${name}: ${err?.message ?? err}`);
        }
      });
    on('creds.update', () => this.saveCreds());
    on('connection.update', (update) => this.onConnectionUpdate(update));
    on('messaging-history.set', (payload) => this.onHistory(payload));
    on('messaging-history.status', (payload) => this.onHistoryStatus(payload));
    on('messages.upsert', (payload) => this.onMessages(payload));
    on('chats.upsert', (chats) => this.onChats(chats));
    on('chats.update', (chats) => this.onChats(chats));
    on('contacts.upsert', (contacts) => this.onContacts(contacts));
    on('contacts.update', (contacts) => this.onContacts(contacts));
  }

  saveCreds() {
    const auth = this.auth;
    return auth.saveCreds().catch((err) => {
      this.log('saving credentials failed:', err);
      this.error('auth', `Failed to save WhatsApp credentials: ${err?.message ?? err}`);
    });
  }

  onConnectionUpdate(update) {
    if (update.qr) {
      this.emit('qr', { qr: update.qr });
    }
    if (update.connection === 'open') {
      this.connected = true;
      this.attempt = 0;
      const user = this.socket?.user;
      this.status('connected', { user: user ? { id: user.id ?? null, name: user.name ?? user.notify ?? null } : null });
      if (this.backend.enabled && this.conversations.size === 0) {
        // A new run knows no chat yet: count those already stored.
        this.queueUpload(async () => {
          this.backendIds = await this.backend.conversationIds();
        });
      }
      this.queueStatus(true);
    } else if (update.connection === 'close') {
      this.connected = false;
      this.onClose(update.lastDisconnect?.error);
    }
  }

  onClose(error) {
    const code = error?.output?.statusCode ?? error?.statusCode ?? null;
    this.log(`connection closed (${code ?? 'no code'}): ${error?.message ?? ''}`);
    this.socket = null;
    this.generation += 1;
    if (code === this.protocol.loggedOutCode) {
      this.status('logged_out');
      this.queueStatus(false);
      this.conversations.clear();
      this.names.clear();
      this.userNamed.clear();
      this.backendIds.clear();
      this.resetHistory();
      this.attempt = 0;
      // Pending credential writes finish first so that nothing is written back after the wipe.
      this.store
        .clear()
        .catch((err) => this.error('auth', `Failed to clear WhatsApp credentials: ${err?.message ?? err}`))
        .then(() => {
          this.status('connecting');
          return this.connect();
        });
      return;
    }
    if (code === this.protocol.restartRequiredCode) {
      // Asked for after linking: connect again at once with the new credentials.
      this.status('connecting');
      this.reconnectTimer = setTimeout(() => this.connect(), 0);
      return;
    }
    this.scheduleReconnect(code);
  }

  scheduleReconnect(reason) {
    this.attempt += 1;
    const delay = Math.min(this.options.reconnectMaxMs, this.options.reconnectBaseMs * 2 ** (this.attempt - 1));
    this.status('reconnecting', { attempt: this.attempt, delay_ms: delay, reason });
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = setTimeout(() => this.connect(), delay);
  }

  // Names of chats and contacts, kept for the records. A name the user gave
  // (address book, group subject) wins over the name a sender gave himself.
  learnName(jid, name, chosenByUser = true) {
    if (typeof jid !== 'string' || typeof name !== 'string' || name === '') return;
    if (!chosenByUser && this.userNamed.has(jid)) return;
    if (chosenByUser) this.userNamed.add(jid);
    this.names.set(jid, name);
  }

  onContacts(contacts) {
    for (const c of contacts || []) {
      if (c.name) this.learnName(c.id, c.name);
      else this.learnName(c.id, c.notify || c.verifiedName, false);
    }
  }

  onChats(chats) {
    for (const chat of chats || []) {
      if (isIgnoredChat(chat.id)) continue;
      this.learnName(chat.id, chat.name);
      const conv = this.conversations.get(chat.id);
      if (conv) {
        if (chat.name) conv.contact_name = chat.name;
        if (chat.unreadCount !== undefined && chat.unreadCount !== null) conv.unread_count = Math.max(0, toNumber(chat.unreadCount) | 0);
      }
    }
  }

  conversation(jid) {
    let conv = this.conversations.get(jid);
    if (!conv) {
      conv = {
        contact_id: jid,
        contact_name: this.names.get(jid) ?? phoneOf(jid),
        contact_phone: phoneOf(jid),
        is_group: isGroupJid(jid),
        last_message: null,
        last_message_at: null,
        last_seconds: 0,
        unread_count: 0,
      };
      this.conversations.set(jid, conv);
    } else if (this.names.has(jid)) {
      conv.contact_name = this.names.get(jid);
    }
    return conv;
  }

  // Notes a message as the chat's last one when it is the newest seen.
  // Turns a library message into its record, learning the sender's name and
  // updating its conversation's last message. Null for what is not a message.
  takeMessage(msg) {
    const jid = msg?.key?.remoteJid;
    if (!isGroupJid(jid) && !msg?.key?.fromMe) this.learnName(jid, msg?.pushName, false);
    const record = messageRecord(msg, this.names.get(jid) ?? null);
    if (!record) return null;
    const conv = this.conversation(record.chat_id);
    this.noteLast(conv, record);
    return { record, conv };
  }

  noteLast(conv, record) {
    const seconds = Date.parse(record.timestamp) / 1000;
    if (seconds >= conv.last_seconds) {
      conv.last_seconds = seconds;
      conv.last_message = record.content;
      conv.last_message_at = record.timestamp;
    }
  }

  onHistory({ chats = [], contacts = [], messages = [], progress, syncType }) {
    this.onContacts(contacts);
    for (const c of contacts) if (c?.id) this.history.contacts.add(c.id);
    const touched = new Set();
    for (const chat of chats) {
      if (isIgnoredChat(chat.id)) continue;
      this.learnName(chat.id, chat.name);
      const conv = this.conversation(chat.id);
      conv.unread_count = Math.max(0, toNumber(chat.unreadCount) | 0);
      const ts = toNumber(chat.conversationTimestamp);
      if (ts && ts > conv.last_seconds) {
        conv.last_seconds = ts;
        conv.last_message = null;
        conv.last_message_at = rfc3339FromSeconds(ts);
      }
      this.history.chats.add(chat.id);
      touched.add(chat.id);
    }
    const records = [];
    for (const msg of messages) {
      const taken = this.takeMessage(msg);
      if (!taken) continue;
      const { record } = taken;
      this.history.chats.add(record.chat_id);
      touched.add(record.chat_id);
      records.push(record);
    }
    this.history.messages += records.length;
    const convs = [...touched].map((jid) => this.conversations.get(jid));
    this.queueUpload(() => this.uploadBatch(convs, records));

    if (toNumber(progress) === 100 && syncType === this.protocol.recentSyncType) {
      this.finishHistory();
    } else {
      clearTimeout(this.historyTimer);
      this.historyTimer = setTimeout(() => this.finishHistory(), this.options.historyQuietMs);
    }
  }

  onHistoryStatus({ syncType }) {
    if (syncType === this.protocol.recentSyncType) this.finishHistory();
  }

  // Emits "sync" once per link, after the history's uploads have run.
  finishHistory() {
    if (this.history.done) return;
    this.history.done = true;
    clearTimeout(this.historyTimer);
    const counts = {
      conversations: this.history.chats.size,
      messages: this.history.messages,
      contacts: this.history.contacts.size,
    };
    this.queueStatus(true);
    this.queueUpload(async () => this.emit('sync', counts));
  }

  onMessages({ messages = [], type }) {
    let relayed = 0;
    for (const msg of messages) {
      const taken = this.takeMessage(msg);
      if (!taken) continue;
      const { record, conv } = taken;
      if (!record.from_me && type === 'notify') conv.unread_count += 1;
      this.emit('new_message', record);
      relayed += 1;
      const snapshot = { ...conv };
      this.queueUpload(() => this.uploadBatch([snapshot], [record]));
    }
    // The totals of the status record follow the new messages.
    if (relayed > 0) this.queueStatus(true);
  }

  // Text commands from stdin. Only {"message":…,"to":…,"type":"send"}.
  handleCommandLine(line) {
    if (line.trim() === '') return;
    let command;
    try {
      command = JSON.parse(line);
    } catch {
      this.error('invalid_command', 'Invalid command: not a JSON object');
      return;
    }
    if (!command || typeof command !== 'object' || Array.isArray(command)) {
      this.error('invalid_command', 'Invalid command: not a JSON object');
      return;
    }
    if (command.type !== 'send') {
      this.error('invalid_command', 'Invalid command: unknown type');
      return;
    }
    if (typeof command.message !== 'string' || command.message === '') {
      this.error('invalid_command', 'Invalid command: "message" must be a non-empty string');
      return;
    }
    const jid = recipientJid(command.to);
    if (!jid) {
      this.error('invalid_command', 'Invalid command: "to" must be a phone number in international form or a chat id', {
        to: typeof command.to === 'string' ? command.to : null,
      });
      return;
    }
    this.send(jid, command.message, command.to);
  }

  send(jid, text, to) {
    const socket = this.socket;
    if (!socket || !this.connected) {
      this.error('not_connected', 'WhatsApp is not connected', { to });
      return;
    }
    Promise.resolve()
      .then(() => socket.sendMessage(jid, { text }))
      .catch((err) => {
        this.log('send failed:', err);
        this.error('send_failed', `Failed to send message: ${err?.message ?? err}`, { to });
      });
  }

  // Backend work runs one job at a time; a failed job becomes an "error" event.
  queueUpload(job) {
    this.uploads = this.uploads
      .then(job)
      .catch((err) => {
        this.log('backend upload failed:', err?.message ?? err);
        this.error('backend', err?.message ?? String(err));
      });
    return this.uploads;
  }

  queueStatus(online) {
    if (!this.backend.enabled) return;
    this.queueUpload(() => {
      let total = 0;
      let unread = 0;
      if (online) {
        total = new Set([...this.conversations.keys(), ...this.backendIds.keys()]).size;
        for (const c of this.conversations.values()) unread += c.unread_count;
      }
      return this.backend.updateStatus(online, total, unread);
    });
  }

  async uploadBatch(convs, records) {
    if (!this.backend.enabled || convs.length === 0) return;
    const userId = this.backend.userId;
    await this.backend.uploadConversations(convs.map((c) => conversationRow(c, userId)));
    if (records.length === 0) return;
    if (records.some((r) => !this.backendIds.has(r.chat_id))) {
      this.backendIds = await this.backend.conversationIds();
    }
    // One row per message: a merge upload may not touch the same stored row twice.
    const rows = new Map();
    for (const r of records) {
      if (!this.backendIds.has(r.chat_id)) continue;
      const row = messageRow(r, this.backendIds.get(r.chat_id), userId);
      rows.set(JSON.stringify([row.conversation_id, row.timestamp, row.is_from_me, row.sender_id, row.content]), row);
    }
    await this.backend.uploadMessages([...rows.values()]);
  }
}
