// A loopback HTTP server that answers like the backend's REST interface for
// the part the bridge uses, and records every request: upserts on each
// table's key (merge or ignore duplicates, refusing a request that would
// write one row twice, as PostgreSQL does; a message whose external_id is
// stored updates its row, and a deleted one loses its content, as the
// backend's triggers do), rows answered with
// "Prefer: return=representation" and `select`, GET and PATCH with eq./is.
// filters, and the API key and bearer token checked when the test says which
// ones are valid.

import http from 'node:http';

const TABLES = {
  local_conversations: ['user_id', 'platform', 'contact_id'],
  local_messages: ['user_id', 'platform', 'external_id'],
  local_sync_status: ['user_id', 'platform'],
};

function apiError(res, status, code, message) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ code, details: null, hint: null, message }));
}

function matches(row, filters) {
  for (const [column, filter] of filters) {
    const value = row[column] ?? null;
    if (filter === 'is.null') {
      if (value !== null) return false;
    } else if (filter.startsWith('eq.')) {
      if (value === null || String(value) !== filter.slice(3)) return false;
    } else {
      throw new Error(`filter ${filter} not understood`);
    }
  }
  return true;
}

function pick(row, select) {
  if (!select) return row;
  return Object.fromEntries(select.split(',').map((c) => [c, row[c] ?? null]));
}

// A message marked deleted keeps nothing of what it showed.
function forget(row) {
  if (row.status !== 'deleted') return row;
  return { ...row, content: null, media_url: null, attachments: [], reactions: [], edited_at: null };
}

export class RecordingServer {
  constructor() {
    this.requests = [];
    this.tables = Object.fromEntries(Object.keys(TABLES).map((t) => [t, new Map()]));
    this.failures = new Map(); // "METHOD path" or path → {status, body}
    this.delays = new Map(); // path → milliseconds before the answer
    this.apikeys = null; // accepted apikey values; null accepts any
    this.tokens = null; // accepted bearer tokens; null accepts any
    this.refusing = null; // (row) → true for a row the backend refuses
    this.nextId = 1;
    this.connections = 0; // TCP connections accepted
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.server.on('connection', () => (this.connections += 1));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  close() {
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(resolve));
  }

  fail(path, status, body) {
    this.failures.set(path, { status, body });
  }

  // Answers 400 to a POST that holds a row for which `check(row)` is true.
  refuse(check) {
    this.refusing = check;
  }

  // Takes `ms` before it handles each request to `path`.
  delay(path, ms) {
    this.delays.set(path, ms);
  }

  reset() {
    this.requests.length = 0;
    for (const table of Object.values(this.tables)) table.clear();
    this.failures.clear();
    this.delays.clear();
    this.apikeys = null;
    this.tokens = null;
    this.refusing = null;
  }

  posts(path) {
    return this.requests.filter((r) => r.method === 'POST' && r.path === path);
  }

  // Rows of every POST to `path`, in order.
  rows(path) {
    return this.posts(path).flatMap((r) => (Array.isArray(r.body) ? r.body : [r.body]));
  }

  // Stored rows of a table.
  stored(table) {
    return [...this.tables[table].values()];
  }

  conversation(contactId) {
    return this.stored('local_conversations').find((r) => r.contact_id === contactId);
  }

  handle(req, res) {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (c) => (raw += c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      const delay = this.delays.get(url.pathname);
      if (delay) setTimeout(() => this.answer(req, res, url, raw), delay);
      else this.answer(req, res, url, raw);
    });
  }

  answer(req, res, url, raw) {
    const record = { method: req.method, url: req.url, path: url.pathname, query: url.searchParams, headers: req.headers, raw };
    try {
      record.body = raw === '' ? undefined : JSON.parse(raw);
    } catch {
      record.body = raw;
    }
    this.requests.push(record);
    const failure = this.failures.get(`${req.method} ${url.pathname}`) ?? this.failures.get(url.pathname);
    if (failure) {
      res.writeHead(failure.status, { 'Content-Type': 'text/plain' });
      res.end(failure.body);
      return;
    }
    if (this.apikeys && !this.apikeys.has(req.headers.apikey)) return apiError(res, 401, 'PGRST301', 'Invalid API key');
    const bearer = /^Bearer (.+)$/.exec(req.headers.authorization ?? '')?.[1];
    if (this.tokens && !this.tokens.has(bearer)) return apiError(res, 401, 'PGRST303', 'JWT expired');
    const rows = Array.isArray(record.body) ? record.body : [record.body];
    if (req.method === 'POST' && this.refusing && rows.some((row) => row && this.refusing(row))) {
      return apiError(res, 400, '22001', 'value too long for type character varying(10)');
    }
    const table = url.pathname.replace(/^\/rest\/v1\//, '');
    if (!TABLES[table]) return apiError(res, 404, 'PGRST205', `no table ${table}`);
    try {
      this.serve(req, res, table, url, record.body);
    } catch (err) {
      apiError(res, 400, 'PGRST100', err.message);
    }
  }

  serve(req, res, table, url, body) {
    const key = TABLES[table];
    const stored = this.tables[table];
    const keyOf = (row) => JSON.stringify(key.map((c) => row[c] ?? null));
    const filters = [...url.searchParams].filter(([k]) => k !== 'select' && k !== 'on_conflict');
    const select = url.searchParams.get('select');
    const prefer = new Set(String(req.headers.prefer ?? '').split(',').map((p) => p.trim()));

    if (req.method === 'GET') {
      const out = [...stored.values()].filter((row) => matches(row, filters)).map((row) => pick(row, select));
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(out));
      return;
    }
    if (req.method === 'PATCH') {
      const changed = [];
      for (const [k, row] of [...stored]) {
        if (!matches(row, filters)) continue;
        const next = forget({ ...row, ...body });
        stored.delete(k);
        stored.set(keyOf(next), next);
        changed.push(next);
      }
      res.writeHead(204);
      res.end();
      return;
    }
    if (req.method !== 'POST') return apiError(res, 405, 'PGRST117', `Unsupported HTTP method: ${req.method}`);

    const rows = Array.isArray(body) ? body : [body];
    const members = JSON.stringify(Object.keys(rows[0] ?? {}).sort());
    if (rows.some((r) => JSON.stringify(Object.keys(r).sort()) !== members)) {
      return apiError(res, 400, 'PGRST102', 'All object keys must match');
    }
    const trigger = table === 'local_messages';
    const seen = new Set();
    for (const row of rows) {
      const k = keyOf(row);
      if (seen.has(k) && !trigger) {
        return apiError(res, 400, '21000', 'ON CONFLICT DO UPDATE command cannot affect row a second time');
      }
      seen.add(k);
    }
    const written = [];
    for (const row of rows) {
      const k = keyOf(row);
      const old = stored.get(k);
      if (old && prefer.has('resolution=ignore-duplicates')) continue;
      if (old && !trigger && !prefer.has('resolution=merge-duplicates')) return apiError(res, 409, '23505', 'duplicate key value violates unique constraint');
      const next = trigger ? forget({ ...old, ...row }) : { ...old, ...row };
      if (table === 'local_conversations') next.id = old?.id ?? `conv-${this.nextId++}`;
      stored.set(k, next);
      written.push(next);
    }
    if (prefer.has('return=representation')) {
      res.writeHead(201, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(written.map((row) => pick(row, select))));
    } else {
      res.writeHead(201);
      res.end();
    }
  }
}
