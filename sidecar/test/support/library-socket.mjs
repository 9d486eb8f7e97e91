// Stand-in for the WhatsApp connection, loaded by the bridge through
// KEELHAVEN_WA_PROTOCOL_MODULE. It has no network, but everything the bridge
// receives is made by the protocol library's own code: the socket's event
// buffer is the library's makeEventBuffer, messages go through the library's
// processMessage (so history notifications are unpacked by its history
// processing, edits and deletions become its message updates, and every real
// message its chat update), app-state actions through its processSyncAction,
// and hidden-id mappings are kept by its LIDMappingStore in the bridge's own
// key store. `upsertMessage` follows the socket's: the message itself, the
// sender's push name, the history status, then processMessage, all inside a
// buffered function whose events the buffer releases a moment later.
//
// The test drives it over the child's IPC channel ({op, seq, …}); each op
// answers {event: "done", seq} once the library has processed it.

import { deflateSync } from 'node:zlib';

import { Boom } from '@hapi/boom';
import * as lib from '@whiskeysockets/baileys';
import { LIDMappingStore } from '@whiskeysockets/baileys/lib/Signal/lid-mapping.js';
import processMessage from '@whiskeysockets/baileys/lib/Utils/process-message.js';

const { proto, makeEventBuffer, addTransactionCapability, cleanMessage, getHistoryMsg, processSyncAction, jidNormalizedUser } = lib;
const HistorySyncType = proto.HistorySync.HistorySyncType;

export const ME = { id: '33600000000:7@s.whatsapp.net', lid: '99000000000:7@lid', name: 'Test User' };

let current = null;
let sockets = 0;
let historyIds = 0;

function report(message) {
  if (process.send) process.send(message);
}

// A message body as the library decodes it from the wire.
function decodedMessage(body) {
  return proto.Message.decode(proto.Message.encode(proto.Message.fromObject(body)).finish());
}

// A received message as the socket hands it over: a plain key (with the
// alternate ids the stanza carried) and a decoded body.
function liveMessage(stanza) {
  const msg = {
    key: { ...stanza.key },
    messageTimestamp: stanza.messageTimestamp ?? Math.floor(Date.now() / 1000),
    pushName: stanza.pushName,
    broadcast: typeof stanza.key.remoteJid === 'string' && stanza.key.remoteJid.endsWith('@broadcast'),
  };
  if (stanza.message !== undefined) msg.message = decodedMessage(stanza.message);
  if (stanza.key.fromMe) msg.status = proto.WebMessageInfo.Status.SERVER_ACK;
  if (stanza.status !== undefined) msg.status = stanza.status;
  return msg;
}

// The peer message from the user's phone that carries one history chunk
// inline, as sent right after linking.
function historyMessage(creds, sync) {
  const payload = deflateSync(proto.HistorySync.encode(proto.HistorySync.fromObject(sync)).finish());
  historyIds += 1;
  return {
    key: { remoteJid: jidNormalizedUser(creds.me.id), fromMe: true, id: `HISTORY${historyIds}` },
    messageTimestamp: Math.floor(Date.now() / 1000),
    message: decodedMessage({
      protocolMessage: {
        type: proto.Message.ProtocolMessage.Type.HISTORY_SYNC_NOTIFICATION,
        historySyncNotification: {
          syncType: sync.syncType,
          progress: sync.progress,
          chunkOrder: sync.chunkOrder,
          initialHistBootstrapInlinePayload: payload,
        },
      },
    }),
  };
}

class LibrarySocket {
  constructor(auth, logger) {
    this.creds = auth.creds;
    this.logger = logger;
    this.ev = makeEventBuffer(logger);
    this.keys = addTransactionCapability(auth.keys, logger, { maxCommitRetries: 1, delayBetweenTriesMs: 1 });
    this.signalRepository = {
      lidMapping: new LIDMappingStore(this.keys, logger, async () => undefined),
      migrateSession: async () => {},
    };
    this.user = undefined;
    this.groups = {};
    this.historyStatus = { initialBootstrapComplete: false, recentSyncComplete: false };
    this.ev.on('lid-mapping.update', ({ lid, pn }) => this.signalRepository.lidMapping.storeLIDPNMappings([{ lid, pn }]).catch(() => {}));
    this.upsertMessage = this.ev.createBufferedFunction(async (msg, type) => {
      const { ev, creds } = this;
      ev.emit('messages.upsert', { messages: [msg], type });
      if (msg.pushName && !msg.key.fromMe) {
        const jid = jidNormalizedUser(msg.key.participant || msg.key.remoteJid);
        ev.emit('contacts.update', [{ id: jid, notify: msg.pushName, verifiedName: msg.verifiedBizName }]);
      }
      const historyMsg = getHistoryMsg(msg.message);
      const shouldProcessHistoryMsg = Boolean(historyMsg) && historyMsg.syncType !== HistorySyncType.FULL;
      if (shouldProcessHistoryMsg) {
        if (historyMsg.syncType === HistorySyncType.INITIAL_BOOTSTRAP && !this.historyStatus.initialBootstrapComplete) {
          this.historyStatus.initialBootstrapComplete = true;
          ev.emit('messaging-history.status', { syncType: historyMsg.syncType, status: 'complete', explicit: true });
        }
        if (historyMsg.syncType === HistorySyncType.RECENT && historyMsg.progress === 100 && !this.historyStatus.recentSyncComplete) {
          this.historyStatus.recentSyncComplete = true;
          ev.emit('messaging-history.status', { syncType: historyMsg.syncType, status: 'complete', explicit: true });
        }
      }
      await processMessage(msg, {
        signalRepository: this.signalRepository,
        shouldProcessHistoryMsg,
        placeholderResendCache: undefined,
        ev,
        creds,
        keyStore: this.keys,
        logger: this.logger,
        options: {},
        getMessage: async () => undefined,
      });
    });
  }

  async groupFetchAllParticipating() {
    report({ event: 'groups-fetched' });
    this.ev.emit('groups.update', Object.values(this.groups));
    return this.groups;
  }

  async sendMessage(jid, content) {
    if (content?.text === 'please fail') throw new Error('server refused');
    report({ event: 'sent', jid, content });
    const msg = liveMessage({ key: { remoteJid: jid, fromMe: true, id: `SENT${Date.now()}` }, message: { conversation: content.text } });
    setImmediate(() => this.upsertMessage(msg, 'append'));
    return msg;
  }

  end() {
    this.ended = true;
    report({ event: 'ended' });
  }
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
  // The connection opens: linking writes the account into the credentials first.
  open() {
    const { creds, ev } = current;
    if (!creds.me) {
      creds.me = { ...ME };
      creds.registered = true;
      ev.emit('creds.update', { me: creds.me, registered: true });
    }
    current.user = { ...creds.me };
    ev.emit('connection.update', { connection: 'open' });
  },
  close({ code }) {
    const error = new Boom(`closed with ${code}`, { statusCode: code });
    current.ev.emit('connection.update', { connection: 'close', lastDisconnect: { error, date: new Date() } });
  },
  // What the socket does while it waits for the first history after linking.
  buffer() {
    current.ev.buffer();
  },
  flush() {
    current.ev.flush();
  },
  async receive({ messages, type = 'notify' }) {
    const { creds } = current;
    for (const stanza of messages) {
      const msg = liveMessage(stanza);
      cleanMessage(msg, creds.me.id, creds.me.lid);
      await current.upsertMessage(msg, type);
    }
  },
  async history({ sync }) {
    await current.upsertMessage(historyMessage(current.creds, sync), 'notify');
  },
  // App-state actions: [{index: [type, id, …], value: SyncActionValue}].
  syncActions({ actions }) {
    for (const { index, value } of actions) {
      processSyncAction({ index, syncAction: { value: proto.SyncActionValue.fromObject(value) } }, current.ev, current.creds.me, undefined, current.logger);
    }
  },
  groups({ groups }) {
    current.groups = groups;
  },
  lidMapping({ lid, pn }) {
    current.ev.emit('lid-mapping.update', { lid, pn });
  },
  creds({ update }) {
    Object.assign(current.creds, revive(update));
    current.ev.emit('creds.update', revive(update));
  },
  // Keeps the bridge saving large credentials without pause until killed.
  credsStorm({ size }) {
    let generation = 0;
    const tick = () => {
      generation += 1;
      const blob = Buffer.alloc(size, generation % 251);
      Object.assign(current.creds, { generation, blob });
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
  },
};

if (process.send) {
  process.on('message', async (msg) => {
    try {
      await ops[msg.op](msg);
      report({ event: 'done', seq: msg.seq });
    } catch (err) {
      report({ event: 'op-failed', seq: msg.seq, op: msg.op, message: err.stack || err.message });
    }
  });
}

export async function loadProtocol() {
  const real = await import('../../lib/protocol.mjs');
  const { codes, recentSyncType, revokeStubType, initCreds, reviveKey } = await real.loadProtocol();
  return {
    codes,
    recentSyncType,
    revokeStubType,
    initCreds,
    reviveKey,
    async createSocket({ auth, logger }) {
      current = new LibrarySocket(auth, logger);
      sockets += 1;
      logger.info({ socket: sockets }, 'library socket created');
      const creds = { registered: auth.creds.registered, me: auth.creds.me, generation: auth.creds.generation };
      report({ event: 'socket', index: sockets, creds: JSON.parse(JSON.stringify(creds)) });
      return current;
    },
  };
}
