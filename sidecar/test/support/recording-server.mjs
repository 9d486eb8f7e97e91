// A loopback HTTP server that behaves like the backend's REST tables closely
// enough for the bridge: it merges uploaded rows, answers the conversation-id
// query and records every request.

import http from 'node:http';

export class RecordingServer {
  constructor() {
    this.requests = [];
    this.conversations = new Map(); // user|platform|contact_id → stored row with id
    this.failures = new Map(); // path → {status, body}
    this.nextId = 1;
    this.server = http.createServer((req, res) => this.handle(req, res));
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

  posts(path) {
    return this.requests.filter((r) => r.method === 'POST' && r.path === path);
  }

  rows(path) {
    return this.posts(path).flatMap((r) => (Array.isArray(r.body) ? r.body : [r.body]));
  }

  handle(req, res) {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (c) => (raw += c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      const record = { method: req.method, url: req.url, path: url.pathname, query: url.searchParams, headers: req.headers, raw };
      try {
        record.body = raw === '' ? undefined : JSON.parse(raw);
      } catch {
        record.body = raw;
      }
      this.requests.push(record);
      const failure = this.failures.get(url.pathname);
      if (failure) {
        res.writeHead(failure.status, { 'Content-Type': 'text/plain' });
        res.end(failure.body);
        return;
      }
      if (req.method === 'GET' && url.pathname === '/rest/v1/local_conversations') {
        const user = (url.searchParams.get('user_id') || '').replace(/^eq\./, '');
        const platform = (url.searchParams.get('platform') || '').replace(/^eq\./, '');
        const out = [...this.conversations.values()]
          .filter((r) => r.user_id === user && r.platform === platform)
          .map((r) => ({ id: r.id, contact_id: r.contact_id }));
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(out));
        return;
      }
      if (req.method === 'POST' && url.pathname === '/rest/v1/local_conversations' && Array.isArray(record.body)) {
        for (const row of record.body) {
          const k = `${row.user_id}|${row.platform}|${row.contact_id}`;
          const old = this.conversations.get(k);
          this.conversations.set(k, { ...old, ...row, id: old?.id ?? `conv-${this.nextId++}` });
        }
      }
      res.writeHead(201);
      res.end();
    });
  }
}
