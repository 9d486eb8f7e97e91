// Stands in for the WhatsApp connection of the bridge (loaded through
// KEELHAVEN_WA_PROTOCOL_MODULE), so that the application and demo tests need
// no network. Everything but the connection is the bridge's own: the protocol
// object comes from the running bridge's lib/protocol.mjs (the library's close
// codes, fresh credentials, key revival), and the socket's events go through
// the library's own event buffer. The socket does what the library's does
// before a phone is linked: it says it is connecting, offers one QR code, and
// when it is ended it reports the close and lets go of its listeners. It never
// opens, so the bridge sends nothing through it.
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const QR_TEXT = 'stand-in-qr-code';

// The bridge is run as `node <script>`: its packages are found from there.
const script = path.resolve(process.argv[1]);
const fromBridge = (file) => import(pathToFileURL(path.join(path.dirname(script), file)).href);

export async function loadProtocol() {
  const real = await (await fromBridge('lib/protocol.mjs')).loadProtocol();
  const library = await import(pathToFileURL(createRequire(script).resolve('@whiskeysockets/baileys')).href);
  return {
    ...real,
    async createSocket({ logger }) {
      const ev = library.makeEventBuffer(logger);
      let closed = false;
      let qrTimer = null;
      const socket = {
        ev,
        user: undefined,
        end(error) {
          if (closed) return;
          closed = true;
          clearTimeout(qrTimer);
          ev.emit('connection.update', { connection: 'close', lastDisconnect: { error, date: new Date() } });
          ev.removeAllListeners('connection.update');
          ev.destroy();
        },
      };
      process.nextTick(() => {
        if (closed) return;
        ev.emit('connection.update', { connection: 'connecting', receivedPendingNotifications: false, qr: undefined });
        qrTimer = setTimeout(() => ev.emit('connection.update', { qr: QR_TEXT }), 100);
      });
      return socket;
    },
  };
}
