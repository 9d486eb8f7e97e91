// Plays the WhatsApp bridge for the process tests. Once the first line of its
// standard input (the settings) has arrived, it reports its arguments, its
// process id and that line, as the hex of its raw bytes, in a "status" event
// {argv, pid, settings}. Then, as KEELHAVEN_BRIDGE_MODE says:
//   echo (default)  reports each further input line, as hex, in a
//                   "new_message" event; a send command whose message is
//                   "burst:N" also makes it write N events cycling through the
//                   five types, data 0..N-1. The end of its input ends it
//                   with status 0, as it ends the real bridge.
//   exit:N          writes an "error" event "last words" and exits with status N
//   eof             as echo, but at the end of its input it waits 300 ms,
//                   writes "clean" to the file KEELHAVEN_BRIDGE_MARKER (if set)
//                   and exits with status 0
//   stubborn        as echo, but ignores the end of its input and SIGTERM and
//                   outlives its parent: only SIGKILL ends it
// Every mode but stubborn also ends once the process that started it is gone.
//   deaf            reads nothing after the settings line
import fs from 'node:fs';

const mode = process.env.KEELHAVEN_BRIDGE_MODE || 'echo';

function emit(type, data) {
  fs.writeSync(1, JSON.stringify({ type, data }) + '\n');
}

if (mode === 'stubborn') {
  process.on('SIGTERM', () => {});
} else {
  // So that no test leaves it behind.
  const parent = process.ppid;
  setInterval(() => {
    if (process.ppid !== parent) process.exit(0);
  }, 200);
}

let settings = null;
let pending = Buffer.alloc(0);

function onLine(line) {
  if (settings === null) {
    settings = line;
    emit('status', { argv: process.argv.slice(2), pid: process.pid, settings: line.toString('hex') });
    if (mode.startsWith('exit:')) {
      emit('error', 'last words');
      process.exit(Number(mode.slice(5)));
    }
    if (mode === 'deaf') process.stdin.pause();
    return;
  }
  emit('new_message', { hex: line.toString('hex') });
  const command = JSON.parse(line.toString());
  const burst = command.type === 'send' && /^burst:(\d+)$/.exec(command.message);
  const types = ['qr', 'status', 'new_message', 'sync', 'error'];
  for (let i = 0; burst && i < Number(burst[1]); ++i) emit(types[i % 5], i);
}

process.stdin.on('data', (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  for (let end; (end = pending.indexOf(0x0a)) >= 0; ) {
    const line = pending.subarray(0, end);
    pending = pending.subarray(end + 1);
    onLine(line);
    if (mode === 'deaf' && settings !== null) return;
  }
});
process.stdin.on('end', () => {
  if (mode === 'stubborn' || mode === 'deaf') return;
  if (mode !== 'eof') process.exit(0);
  setTimeout(() => {
    if (process.env.KEELHAVEN_BRIDGE_MARKER) fs.writeFileSync(process.env.KEELHAVEN_BRIDGE_MARKER, 'clean');
    process.exit(0);
  }, 300);
});
process.stdin.on('error', () => {});
// Keeps it alive after the end of its input.
setInterval(() => {}, 1 << 30);
