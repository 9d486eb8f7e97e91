// Writes exactly the bytes it is told to, then ends. Each argument is one step:
//   out:HEX   the bytes to standard output
//   err:HEX   the bytes to standard error
//   big:N     one "new_message" event line whose data.text is N letters "a"
import fs from 'node:fs';

function writeAll(fd, buffer) {
  let offset = 0;
  while (offset < buffer.length) {
    try {
      offset += fs.writeSync(fd, buffer, offset, buffer.length - offset);
    } catch (error) {
      if (error.code === 'EAGAIN') continue;
      return; // the reader is gone: nothing more to say there
    }
  }
}

for (const step of process.argv.slice(2)) {
  const colon = step.indexOf(':');
  const kind = step.slice(0, colon);
  const value = step.slice(colon + 1);
  if (kind === 'out') writeAll(1, Buffer.from(value, 'hex'));
  else if (kind === 'err') writeAll(2, Buffer.from(value, 'hex'));
  else if (kind === 'big') {
    writeAll(1, Buffer.from('{"type":"new_message","data":{"text":"'));
    const chunk = Buffer.alloc(1 << 20, 'a');
    for (let left = Number(value); left > 0; left -= chunk.length) {
      writeAll(1, left >= chunk.length ? chunk : chunk.subarray(0, left));
    }
    writeAll(1, Buffer.from('"}}\n'));
  }
}
