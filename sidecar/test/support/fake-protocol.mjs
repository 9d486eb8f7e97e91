// Stand-in for the WhatsApp connection, loaded by the bridge through
// KEELHAVEN_WA_PROTOCOL_MODULE. The test drives it over the child's IPC
// channel: it makes the socket emit library events and reports back every
// socket created and every message sent.

import { EventEmitter } from 'node:events';

let current = null;
let sockets = 0;

function report(message) {
  if (process.send) process.send(message);
}

class FakeSocket {
  constructor(auth) {
    this.auth = auth;
    this.ev = new EventEmitter();
    this.user = { id: '33600000000:7@s.whatsapp.net', name: 'Test User' };
    this.ended = false;
  }

  async sendMessage(jid, content) {
    if (content?.text === 'please fail') throw new Error('server refused');
    report({ event: 'sent', jid, content });
    const msg = {
      key: { remoteJid: jid, fromMe: true, id: `SENT${Date.now()}` },
      message: { conversation: content.text },
      messageTimestamp: 1700000500,
      status: 2,
    };
    setImmediate(() => this.ev.emit('messages.upsert', { messages: [msg], type: 'append' }));
    return msg;
  }

  end() {
    this.ended = true;
  }
}

function closeError(code) {
  const err = new Error(`closed with ${code}`);
  err.output = { statusCode: code };
  return err;
}

// Turns {"$buffer": "<base64>"} back into byte arrays in test payloads.
function revive(value) {
  if (Array.isArray(value)) return value.map(revive);
  if (value && typeof value === 'object') {
    if (typeof value.$buffer === 'string') return Buffer.from(value.$buffer, 'base64');
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, revive(v)]));
  }
  return value;
}

const ops = {
  emit({ name, payload }) {
    current.ev.emit(name, revive(payload));
  },
  close({ code }) {
    current.ev.emit('connection.update', { connection: 'close', lastDisconnect: { error: closeError(code), date: new Date() } });
  },
  creds({ update }) {
    Object.assign(current.auth.creds, revive(update));
    current.ev.emit('creds.update', revive(update));
  },
  // Keeps the bridge saving large credentials without pause until killed.
  credsStorm({ size }) {
    let generation = 0;
    const tick = () => {
      generation += 1;
      const blob = Buffer.alloc(size, generation % 251);
      Object.assign(current.auth.creds, { generation, blob });
      current.ev.emit('creds.update', { generation, blob });
      if (generation === 3) report({ event: 'storm' });
      setTimeout(tick, 1);
    };
    tick();
  },
  // A library that writes to stdout in every way it can.
  noise() {
    console.log('library console.log noise');
    console.info('library console.info noise');
    process.stdout.write('library raw stdout noise\n');
    report({ event: 'noise' });
  },
};

if (process.send) {
  process.on('message', (msg) => {
    try {
      ops[msg.op](msg);
    } catch (err) {
      report({ event: 'op-failed', op: msg.op, message: err.message });
    }
  });
}

export async function loadProtocol() {
  return {
    loggedOutCode: 401,
    restartRequiredCode: 515,
    recentSyncType: 3,
    initCreds: () => ({ registered: false, noiseKey: { private: Buffer.alloc(32, 1), public: Buffer.alloc(32, 2) } }),
    reviveKey: (type, value) => value,
    async createSocket({ auth, logger }) {
      current = new FakeSocket(auth);
      sockets += 1;
      logger.info({ socket: sockets }, 'fake socket created');
      report({ event: 'socket', index: sockets, creds: JSON.parse(JSON.stringify(auth.creds, (k, v) => (k === 'blob' ? undefined : v))) });
      return current;
    },
  };
}
