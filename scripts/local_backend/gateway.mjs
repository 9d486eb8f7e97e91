// A loopback HTTP gateway that serves the backend tables of a local PostgreSQL
// database the way the hosted REST interface does, for the part the desktop
// application uses:
//
//   GET  /rest/v1/<table>?col=eq.value&select=a,b     rows as a JSON array
//   POST /rest/v1/<table>   body: an object or an array of objects
//        Prefer: resolution=merge-duplicates          upsert on the primary key
//        Prefer: resolution=ignore-duplicates         insert, skip collisions
//        Prefer: return=representation                answer the stored rows
//
// Every request needs an `apikey` header holding a token signed with the
// gateway's secret; the role and the user come from the bearer token of the
// `Authorization` header, or from the apikey when there is none. Each request
// runs in one transaction under that role with the token's claims in
// `request.jwt.claims`, so the database's own grants and row-level security
// decide what it may do. Errors are answered as JSON objects with `code`,
// `details`, `hint` and `message`.
//
// Options: --host (127.0.0.1), --port (0: chosen by the system),
// --user UUID (the user of the printed session token; random by default),
// --exit-on-stdin-close. The database is reached through the PG* variables.
// The secret comes from KEELHAVEN_JWT_SECRET, else a random one.
//
// Once listening it prints one JSON line on standard output: url, anon_key,
// service_role_key, user_id, user_token.

import crypto from 'node:crypto';
import http from 'node:http';
import process from 'node:process';

import pg from 'pg';

const MAX_BODY_BYTES = 16 * 1024 * 1024;
const ROLES = new Set(['anon', 'authenticated', 'service_role']);

function parseOptions(argv) {
  const options = { host: '127.0.0.1', port: 0, user: crypto.randomUUID(), exitOnStdinClose: false };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--host') options.host = argv[++i];
    else if (arg === '--port') options.port = Number(argv[++i]);
    else if (arg === '--user') options.user = argv[++i];
    else if (arg === '--exit-on-stdin-close') options.exitOnStdinClose = true;
    else throw new Error(`unknown option ${arg}`);
  }
  return options;
}

// ---- tokens (HS256) -------------------------------------------------------

function base64url(data) {
  return Buffer.from(data).toString('base64url');
}

function signToken(secret, claims) {
  const head = base64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
  const body = base64url(JSON.stringify(claims));
  const signature = crypto.createHmac('sha256', secret).update(`${head}.${body}`).digest('base64url');
  return `${head}.${body}.${signature}`;
}

// The claims of a valid token, or a text saying why it is not.
function verifyToken(secret, token) {
  const parts = token.split('.');
  if (parts.length !== 3) return { error: 'token is not made of three parts' };
  let header;
  let claims;
  try {
    header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
    claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
  } catch {
    return { error: 'token parts are not JSON' };
  }
  if (header === null || header.alg !== 'HS256') return { error: 'token algorithm is not HS256' };
  const expected = crypto.createHmac('sha256', secret).update(`${parts[0]}.${parts[1]}`).digest();
  const given = Buffer.from(parts[2], 'base64url');
  if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected)) {
    return { error: 'token signature does not match' };
  }
  if (claims === null || typeof claims !== 'object' || Array.isArray(claims)) {
    return { error: 'token claims are not an object' };
  }
  if (typeof claims.exp === 'number' && claims.exp * 1000 <= Date.now()) {
    return { expired: true, error: 'token has expired' };
  }
  if (!ROLES.has(claims.role)) return { error: 'token names no known role' };
  return { claims };
}

// ---- answers --------------------------------------------------------------

class ApiError extends Error {
  constructor(status, code, message, details = null, hint = null) {
    super(message);
    this.status = status;
    this.body = { code, details, hint, message };
  }
}

function send(res, status, body, extraHeaders = {}) {
  const text = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  const headers = { 'Content-Length': Buffer.byteLength(text), ...extraHeaders };
  if (text.length > 0) headers['Content-Type'] = 'application/json; charset=utf-8';
  res.writeHead(status, headers);
  res.end(text);
}

// HTTP status for a database error, by its SQLSTATE.
function statusForSqlState(code, role) {
  if (code === '42501') return role === 'anon' ? 401 : 403;
  if (code === '23503' || code === '23505') return 409;
  if (code === '42P01' || code === '42883') return 404;
  if (code === '25006') return 405;
  if (code === '40001') return 409;
  if (code.startsWith('08') || code.startsWith('53') || code.startsWith('57')) return 503;
  if (code.startsWith('22') || code.startsWith('23') || code.startsWith('42') || code === '428C9') {
    return 400;
  }
  return 500;
}

// ---- the schema -----------------------------------------------------------

async function loadTables(pool) {
  const { rows } = await pool.query(`
    select c.relname as table_name,
           array(select a.attname::text from pg_attribute a
                 where a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped
                 order by a.attnum) as columns,
           coalesce(array(select a.attname::text
                          from pg_index i
                          join unnest(i.indkey) with ordinality k(attnum, n) on true
                          join pg_attribute a on a.attrelid = c.oid and a.attnum = k.attnum
                          where i.indrelid = c.oid and i.indisprimary
                          order by k.n), '{}') as primary_key
    from pg_class c join pg_namespace s on s.oid = c.relnamespace
    where s.nspname = 'public' and c.relkind in ('r', 'p', 'v')`);
  const tables = new Map();
  for (const row of rows) {
    tables.set(row.table_name, { columns: new Set(row.columns), primaryKey: row.primary_key });
  }
  return tables;
}

// ---- requests -------------------------------------------------------------

function authenticate(req, url, secret) {
  const apikey = req.headers.apikey ?? url.searchParams.get('apikey');
  if (!apikey) {
    throw new ApiError(401, 'PGRST301', 'No API key found in request',
      null, 'Send the project key in the `apikey` header.');
  }
  const key = verifyToken(secret, apikey);
  if (!key.claims) throw new ApiError(401, 'PGRST301', 'Invalid API key', key.error, null);

  const authorization = req.headers.authorization;
  if (authorization === undefined) return key.claims;
  const match = /^Bearer (\S+)$/i.exec(authorization);
  if (!match) throw new ApiError(401, 'PGRST301', 'Authorization header is not a bearer token');
  const bearer = verifyToken(secret, match[1]);
  if (bearer.expired) throw new ApiError(401, 'PGRST303', 'JWT expired');
  if (!bearer.claims) throw new ApiError(401, 'PGRST301', 'Invalid JWT', bearer.error, null);
  return bearer.claims;
}

function findTable(tables, name) {
  const table = tables.get(name);
  if (!table) {
    throw new ApiError(404, 'PGRST205', `Could not find the table 'public.${name}' in the schema cache`);
  }
  return table;
}

function checkColumn(table, name, column) {
  if (!table.columns.has(column)) {
    throw new ApiError(400, '42703', `column ${name}.${column} does not exist`);
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        reject(new ApiError(413, 'PGRST413', 'Request body is too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function preferences(req) {
  const prefer = new Set();
  for (const part of String(req.headers.prefer ?? '').split(',')) {
    const item = part.trim();
    if (item) prefer.add(item);
  }
  return prefer;
}

function buildSelect(name, table, url) {
  const ident = pg.escapeIdentifier;
  let columns = '*';
  const where = [];
  const values = [];
  for (const [param, value] of url.searchParams) {
    if (param === 'apikey') continue;
    if (param === 'select') {
      const list = value.split(',').map((c) => c.trim()).filter((c) => c.length > 0);
      if (list.length > 0 && !list.includes('*')) {
        for (const column of list) checkColumn(table, name, column);
        columns = list.map(ident).join(', ');
      }
      continue;
    }
    checkColumn(table, name, param);
    const filter = /^(eq|neq|is)\.(.*)$/s.exec(value);
    if (!filter) {
      throw new ApiError(400, 'PGRST100', `"${value}" is not a filter this gateway understands`,
        null, 'Use eq., neq. or is.');
    }
    const [, op, operand] = filter;
    if (op === 'is') {
      const literal = { null: 'null', true: 'true', false: 'false' }[operand.toLowerCase()];
      if (!literal) throw new ApiError(400, 'PGRST100', `"${operand}" is not null, true or false`);
      where.push(`${ident(param)} is ${literal}`);
    } else {
      values.push(operand);
      where.push(`${ident(param)} ${op === 'eq' ? '=' : '<>'} $${values.length}`);
    }
  }
  const condition = where.length > 0 ? ` where ${where.join(' and ')}` : '';
  const sql = `select coalesce(json_agg(t), '[]'::json)::text as body from ` +
    `(select ${columns} from public.${ident(name)}${condition}) t`;
  return { sql, values };
}

function buildInsert(name, table, url, rows, prefer) {
  const ident = pg.escapeIdentifier;
  const keys = Object.keys(rows[0]);
  const keySet = new Set(keys);
  for (const row of rows) {
    const rowKeys = Object.keys(row);
    if (rowKeys.length !== keys.length || !rowKeys.every((k) => keySet.has(k))) {
      throw new ApiError(400, 'PGRST102', 'All object keys must match');
    }
  }
  for (const column of keys) {
    if (!table.columns.has(column)) {
      throw new ApiError(400, 'PGRST204',
        `Could not find the '${column}' column of '${name}' in the schema cache`);
    }
  }
  const columns = keys.map(ident).join(', ');
  let sql = `insert into public.${ident(name)} (${columns}) ` +
    `select ${columns} from json_populate_recordset(null::public.${ident(name)}, $1::json)`;

  const onConflictParam = url.searchParams.get('on_conflict');
  let conflict = table.primaryKey;
  if (onConflictParam !== null) {
    conflict = onConflictParam.split(',').map((c) => c.trim());
    for (const column of conflict) checkColumn(table, name, column);
  }
  if (prefer.has('resolution=merge-duplicates') || prefer.has('resolution=ignore-duplicates')) {
    if (conflict.length === 0) {
      throw new ApiError(400, 'PGRST103', `Table '${name}' has no key to merge on`);
    }
    const target = conflict.map(ident).join(', ');
    if (prefer.has('resolution=merge-duplicates') && keys.length > 0) {
      const updates = keys.map((c) => `${ident(c)} = excluded.${ident(c)}`).join(', ');
      sql += ` on conflict (${target}) do update set ${updates}`;
    } else {
      sql += ` on conflict (${target}) do nothing`;
    }
  }
  const representation = prefer.has('return=representation');
  if (representation) {
    sql = `with stored as (${sql} returning *) ` +
      `select coalesce(json_agg(stored), '[]'::json)::text as body from stored`;
  }
  return { sql, representation };
}

// Runs `work(client)` in one transaction under the token's role and claims.
async function asRole(pool, claims, work) {
  const client = await pool.connect();
  try {
    await client.query('begin');
    await client.query(`set local role ${pg.escapeIdentifier(claims.role)}`);
    await client.query(`select set_config('request.jwt.claims', $1, true)`, [JSON.stringify(claims)]);
    const result = await work(client);
    await client.query('commit');
    return result;
  } catch (error) {
    await client.query('rollback').catch(() => {});
    throw error;
  } finally {
    client.release();
  }
}

async function handle(req, res, context) {
  const url = new URL(req.url, 'http://gateway.invalid');
  const match = /^\/rest\/v1\/([A-Za-z0-9_]+)$/.exec(url.pathname);
  if (!match) throw new ApiError(404, 'PGRST125', `Invalid path ${url.pathname}`);
  const claims = authenticate(req, url, context.secret);
  const name = match[1];
  const table = findTable(context.tables, name);

  if (req.method === 'GET') {
    const { sql, values } = buildSelect(name, table, url);
    const body = await asRole(context.pool, claims, async (client) =>
      (await client.query(sql, values)).rows[0].body);
    send(res, 200, body);
    return;
  }
  if (req.method === 'POST') {
    const text = await readBody(req);
    let payload;
    try {
      payload = JSON.parse(text);
    } catch (error) {
      throw new ApiError(400, 'PGRST102', 'Empty or invalid json', String(error.message));
    }
    const rows = Array.isArray(payload) ? payload : [payload];
    if (rows.some((row) => row === null || typeof row !== 'object' || Array.isArray(row))) {
      throw new ApiError(400, 'PGRST102', 'Every row must be a JSON object');
    }
    if (rows.length === 0) {
      send(res, 201, preferences(req).has('return=representation') ? '[]' : undefined);
      return;
    }
    const prefer = preferences(req);
    const { sql, representation } = buildInsert(name, table, url, rows, prefer);
    const body = await asRole(context.pool, claims, async (client) => {
      const result = await client.query(sql, [JSON.stringify(rows)]);
      return representation ? result.rows[0].body : undefined;
    });
    send(res, 201, body);
    return;
  }
  throw new ApiError(405, 'PGRST117', `Unsupported HTTP method: ${req.method}`);
}

async function main() {
  const options = parseOptions(process.argv.slice(2));
  const secret = process.env.KEELHAVEN_JWT_SECRET || crypto.randomBytes(32).toString('hex');
  const pool = new pg.Pool({ max: 4 });
  pool.on('error', () => {});
  const context = { pool, secret, tables: await loadTables(pool) };

  const server = http.createServer((req, res) => {
    handle(req, res, context).catch((error) => {
      if (error instanceof ApiError) {
        send(res, error.status, error.body);
      } else if (error && typeof error.code === 'string' && /^[0-9A-Z]{5}$/.test(error.code)) {
        let role = 'anon';
        try {
          role = authenticate(req, new URL(req.url, 'http://gateway.invalid'), secret).role;
        } catch {}
        send(res, statusForSqlState(error.code, role), {
          code: error.code,
          details: error.detail ?? null,
          hint: error.hint ?? null,
          message: error.message,
        });
      } else {
        send(res, 500, { code: 'PGRST000', details: null, hint: null, message: String(error) });
      }
    });
  });

  const stop = () => {
    server.close();
    pool.end().finally(() => process.exit(0));
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (options.exitOnStdinClose) {
    process.stdin.on('end', stop);
    process.stdin.on('close', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }

  server.listen(options.port, options.host, () => {
    const { port } = server.address();
    const now = Math.floor(Date.now() / 1000);
    const year = 365 * 24 * 3600;
    process.stdout.write(JSON.stringify({
      url: `http://${options.host}:${port}`,
      anon_key: signToken(secret, { role: 'anon', iat: now, exp: now + 10 * year }),
      service_role_key: signToken(secret, { role: 'service_role', iat: now, exp: now + 10 * year }),
      user_id: options.user,
      user_token: signToken(secret, {
        role: 'authenticated', sub: options.user, aud: 'authenticated', iat: now, exp: now + 24 * 3600,
      }),
    }) + '\n');
  });
}

main().catch((error) => {
  process.stderr.write(`local backend gateway: ${error.message}\n`);
  process.exit(1);
});
