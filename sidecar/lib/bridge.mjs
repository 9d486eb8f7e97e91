// The bridge: puts its parts together. The connection (connection.mjs) hands
// over the library's events one at a time, in the order they come (resolving
// a hidden id can wait for the library's key store); each goes to the part
// that knows about it — who is who (identities.mjs), chats (conversations.mjs),
// the history of a link (history.mjs), changes to messages (updates.mjs) —
// and what it changed is queued as one step in the durable outbox
// (outbox.mjs) that the uploads (uploads.mjs) send to the backend. Live
// messages are relayed as event lines here; texts are sent on request.

import path from 'node:path';

import { Connection } from './connection.mjs';
import { Conversations } from './conversations.mjs';
import { Directory, NAME_OWN, STATE_FILE } from './directory.mjs';
import { HistorySync } from './history.mjs';
import { Identities } from './identities.mjs';
import { attachmentsOf, externalId, isConversationJid, messageRecord, quotedOf, recipientJid, rowStatus } from './messages.mjs';
import { Outbox } from './outbox.mjs';
import { MessageUpdates } from './updates.mjs';
import { Uploads } from './uploads.mjs';

const DEFAULTS = {
  reconnectBaseMs: 1000,
  reconnectMaxMs: 60000,
  // History chunks may stop coming without an explicit end; the history is
  // taken as complete after this long without a chunk.
  historyQuietMs: 60000,
  // What the bridge learned is written this long after the first change.
  saveDelayMs: 1000,
  // Retries of backend writes: the first after about this long, doubling.
  retryBaseMs: 1000,
  retryMaxMs: 5 * 60 * 1000,
  // The outbox on disk, at most (history is dropped first).
  outboxMaxBytes: 64 * 1024 * 1024,
};

export const OUTBOX_FOLDER = 'outbox';

export class Bridge {
  // onEnd(exitStatus): called once when the bridge stopped for good by itself.
  constructor({ protocol, store, backend, emit, log, logger, options = {}, onEnd = () => {} }) {
    this.protocol = protocol;
    this.store = store;
    this.backend = backend;
    this.emit = emit;
    this.log = log;
    this.options = { ...DEFAULTS, ...options };
    this.events = Promise.resolve(); // library events, one at a time
    this.jobs = Promise.resolve(); // work after events (status record, sync), one at a time
    this.saveTimer = null;
    this.stopping = false;
    this.directory = null; // what the bridge knows, once start() has read it
    this.connection = new Connection({
      protocol,
      store,
      emit,
      log,
      logger,
      options: this.options,
      handle: (name, work) => this.enqueue(name, work),
      dispatch: (name, payload) => this.dispatch(name, payload),
      onLinking: () => this.history?.linking(),
      onOpen: (socket) => this.opened(socket),
      onLoggedOut: () => this.loggedOut(),
      onEnd,
    });
  }

  error(code, message, extra = {}) {
    this.emit('error', { code, message, ...extra });
  }

  // ---- start, settings, stop -------------------------------------------------------

  async start() {
    await this.store.open();
    this.directory = Directory.fromJSON(await this.store.read(STATE_FILE));
    // Whatever changes is written a moment later.
    this.directory.onChange = () => this.scheduleSave();
    this.directory.onChatMoved = (id) => this.uploads.chatChanged(id, false);
    this.assemble();
    await this.outbox.open();
    this.applySettings();
    this.outbox.kick();
    this.connection.status('connecting');
    await this.connection.connect();
  }

  assemble() {
    const { directory, emit, log } = this;
    this.identities = new Identities({
      directory,
      log,
      socket: () => this.connection.socket,
      onNamed: (id) => this.uploads.chatChanged(id, false),
    });
    this.conversations = new Conversations({
      directory,
      identities: this.identities,
      onChanged: (id, history) => this.uploads.chatChanged(id, history),
      onCounts: () => this.uploads.queueStatus(true),
    });
    this.uploads = new Uploads({
      backend: this.backend,
      directory,
      emit,
      log,
      totals: () => this.conversations.totals(),
      afterEvents: (name, work) => this.afterEvents(name, work),
    });
    this.history = new HistorySync({
      protocol: this.protocol,
      directory,
      identities: this.identities,
      conversations: this.conversations,
      uploads: this.uploads,
      emit,
      options: this.options,
      takeMessage: (msg) => this.takeMessage(msg),
      enqueue: (name, work) => this.enqueue(name, work),
      afterEvents: (name, work) => this.afterEvents(name, work),
    });
    this.uploads.history = this.history;
    this.updates = new MessageUpdates({
      protocol: this.protocol,
      directory,
      identities: this.identities,
      conversations: this.conversations,
      uploads: this.uploads,
      log,
    });
    this.outbox = new Outbox({
      folder: path.join(this.store.folder, OUTBOX_FOLDER),
      deliver: (kind, entries) => this.uploads.deliver(kind, entries),
      laneOf: (entry) => this.uploads.laneOf(entry),
      ready: () => this.backend.enabled,
      // The events under way first: what they learn (a hidden id's number)
      // shapes the rows.
      before: () => this.events,
      onRefused: (entry, message) => this.error('backend', message),
      onTrouble: (message) => this.error('backend', message),
      onRecovered: () => this.log('backend writes go through again'),
      onDropped: (n) => this.error('backend', `${n} history message${n === 1 ? ' was' : 's were'} dropped from the upload queue: it is full`),
      log,
      maxBytes: this.options.outboxMaxBytes,
      baseMs: this.options.retryBaseMs,
      maxMs: this.options.retryMaxMs,
    });
    this.uploads.outbox = this.outbox;
  }

  // New backend settings; the next request uses them, and what waits in the
  // outbox is tried again at once.
  configure(settings) {
    this.backend.configure(settings);
    this.applySettings();
    this.outbox?.kick();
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
    this.stopping = true;
    this.connection.stop();
    this.history?.stop();
    await this.events;
    this.connection.socket = null;
    for (let jobs = null; jobs !== this.jobs; ) {
      jobs = this.jobs;
      await jobs;
    }
    await this.outbox?.settled();
    await this.outbox?.close();
    await this.saveNow();
    await this.store.flush();
  }

  // ---- the order of work ------------------------------------------------------------

  // Runs `work` after the library events before it; what it gathered for the
  // backend becomes one step of the outbox.
  enqueue(name, work) {
    this.events = this.events
      .then(work)
      .catch((err) => {
        this.log(`handling ${name} failed:`, err);
        this.error('internal', `Failed to handle ${name}: ${err?.message ?? err}`);
      })
      .then(() => this.uploads?.commit())
      .catch((err) => this.log('queueing backend writes failed:', err?.message ?? err));
    return this.events;
  }

  // Runs `work` once the events handled so far are done, one job at a time.
  afterEvents(name, work) {
    this.events.then(() => {
      this.jobs = this.jobs.then(work).catch((err) => {
        this.log(`${name} failed:`, err?.message ?? err);
        this.error('backend', err?.message ?? String(err));
      });
    });
  }

  dispatch(name, payload) {
    switch (name) {
      case 'messaging-history.set':
        return this.history.onHistory(payload);
      case 'messaging-history.status':
        return this.history.onStatus(payload);
      case 'messages.upsert':
        return this.onMessages(payload);
      case 'messages.update':
        return this.updates.onMessageUpdates(payload);
      case 'messages.reaction':
        return this.updates.onReactions(payload);
      case 'chats.upsert':
      case 'chats.update':
        return this.conversations.onChats(payload);
      case 'contacts.upsert':
      case 'contacts.update':
        return this.conversations.onContacts(payload);
      case 'groups.upsert':
      case 'groups.update':
        return this.conversations.onGroups(payload);
      case 'lid-mapping.update':
        return this.directory.learnLid(payload?.lid, payload?.pn);
      default:
        return undefined;
    }
  }

  opened(socket) {
    this.identities.setUser(socket.user);
    this.uploads.queueStatus(true);
    this.connection.fetchGroups(socket, (groups) => this.conversations.onGroups(groups));
    this.history.opened();
  }

  // The account was unlinked: everything learned of it is forgotten; what
  // came before stays in the outbox and still goes to the backend.
  async loggedOut() {
    await this.uploads.commit();
    this.uploads.queueStatus(false);
    this.directory.reset();
    this.directory.useBackend(this.backend.identity);
    this.history.reset();
    clearTimeout(this.saveTimer);
    this.saveTimer = null;
  }

  // ---- messages ---------------------------------------------------------------------

  // Turns a library message into {record (the event's data), externalId,
  // row (what its backend row shows), replyTo}, learning the author's own
  // name and noting the chat's last message. Null for what is not a message.
  async takeMessage(msg) {
    const ids = await this.identities.resolveMessage(msg);
    if (!ids || !isConversationJid(ids.chatId)) return null;
    const fromMe = Boolean(msg.key?.fromMe);
    if (!fromMe && ids.senderId) this.identities.learnName(ids.senderId, msg.pushName || msg.verifiedBizName, NAME_OWN);
    const record = messageRecord(msg, {
      ...ids,
      chatName: this.directory.nameOf(ids.chatId)?.name ?? null,
      senderName: fromMe ? null : msg.pushName || this.directory.nameOf(ids.senderId)?.name || null,
    });
    if (!record) return null;
    this.conversations.noteLast(record);
    const id = externalId(record.chat_id, record.from_me, record.id);
    const known = this.directory.message(id);
    const reactions = msg.reactions?.length ? await this.updates.reactionsOf(record.chat_id, msg) : known?.reactions ?? [];
    this.directory.indexMessage(id, { reactions, status: msg.status ?? known?.status ?? null, deleted: known?.deleted ?? false });
    return {
      record,
      externalId: id,
      replyTo: await this.identities.quotedId(quotedOf(msg.message), record.chat_id),
      row: {
        from_me: record.from_me,
        sender_id: record.sender_id,
        sender_name: record.sender_name,
        content: record.content,
        content_type: record.content_type,
        media_name: record.media_name,
        timestamp: record.timestamp,
        status: known?.deleted ? 'deleted' : rowStatus(record.from_me, msg.status),
        attachments: attachmentsOf(msg.message),
        reactions,
        edited_at: null,
      },
    };
  }

  async onMessages({ messages = [] } = {}) {
    let relayed = 0;
    for (const msg of messages) {
      const item = await this.takeMessage(msg);
      if (!item) continue;
      this.emit('new_message', item.record);
      relayed += 1;
      if (!item.record.from_me) this.conversations.countLive(item.record);
      this.uploads.addMessage(item, false);
    }
    if (relayed > 0) this.uploads.queueStatus(true);
  }

  // ---- what the bridge knows ------------------------------------------------------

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

  // ---- sending ---------------------------------------------------------------------

  sendCommand({ message, to }) {
    const jid = recipientJid(to);
    if (!jid) {
      this.error('invalid_command', 'Invalid command: "to" must be a phone number in international form or a chat id', {
        to: typeof to === 'string' ? to : null,
      });
      return;
    }
    const socket = this.connection.socket;
    if (!socket || !this.connection.connected) {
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
