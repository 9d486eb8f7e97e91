// Stands in for the WhatsApp connection of the shipped bridge, so that the
// application test needs no network: the socket offers one QR code.
import { EventEmitter } from 'node:events';

export async function loadProtocol() {
  return {
    loggedOutCode: 401,
    restartRequiredCode: 515,
    recentSyncType: 3,
    initCreds: () => ({ registered: false }),
    reviveKey: (type, value) => value,
    async createSocket({ auth }) {
      const socket = { auth, ev: new EventEmitter(), user: null, end() {}, async sendMessage() {} };
      setTimeout(() => socket.ev.emit('connection.update', { qr: 'stand-in-qr-code' }), 100);
      return socket;
    },
  };
}
