// The outbox on a real folder: lanes, retries with backoff, its bound, and
// what a killed run leaves.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { Outbox } from '../lib/outbox.mjs';
import { tempHome } from './support/harness.mjs';

// An outbox on a fresh folder whose deliver records what it is handed and
// answers with `answer(entry)` ("sent" unless said otherwise).
function outboxWith(options = {}, answer = () => 'sent') {
  const folder = path.join(tempHome(), 'outbox');
  const handed = [];
  const logs = [];
  const outbox = new Outbox({
    folder,
    deliver: async (kind, entries) => {
      handed.push(...entries.map((e) => e.body));
      return new Map(entries.map((e) => [e.seq, answer(e)]));
    },
    log: (...parts) => logs.push(parts.join(' ')),
    ...options,
  });
  return { outbox, folder, handed, logs };
}

const entry = (lane, body, extra = {}) => ({ lane, kind: 'message', body, history: false, ...extra });
const segments = (folder) => fs.readdirSync(folder).filter((n) => n.endsWith('.json')).sort();

async function until(check, what) {
  const deadline = Date.now() + 10000;
  while (!check()) {
    assert.ok(Date.now() < deadline, `timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

test('a failing lane waits in order while the others go on; tries back off with jitter up to the cap; kick tries at once', async () => {
  let down = true;
  const refused = [];
  const { outbox, folder, handed, logs } = outboxWith(
    { baseMs: 20, maxMs: 80, random: () => 1, onRefused: (e, why) => refused.push([e.body, why]) },
    (e) => (e.body === 'bad' ? { refused: 'no' } : e.lane === 'a' && down ? { retry: 'down' } : 'sent'),
  );
  await outbox.open();
  await outbox.push([entry('a', 'a1'), entry('b', 'b1'), entry('b', 'bad'), entry('a', 'a2'), entry('b', 'b2')]);
  await until(() => logs.filter((l) => l.includes('wait')).length >= 4, 'four retries');
  const waits = logs.filter((l) => l.includes('wait')).map((l) => Number(/wait (\d+) ms/.exec(l)[1]));
  assert.deepEqual(waits.slice(0, 4), [20, 40, 80, 80], 'doubling up to the cap');
  assert.deepEqual(handed.filter((b) => b.startsWith('b')), ['b1', 'bad', 'b2'], 'lane b went on');
  assert.deepEqual(refused, [['bad', 'no']]);
  assert.equal(outbox.size, 2, 'a1 and a2 wait');

  down = false;
  outbox.kick();
  await until(() => outbox.size === 0, 'lane a sent');
  assert.deepEqual(handed.filter((b) => b.startsWith('a')).slice(-2), ['a1', 'a2']);
  await outbox.close();
  assert.deepEqual(segments(folder), [], 'nothing left on disk');
});

test('half the delay is random', async () => {
  const { outbox, logs } = outboxWith({ baseMs: 1000, random: () => 0 }, () => ({ retry: 'down' }));
  await outbox.open();
  await outbox.push([entry('a', 'x')]);
  await until(() => logs.some((l) => l.includes('wait')), 'a retry');
  assert.match(logs.find((l) => l.includes('wait')), /wait 500 ms/);
  await outbox.close();
});

test('over its bound the oldest history goes first; live writes and changes stay', async () => {
  const dropped = [];
  const { outbox, folder } = outboxWith({ maxBytes: 3000, ready: () => false, onDropped: (n) => dropped.push(n) });
  await outbox.open();
  const page = (n) => Array.from({ length: 5 }, (_, i) => entry('h', `history ${n}.${i} ${'x'.repeat(80)}`, { history: true }));
  await outbox.push(page(1));
  await outbox.push([entry('l', 'live')]);
  await outbox.push(page(2));
  await outbox.push([{ lane: 'l', kind: 'change', body: 'edit', history: false }]);
  await outbox.push(page(3));
  await outbox.flush();
  assert.ok(dropped.length > 0 && dropped.every((n) => n === 5), JSON.stringify(dropped));
  const left = segments(folder).flatMap((n) => JSON.parse(fs.readFileSync(path.join(folder, n), 'utf8')).entries.map((e) => e.body));
  assert.ok(left.includes('live') && left.includes('edit'));
  assert.ok(!left.includes(page(1)[0].body), 'the oldest page is gone');
  assert.ok(left.includes(page(3)[0].body), 'the newest page stays');
  assert.ok(outbox.bytes <= 3000, String(outbox.bytes));
  await outbox.close();
});

test('a killed run leaves whole segments: the next one sends what was left, in order', async () => {
  const { outbox, folder, handed } = outboxWith({ ready: () => false });
  await outbox.open();
  await outbox.push([entry('a', 'a1'), entry('a', 'a2')]);
  await outbox.push([entry('a', 'a3')]);
  await outbox.flush();
  // What a kill during writes leaves: a temporary file and a torn segment.
  fs.writeFileSync(path.join(folder, 'segment-0000000000000001.json.abcd.tmp'), '{"version":1,"entr');
  fs.writeFileSync(path.join(folder, 'segment-0000000000000009.json'), '{"version":1,"entr');
  assert.equal(handed.length, 0);

  const logs = [];
  const sent = [];
  const next = new Outbox({
    folder,
    deliver: async (kind, entries) => {
      sent.push(...entries.map((e) => e.body));
      return new Map(entries.map((e) => [e.seq, 'sent']));
    },
    log: (...parts) => logs.push(parts.join(' ')),
  });
  await next.open();
  next.kick();
  await until(() => next.size === 0, 'everything sent');
  assert.deepEqual(sent, ['a1', 'a2', 'a3']);
  await next.close();
  assert.deepEqual(fs.readdirSync(folder), ['segment-0000000000000009.json.unreadable']);
  assert.ok(logs.some((l) => l.includes('unreadable')));
});
