#!/usr/bin/env node
// The WhatsApp bridge of the Keelhaven desktop application.
//
//   node whatsapp-sync.mjs <backend url> <backend key> <user id>
//
// Standard output: one event line per event, {"type":…,"data":…}.
// Standard input: one send command per line, {"message":…,"to":…,"type":"send"}.
// Standard error: diagnostics. See README.md for the events' data.

// Must come first: it takes stdout for the event lines before any library loads.
import { emit, log, makeLogger } from './lib/output.mjs';

import path from 'node:path';
import readline from 'node:readline';
import { pathToFileURL } from 'node:url';

import { AuthStore, authFolder } from './lib/auth-store.mjs';
import { Backend } from './lib/backend.mjs';
import { Bridge } from './lib/bridge.mjs';

process.on('uncaughtException', (err) => {
  log('uncaught exception:', err);
  emit('error', { code: 'internal', message: `Internal error: ${err?.message ?? err}` });
});
process.on('unhandledRejection', (reason) => {
  log('unhandled rejection:', reason instanceof Error ? reason : String(reason));
  emit('error', { code: 'internal', message: `Internal error: ${reason?.message ?? reason}` });
});

const [url = '', key = '', userId = ''] = process.argv.slice(2);

// KEELHAVEN_WA_PROTOCOL_MODULE replaces the WhatsApp connection with a
// stand-in module of the same shape; tests use it to run without network.
async function loadProtocol() {
  const replacement = process.env.KEELHAVEN_WA_PROTOCOL_MODULE;
  const mod = replacement
    ? await import(pathToFileURL(path.resolve(replacement)).href)
    : await import('./lib/protocol.mjs');
  return mod.loadProtocol();
}

let protocol;
try {
  protocol = await loadProtocol();
} catch (err) {
  log('cannot load the WhatsApp library:', err);
  emit('error', { code: 'internal', message: `Cannot load the WhatsApp library: ${err?.message ?? err}` });
  process.exit(1);
}

const bridge = new Bridge({
  protocol,
  store: new AuthStore(authFolder()),
  backend: new Backend({ url, key, userId }),
  emit,
  log,
  logger: makeLogger(process.env.KEELHAVEN_WA_LOG_LEVEL || 'warn'),
});

const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on('line', (line) => bridge.handleCommandLine(line));
// The bridge goes on when its input closes: it still relays and uploads.
input.on('close', () => log('standard input closed; no more send commands'));

try {
  await bridge.start();
} catch (err) {
  log('start failed:', err);
  emit('error', { code: 'auth', message: `Cannot open the credentials folder: ${err?.message ?? err}` });
  process.exit(1);
}
