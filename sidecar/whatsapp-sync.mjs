#!/usr/bin/env node
// The WhatsApp bridge of the Keelhaven desktop application.
//
//   node whatsapp-sync.mjs
//
// Standard input: the settings command first, then commands, one per line:
//   {"type":"settings","url":…,"key":…,"userId":…,"accessToken":… or null}
//   {"message":…,"to":…,"type":"send"}
// The bridge ends when standard input closes. Standard output: one event line
// per event, {"type":…,"data":…}. Standard error: diagnostics. See README.md.

// Must come first: it takes stdout for the event lines before any library loads.
import { emit, flushOutput, log, makeLogger } from './lib/output.mjs';

import path from 'node:path';
import readline from 'node:readline';
import { pathToFileURL } from 'node:url';

import { AuthStore, authFolder } from './lib/auth-store.mjs';
import { Backend } from './lib/backend.mjs';
import { Bridge, OUTBOX_FOLDER } from './lib/bridge.mjs';
import { parseCommand } from './lib/commands.mjs';
import { AlreadyRunning, LOCK_FILE, acquireLock } from './lib/lock.mjs';

// Pending uploads and writes get this long when the bridge ends.
const SHUTDOWN_MS = 5000;
const EXIT_FATAL = 1;
const EXIT_ALREADY_RUNNING = 2;

process.on('uncaughtException', (err) => {
  log('uncaught exception:', err);
  emit('error', { code: 'internal', message: `Internal error: ${err?.message ?? err}` });
});
process.on('unhandledRejection', (reason) => {
  log('unhandled rejection:', reason instanceof Error ? reason : String(reason));
  emit('error', { code: 'internal', message: `Internal error: ${reason?.message ?? reason}` });
});

const timeout = (ms) => new Promise((resolve) => setTimeout(resolve, ms).unref());

// KEELHAVEN_WA_PROTOCOL_MODULE replaces the WhatsApp connection with a
// stand-in module of the same shape; tests use it to run without network.
async function loadProtocol() {
  const replacement = process.env.KEELHAVEN_WA_PROTOCOL_MODULE;
  const mod = replacement
    ? await import(pathToFileURL(path.resolve(replacement)).href)
    : await import('./lib/protocol.mjs');
  return mod.loadProtocol();
}

// Times that tests and diagnostics may shorten (milliseconds).
function optionsFromEnvironment(env = process.env) {
  const options = {};
  const knobs = { KEELHAVEN_WA_HISTORY_QUIET_MS: 'historyQuietMs', KEELHAVEN_WA_RETRY_MAX_MS: 'retryMaxMs' };
  for (const [name, option] of Object.entries(knobs)) {
    const value = Number(env[name]);
    if (env[name] && Number.isInteger(value) && value > 0) options[option] = value;
  }
  return options;
}

const folder = authFolder();
let lock = null;
let bridge = null;
let ending = null;

async function end(status) {
  if (ending) return ending;
  ending = (async () => {
    if (bridge) {
      await Promise.race([bridge.stop().catch((err) => log('stopping failed:', err)), timeout(SHUTDOWN_MS)]);
    }
    await lock?.release().catch(() => {});
    await Promise.race([flushOutput(), timeout(1000)]);
    process.exit(status);
  })();
  return ending;
}

try {
  lock = await acquireLock(folder);
} catch (err) {
  if (err instanceof AlreadyRunning) {
    emit('error', { code: 'already_running', message: err.message });
    await Promise.race([flushOutput(), timeout(1000)]);
    process.exit(EXIT_ALREADY_RUNNING);
  }
  log('cannot take the credentials folder:', err);
  emit('error', { code: 'auth', message: `Cannot open the credentials folder: ${err?.message ?? err}` });
  await Promise.race([flushOutput(), timeout(1000)]);
  process.exit(EXIT_FATAL);
}

const waiting = []; // lines that came while the bridge was starting
let started = false;

function handleLine(line) {
  const command = parseCommand(line);
  if (command.blank) return;
  if (command.error) emit('error', { code: 'invalid_command', message: command.error });
  else if (command.settings) bridge.configure(command.settings);
  else bridge.sendCommand(command.send);
}

async function start(firstLine) {
  const first = parseCommand(firstLine);
  let settings = {};
  if (first.settings) settings = first.settings;
  else emit('error', { code: 'invalid_command', message: 'Invalid command: the first line must be the settings command' });

  let protocol;
  try {
    protocol = await loadProtocol();
  } catch (err) {
    log('cannot load the WhatsApp library:', err);
    emit('error', { code: 'internal', message: `Cannot load the WhatsApp library: ${err?.message ?? err}` });
    return end(EXIT_FATAL);
  }
  bridge = new Bridge({
    protocol,
    store: new AuthStore(folder, { keep: [LOCK_FILE, OUTBOX_FOLDER] }),
    backend: new Backend(settings),
    emit,
    log,
    logger: makeLogger(process.env.KEELHAVEN_WA_LOG_LEVEL || 'warn'),
    options: optionsFromEnvironment(),
    onEnd: (status) => end(status),
  });
  for (const line of waiting.splice(0)) handleLine(line);
  try {
    await bridge.start();
  } catch (err) {
    log('start failed:', err);
    emit('error', { code: 'auth', message: `Cannot open the credentials folder: ${err?.message ?? err}` });
    return end(EXIT_FATAL);
  }
}

const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on('line', (line) => {
  if (ending) return;
  if (!started) {
    started = true;
    start(line);
  } else if (!bridge) {
    waiting.push(line);
  } else {
    handleLine(line);
  }
});
// Standard input closes when the application quits or lets the bridge go.
input.on('close', () => end(0));
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => end(0));
