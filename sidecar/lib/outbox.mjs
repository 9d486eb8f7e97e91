// The bridge's durable outbox: backend writes (conversation rows, message
// uploads, changes to stored messages) wait here, on disk, until the backend
// has taken them. Written by hand: no package keeps an ordered, crash-safe
// queue of this kind with per-conversation lanes.
//
// - Each push is one segment file in the outbox folder, written to a
//   temporary file, synced and renamed; when some of its entries are done the
//   segment is rewritten the same way, and removed when all are. A SIGKILL at
//   any moment leaves the old or the new segment: an entry is never lost, at
//   worst sent again (every write is idempotent on the backend).
// - Entries keep their order within a lane (a conversation; `laneOf` names it
//   when an entry is taken, so that a hidden id learned as a phone number
//   joins the number's lane). A lane whose head failed waits; the others go
//   on. Each round takes, per lane, the leading run of entries of one kind, and
//   hands the runs of each kind to `deliver(kind, entries)`, which answers an
//   outcome per entry: "sent", {retry: message} or {refused: message}.
//   `before()` is awaited before each round (the bridge lets the events
//   already under way finish first).
// - A failed round is tried again after an exponential backoff with jitter
//   (`baseMs` doubling up to `maxMs`), at once on kick() (new settings or
//   token), and at the next start.
// - Bounded on disk: above `maxBytes` the oldest segments made only of
//   history entries are dropped; live messages and changes never are.

import fs from 'node:fs/promises';
import path from 'node:path';

import { syncDir, writeFileAtomic } from './durable-files.mjs';

const VERSION = 1;
const ROUND_MAX = 1000; // entries handed over in one round, at most

export class Outbox {
  constructor({
    folder,
    deliver,
    laneOf = (entry) => entry.lane,
    ready = () => true,
    before = () => Promise.resolve(),
    onRefused = () => {},
    onTrouble = () => {},
    onRecovered = () => {},
    onDropped = () => {},
    log = () => {},
    maxBytes = 64 * 1024 * 1024,
    baseMs = 1000,
    maxMs = 5 * 60 * 1000,
    random = Math.random,
  }) {
    Object.assign(this, { folder, deliver, laneOf, ready, before, onRefused, onTrouble, onRecovered, onDropped, log, maxBytes, baseMs, maxMs, random });
    this.segments = []; // oldest first: {name, entries, bytes, chain}
    this.nextSeq = 1;
    this.failures = 0; // rounds failed in a row
    this.timer = null;
    this.running = null; // the pass under way
    this.again = false; // run another pass when this one ends
    this.inFlight = new Set(); // entries handed to deliver
    this.closed = false;
    this.idleWaiters = [];
    this.writes = new Set(); // segment writes under way
    this.waiting = new Map(); // coalesce key → the entry with it not yet handed over
  }

  get size() {
    return this.segments.reduce((n, s) => n + s.entries.length, 0);
  }

  // Every queued entry, oldest first.
  *entries() {
    for (const segment of this.segments) yield* segment.entries;
  }

  get bytes() {
    return this.segments.reduce((n, s) => n + s.bytes, 0);
  }

  // Creates the folder, removes the temporary files of a killed run and reads
  // the segments left; a segment that cannot be read is set aside and reported.
  async open() {
    await fs.mkdir(this.folder, { recursive: true, mode: 0o700 });
    const names = (await fs.readdir(this.folder)).sort();
    for (const name of names) {
      const file = path.join(this.folder, name);
      if (name.endsWith('.tmp')) {
        await fs.rm(file, { force: true });
        continue;
      }
      if (!/^segment-\d{16}\.json$/.test(name)) continue;
      let value;
      let text;
      try {
        text = await fs.readFile(file, 'utf8');
        value = JSON.parse(text);
      } catch (err) {
        this.log(`outbox segment ${name} is unreadable, set aside:`, err?.message ?? err);
        await fs.rename(file, `${file}.unreadable`).catch(() => {});
        continue;
      }
      if (value?.version !== VERSION || !Array.isArray(value.entries)) continue;
      const segment = { name, entries: value.entries, bytes: Buffer.byteLength(text), chain: Promise.resolve() };
      for (const entry of segment.entries) {
        entry.segment = segment;
        if (entry.coalesce) this.waiting.set(entry.coalesce, entry);
        this.nextSeq = Math.max(this.nextSeq, entry.seq + 1);
      }
      if (segment.entries.length > 0) this.segments.push(segment);
    }
    return this;
  }

  // Queues entries ({lane, kind, body, history, coalesce?}) in this order, as
  // one segment. An entry whose `coalesce` key is already waiting (not yet
  // handed over) is left out: the one waiting will do (it takes over the
  // `history` mark of the entry's body). Resolves once the segment is on disk.
  push(entries) {
    const taken = [];
    for (const entry of entries) {
      const known = entry.coalesce ? this.waiting.get(entry.coalesce) : undefined;
      if (known) {
        if (entry.body?.history && known.body) known.body.history = true;
        continue;
      }
      const queued = { ...entry, seq: this.nextSeq++ };
      if (entry.coalesce) this.waiting.set(entry.coalesce, queued);
      taken.push(queued);
    }
    if (taken.length === 0) return Promise.resolve();
    const segment = { name: `segment-${String(taken[0].seq).padStart(16, '0')}.json`, entries: taken, bytes: 0, chain: Promise.resolve() };
    for (const entry of taken) entry.segment = segment;
    this.segments.push(segment);
    const written = this.save(segment);
    this.bound();
    // While the backend fails, new entries wait for the next try.
    if (this.failures === 0) this.schedule(0);
    return written;
  }

  // Writes a segment as it is now (or removes it when it is empty), after
  // the writes of that segment asked for before.
  save(segment) {
    const job = async () => {
      const file = path.join(this.folder, segment.name);
      if (segment.entries.length === 0) {
        await fs.rm(file, { force: true });
        await syncDir(this.folder);
        return;
      }
      const text = JSON.stringify({ version: VERSION, entries: segment.entries }, (k, v) => (k === 'segment' ? undefined : v));
      segment.bytes = Buffer.byteLength(text);
      await writeFileAtomic(file, text);
    };
    const chain = segment.chain.then(job).catch((err) => this.log('writing the outbox failed:', err?.message ?? err));
    segment.chain = chain;
    this.writes.add(chain);
    chain.then(() => this.writes.delete(chain));
    return chain;
  }

  // Drops the oldest segments of history alone while the outbox is over its bound.
  bound() {
    let bytes = this.segments.reduce((n, s) => n + (s.bytes || estimate(s)), 0);
    let dropped = 0;
    for (const segment of [...this.segments]) {
      if (bytes <= this.maxBytes) break;
      if (!segment.entries.every((e) => e.history) || segment.entries.some((e) => this.inFlight.has(e))) continue;
      bytes -= segment.bytes || estimate(segment);
      dropped += segment.entries.filter((e) => e.kind !== 'chat').length;
      for (const e of segment.entries) if (e.coalesce && this.waiting.get(e.coalesce) === e) this.waiting.delete(e.coalesce);
      segment.entries = [];
      this.segments.splice(this.segments.indexOf(segment), 1);
      this.save(segment);
    }
    if (dropped > 0) this.onDropped(dropped);
  }

  // Runs a pass now, forgetting the backoff (new settings, a new token).
  kick() {
    this.failures = 0;
    this.schedule(0);
  }

  schedule(ms) {
    if (this.closed) return;
    if (this.running) {
      if (ms === 0) this.again = true;
      return;
    }
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.run(), ms);
    this.timer.unref?.();
  }

  run() {
    this.timer = null;
    if (this.running || this.closed) return this.running;
    this.running = this.pass()
      .catch((err) => this.log('outbox pass failed:', err?.stack ?? err))
      .finally(() => {
        this.running = null;
        if (this.again) {
          this.again = false;
          this.schedule(0);
        } else {
          this.wakeIdle();
        }
      });
    return this.running;
  }

  // Resolves when no pass runs and nothing is ready to go: the outbox is
  // empty, waits for a retry, or has no backend.
  settled() {
    if (!this.running && !this.timerDue()) return Promise.resolve();
    return new Promise((resolve) => this.idleWaiters.push(resolve));
  }

  timerDue() {
    return this.timer !== null && this.failures === 0;
  }

  wakeIdle() {
    if (this.running || this.timerDue()) return;
    for (const resolve of this.idleWaiters.splice(0)) resolve();
  }

  // One round after another until nothing is left or every lane waits.
  async pass() {
    const blocked = new Set(); // lanes whose head failed in this pass
    let failure = null;
    let progress = false;
    while (!this.closed && this.ready()) {
      await this.before();
      const round = this.round(blocked);
      if (round.size === 0) break;
      for (const [kind, entries] of round) {
        for (const e of entries) {
          this.inFlight.add(e);
          if (e.coalesce && this.waiting.get(e.coalesce) === e) this.waiting.delete(e.coalesce);
        }
        let outcomes;
        try {
          outcomes = await this.deliver(kind, entries);
        } catch (err) {
          this.log(`delivering ${kind} failed:`, err?.stack ?? err);
          outcomes = new Map();
          failure = err?.message ?? String(err);
        }
        const done = [];
        for (const entry of entries) {
          this.inFlight.delete(entry);
          const outcome = outcomes.get(entry.seq) ?? { retry: failure ?? 'no outcome' };
          if (outcome === 'sent') {
            done.push(entry);
            progress = true;
          } else if (outcome.refused !== undefined) {
            this.onRefused(entry, outcome.refused);
            done.push(entry);
          } else {
            blocked.add(this.laneOf(entry));
            failure = outcome.retry;
            // It waits again: later entries of its key may leave themselves out.
            if (entry.coalesce && !this.waiting.has(entry.coalesce)) this.waiting.set(entry.coalesce, entry);
          }
        }
        this.forget(done);
      }
    }
    if (failure !== null) {
      if (this.failures === 0) this.onTrouble(failure);
      this.failures += 1;
      const delay = Math.min(this.maxMs, this.baseMs * 2 ** (this.failures - 1));
      // Half the delay, plus a random part of the other half.
      const wait = Math.round(delay / 2 + (this.random() * delay) / 2);
      this.log(`backend writes wait ${wait} ms before the next try: ${failure}`);
      if (!this.again) {
        clearTimeout(this.timer);
        this.timer = setTimeout(() => this.run(), wait);
        this.timer.unref?.();
      }
    } else if (this.failures > 0 && (progress || this.size === 0)) {
      this.failures = 0;
      this.onRecovered();
    }
  }

  // Per kind, the entries of this round: for each lane not blocked, its
  // leading run of entries of one kind, oldest first.
  round(blocked) {
    const lanes = new Map(); // lane → kind of its run, or null once closed
    const round = new Map();
    let count = 0;
    for (const segment of this.segments) {
      for (const entry of segment.entries) {
        if (count >= ROUND_MAX) return round;
        const lane = this.laneOf(entry);
        if (blocked.has(lane)) continue;
        const kind = lanes.get(lane);
        if (kind === null) continue;
        if (kind !== undefined && kind !== entry.kind) {
          lanes.set(lane, null);
          continue;
        }
        lanes.set(lane, entry.kind);
        if (!round.has(entry.kind)) round.set(entry.kind, []);
        round.get(entry.kind).push(entry);
        count += 1;
      }
    }
    return round;
  }

  forget(entries) {
    if (entries.length === 0) return;
    const done = new Set(entries);
    const touched = new Set(entries.map((e) => e.segment));
    for (const segment of touched) {
      segment.entries = segment.entries.filter((e) => !done.has(e));
      if (segment.entries.length === 0) this.segments.splice(this.segments.indexOf(segment), 1);
      this.save(segment);
    }
  }

  // Stops retrying; the entries stay on disk for the next start.
  async close() {
    this.closed = true;
    clearTimeout(this.timer);
    this.timer = null;
    await this.running;
    await this.flush();
    this.wakeIdle();
  }

  // Waits for every segment write asked for so far.
  async flush() {
    while (this.writes.size > 0) await Promise.all([...this.writes]);
  }
}

function estimate(segment) {
  return segment.entries.reduce((n, e) => n + 200 + JSON.stringify(e.body ?? null).length, 0);
}
