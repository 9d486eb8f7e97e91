// The life of the WhatsApp connection: makes a socket with the stored
// credentials, hands its events over one at a time, reconnects with backoff
// after a drop, starts a fresh link after a logout and stops for good on the
// close codes that end the session.

import { loadAuthState } from './auth-store.mjs';

// Close codes after which this process stops for good, with the final
// status's message.
const FINAL = {
  connectionReplaced: 'Another connection with these WhatsApp credentials replaced this one',
  forbidden: 'WhatsApp refused the connection of this account',
  multideviceMismatch: 'WhatsApp no longer accepts this linked device; link it again',
  loggedOut: 'WhatsApp logged this device out again while it was being linked',
};

// The library events the bridge handles.
export const LIBRARY_EVENTS = [
  'connection.update',
  'messaging-history.set',
  'messaging-history.status',
  'messages.upsert',
  'messages.update',
  'messages.reaction',
  'chats.upsert',
  'chats.update',
  'contacts.upsert',
  'contacts.update',
  'groups.upsert',
  'groups.update',
  'lid-mapping.update',
];

export class Connection {
  // handle(name, work): runs `work` after the library events before it;
  // dispatch(name, payload): handles one library event; onLinking(): a socket starts without a linked
  // account; onOpen(socket), onLoggedOut() (async: the caller forgets the
  // account before the fresh link), onEnd(exitStatus).
  constructor({ protocol, store, emit, log, logger, options, handle, dispatch, onLinking, onOpen, onLoggedOut, onEnd }) {
    Object.assign(this, { protocol, store, emit, log, logger, options, handle, dispatch, onLinking, onOpen, onLoggedOut, onEnd });
    this.codes = protocol.codes;
    this.socket = null;
    this.generation = 0; // events of older sockets are ignored
    this.connected = false;
    this.stopping = false;
    this.attempt = 0; // reconnects since the last open connection
    this.restarts = 0; // restarts asked for (515) since the last open connection
    this.relinking = false; // a fresh link follows a logout
    this.reconnectTimer = null;
    this.auth = null;
  }

  status(status, extra = {}) {
    this.emit('status', { status, ...extra });
  }

  error(code, message) {
    this.emit('error', { code, message });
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
      if (!auth.state.creds?.me) this.onLinking();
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
    socket.ev.on('creds.update', () => {
      if (generation === this.generation) this.saveCreds();
    });
    // A closing connection drops the events the library still holds back:
    // take them before the close.
    socket.ev.on('connection.update', (update) => {
      if (update?.connection !== 'close' || generation !== this.generation || this.stopping) return;
      this.takeHeldEvents(socket);
    });
    for (const name of LIBRARY_EVENTS) {
      socket.ev.on(name, (payload) => {
        if (generation !== this.generation || this.stopping) return;
        if (name === 'connection.update') this.handle(name, () => this.onConnectionUpdate(socket, payload));
        else this.handle(name, () => this.dispatch(name, payload));
      });
    }
  }

  takeHeldEvents(socket) {
    try {
      socket?.ev?.flush?.();
    } catch (err) {
      this.log('taking the last events failed:', err);
    }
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
      this.status('connected', { user: user?.id ? { id: user.id, name: user.name ?? user.notify ?? null } : null });
      return this.onOpen(socket);
    }
    if (update.connection === 'close') {
      return this.onClose(update.lastDisconnect?.error);
    }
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
      return this.loggedOut();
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

  final(reason, code) {
    if (this.stopping) return;
    this.status('stopped', { reason: code, message: FINAL[reason] });
    this.onEnd(1);
  }

  async loggedOut() {
    this.relinking = true;
    this.status('logged_out');
    await this.onLoggedOut();
    this.attempt = 0;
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

  // No more connections; the library's held events are taken first. The
  // socket stays readable until the caller has handled them.
  stop() {
    const socket = this.socket;
    // The library holds events back for a moment and drops what it holds
    // when its connection ends: take them first.
    this.takeHeldEvents(socket);
    this.stopping = true;
    this.generation += 1;
    clearTimeout(this.reconnectTimer);
    this.connected = false;
    try {
      socket?.end?.(undefined);
    } catch (err) {
      this.log('closing the connection failed:', err);
    }
  }

  // Group subjects are not sent again after linking: ask for them.
  fetchGroups(socket, handleGroups) {
    if (typeof socket.groupFetchAllParticipating !== 'function') return;
    Promise.resolve()
      .then(() => socket.groupFetchAllParticipating())
      .then((groups) => {
        if (!this.stopping) this.handle('groups', () => handleGroups(Object.values(groups || {})));
      })
      .catch((err) => this.log('reading the groups failed:', err?.message ?? err));
  }
}
