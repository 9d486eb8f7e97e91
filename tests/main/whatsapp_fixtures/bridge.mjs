// Plays the WhatsApp bridge for the process tests. It first reports its
// arguments and process id as a "status" event; then, as KEELHAVEN_BRIDGE_MODE
// says:
//   echo (default)  stays alive and reports each line of its standard input,
//                   as the hex of its raw bytes, in a "new_message" event; a
//                   send command whose message is "burst:N" also makes it
//                   write N events cycling through the five types, data 0..N-1
//   exit            ends at once
import fs from 'node:fs';

function emit(type, data) {
  fs.writeSync(1, JSON.stringify({ type, data }) + '\n');
}

emit('status', { argv: process.argv.slice(2), pid: process.pid });

if (process.env.KEELHAVEN_BRIDGE_MODE === 'exit') process.exit(0);

// Only a kill ends it: the end of its input does not. So that no test leaves
// it behind, it also ends once the test process that started it is gone.
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) process.exit(0);
}, 200);
let pending = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  for (let end; (end = pending.indexOf(0x0a)) >= 0; pending = pending.subarray(end + 1)) {
    const line = pending.subarray(0, end);
    emit('new_message', { hex: line.toString('hex') });
    const burst = /^burst:(\d+)$/.exec(JSON.parse(line.toString()).message);
    const types = ['qr', 'status', 'new_message', 'sync', 'error'];
    for (let i = 0; burst && i < Number(burst[1]); ++i) emit(types[i % 5], i);
  }
});
process.stdin.on('error', () => {});
