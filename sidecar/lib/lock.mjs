// One bridge per credentials folder. The lock is a Unix-domain socket that
// the running bridge listens on inside the folder: a listening socket exists
// exactly as long as its process, so the lock of a bridge that was killed
// (SIGKILL included) is stale at once — connecting to it is refused — and
// the next bridge takes it over. No process id is involved, so a recycled
// process id cannot keep a dead lock alive.
//
// The socket is bound and probed by its name relative to the folder, which
// keeps the address short whatever the folder's path (socket addresses are
// limited to about 100 bytes).

import fs from 'node:fs/promises';
import net from 'node:net';

import { makePrivateFolder } from './auth-store.mjs';

export const LOCK_FILE = 'bridge.lock';

export class AlreadyRunning extends Error {
  constructor() {
    super('Another WhatsApp bridge is already running with these credentials');
    this.code = 'already_running';
  }
}

// Runs `work` with the folder as working directory; bind and connect take
// the relative name synchronously.
function inFolder(folder, work) {
  const previous = process.cwd();
  process.chdir(folder);
  try {
    return work();
  } finally {
    try {
      process.chdir(previous);
    } catch {
      // The previous working directory may be gone; nothing here needs it.
    }
  }
}

function listen(folder) {
  return new Promise((resolve, reject) => {
    const server = net.createServer((connection) => connection.destroy());
    server.once('error', reject);
    inFolder(folder, () => server.listen(LOCK_FILE, () => {
      server.off('error', reject);
      server.on('error', () => {});
      server.unref();
      resolve(server);
    }));
  });
}

// True when a live bridge answers on the lock.
function probe(folder) {
  return new Promise((resolve) => {
    const socket = inFolder(folder, () => net.connect(LOCK_FILE));
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Takes the lock of `folder` (created 0700 when missing). Resolves with
// {release()}; rejects with AlreadyRunning when a live bridge holds it.
export async function acquireLock(folder) {
  await makePrivateFolder(folder);
  for (let attempt = 0; attempt < 2; attempt += 1) {
    try {
      const server = await listen(folder);
      return {
        release: () =>
          new Promise((resolve) => {
            // Closing a listening Unix socket removes its file, by the
            // relative name it was bound with.
            inFolder(folder, () => server.close(() => resolve()));
          }),
      };
    } catch (err) {
      if (err.code !== 'EADDRINUSE') throw err;
    }
    if (await probe(folder)) throw new AlreadyRunning();
    // Left by a bridge that died: remove it and try once more.
    await fs.rm(`${folder}/${LOCK_FILE}`, { force: true });
  }
  throw new AlreadyRunning();
}
