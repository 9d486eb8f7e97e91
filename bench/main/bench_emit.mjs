// Feeds the relay benchmark: "events N" writes N small event lines; "line N"
// writes one event line whose data is a text of N letters "a".
import fs from 'node:fs';

function writeAll(buffer) {
  let offset = 0;
  while (offset < buffer.length) {
    try {
      offset += fs.writeSync(1, buffer, offset, buffer.length - offset);
    } catch (error) {
      if (error.code === 'EAGAIN') continue;
      throw error;
    }
  }
}

const [mode, countText] = process.argv.slice(2);
const count = Number(countText);
if (mode === 'events') {
  const perBatch = 10000;
  for (let done = 0; done < count; done += perBatch) {
    let text = '';
    for (let i = done; i < Math.min(count, done + perBatch); ++i) {
      text += `{"type":"new_message","data":{"id":${i},"from":"+33612345678","text":"hello"}}\n`;
    }
    writeAll(Buffer.from(text));
  }
} else if (mode === 'line') {
  writeAll(Buffer.from('{"type":"qr","data":"'));
  const chunk = Buffer.alloc(1 << 20, 'a');
  for (let left = count; left > 0; left -= chunk.length) {
    writeAll(left >= chunk.length ? chunk : chunk.subarray(0, left));
  }
  writeAll(Buffer.from('"}\n'));
}
