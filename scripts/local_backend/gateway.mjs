// A loopback HTTP gateway that serves the backend tables of a local PostgreSQL
// database the way the hosted API gateway and REST interface do, for the part
// the desktop application and the web application use:
//
//   GET  /rest/v1/<table>?col=eq.value&select=a,b     rows as a JSON array
//        filters eq. neq. is. in.(…); order=col.asc|desc,…; limit; offset;
//        at most 1,000 rows per answer, as the hosted projects
//   POST /rest/v1/<table>   body: an object or an array of objects
//        Prefer: resolution=merge-duplicates          upsert on the primary key
//        Prefer: resolution=ignore-duplicates         insert, skip collisions
//        Prefer: return=representation                answer the stored rows
//                                                     (only the `select` columns)
//   PATCH /rest/v1/<table>?col=eq.value&…              body: one object
//        changes the rows the filters pick (the GET filters); a PATCH without
//        any filter is refused, as the hosted projects refuse an UPDATE
//        without WHERE; answers 204, or with Prefer: return=representation
//        200 and the changed rows (only the `select` columns)
//   DELETE /rest/v1/<table>?col=eq.value&…            removes the rows the filters
//        pick (the GET filters); refused without any filter, as the hosted
//        projects refuse a DELETE without WHERE; answers 204, or with
//        Prefer: return=representation 200 and the removed rows
//   POST /auth/v1/token?grant_type=refresh_token      body {"refresh_token": "…"}:
//        a fresh session token for the user
//
// Keys, as the hosted gateway checks them: the `apikey` header must be one of
// the project's two registered keys (the anon key or the service key, printed
// at start); the bearer token of `Authorization` must be that same key or a
// valid, unexpired user session token signed with the project's secret.
// Without `Authorization` the request runs as the apikey's role. Each request
// runs in one transaction under the role with the token's claims in
// `request.jwt.claims`, so the database's own grants and row-level security
// decide what it may do. Database errors are answered as JSON objects with
// `code`, `details`, `hint` and `message`, with the REST interface's status
// for their SQLSTATE. A request body over 16 MiB is answered 413, and while
// the database is away (stopped, crashed, restarting) requests are answered
// 503 until it is back.
//
// Options: --host (127.0.0.1), --port (0: chosen by the system),
// --user UUID (the user of the printed session token; random by default),
// --token-lifetime SECONDS (of session tokens; 3600 by default),
// --exit-on-stdin-close. The database is reached through the PG* variables.
// The secret comes from KEELHAVEN_JWT_SECRET, else a random one; the two
// registered keys derive from it, so they stay the same while it does.
//
// Once listening it prints one JSON line on standard output: url, anon_key,
// service_role_key, user_id, user_token, user_token_expires_at (seconds since
// the epoch), refresh_token.

import crypto from 'node:crypto';
import http from 'node:http';
import process from 'node:process';

import pg from 'pg';

const MAX_BODY_BYTES = 16 * 1024 * 1024;
const DRAIN_LIMIT_BYTES = 64 * 1024 * 1024;
const MAX_ROWS = 1000;
const ROLES = new Set(['anon', 'authenticated', 'service_role']);

function parseOptions(argv) {
  const options = {
    host: '127.0.0.1', port: 0, user: crypto.randomUUID(), tokenLifetime: 3600, exitOnStdinClose: false,
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--host') options.host = argv[++i];
    else if (arg === '--port') options.port = Number(argv[++i]);
    else if (arg === '--user') options.user = argv[++i];
    else if (arg === '--token-lifetime') options.tokenLifetime = Number(argv[++i]);
    else if (arg === '--exit-on-stdin-close') options.exitOnStdinClose = true;
    else throw new Error(`unknown option ${arg}`);
  }
  if (!Number.isInteger(options.tokenLifetime) || options.tokenLifetime < 1) {
    throw new Error('--token-lifetime takes a whole number of seconds, at least 1');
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

// The project's two registered keys. Derived from the secret with fixed
// claims, so that they stay the same across starts with the same secret.
function projectKeys(secret) {
  const issued = { iss: 'keelhaven-local', iat: 1700000000, exp: 4102444800 };
  return new Map([
    [signToken(secret, { ...issued, role: 'anon' }), 'anon'],
    [signToken(secret, { ...issued, role: 'service_role' }), 'service_role'],
  ]);
}

function sessionToken(context) {
  const now = Math.floor(Date.now() / 1000);
  const expiresAt = now + context.tokenLifetime;
  const token = signToken(context.secret, {
    role: 'authenticated', sub: context.user, aud: 'authenticated', iat: now, exp: expiresAt,
    session_id: context.sessionId,
  });
  return { token, expiresAt };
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
  // A 204 answer carries no length.
  const headers = { ...(status === 204 ? {} : { 'Content-Length': Buffer.byteLength(text) }), ...extraHeaders };
  if (text.length > 0) headers['Content-Type'] = 'application/json; charset=utf-8';
  res.writeHead(status, headers);
  res.end(text);
}

// HTTP status for a database error, by its SQLSTATE, as the REST interface
// answers it: by the whole code first, then by its class; 400 for the rest
// (22xxx bad values, 21000 a row affected twice, 23xxx other constraints, …).
const STATUS_BY_CODE = {
  '23503': 409, '23505': 409, '25006': 405, '42883': 404, '42P01': 404, '42P17': 500,
  '53400': 500, 'P0001': 400,
  // The server shutting down, crashed or still starting: it will be back.
  '57P01': 503, '57P02': 503, '57P03': 503,
};
const STATUS_BY_CLASS = {
  '08': 503, '09': 500, '0L': 403, '0P': 403, '25': 500, '28': 403, '2D': 500, '38': 500,
  '39': 500, '3B': 500, '40': 500, '53': 503, '54': 500, '55': 500, '57': 500, '58': 500,
  'F0': 500, 'HV': 500, 'P0': 500, 'XX': 500,
};

function statusForSqlState(code, role) {
  if (code === '42501') return role === 'anon' ? 401 : 403;
  return STATUS_BY_CODE[code] ?? STATUS_BY_CLASS[code.slice(0, 2)] ?? 400;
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

// The gateway's own refusals carry no SQLSTATE, as the hosted one's.
function keyRefusal(message, hint) {
  const error = new ApiError(401, null, message, null, hint);
  error.body = { message, hint };
  return error;
}

// The claims a request runs with, or an ApiError.
function authenticate(req, url, context) {
  const apikey = req.headers.apikey ?? url.searchParams.get('apikey');
  if (!apikey) {
    throw keyRefusal('No API key found in request', 'No `apikey` request header or url param was found.');
  }
  const keyRole = context.keys.get(apikey);
  if (!keyRole) {
    throw keyRefusal('Invalid API key', "Double check the project's anon or service_role API key.");
  }

  const authorization = req.headers.authorization;
  if (authorization === undefined) return { role: keyRole };
  const match = /^Bearer (\S+)$/i.exec(authorization);
  if (!match) throw new ApiError(401, 'PGRST301', 'Authorization header is not a bearer token');
  const bearer = match[1];
  if (bearer === apikey) return { role: keyRole };
  const verified = verifyToken(context.secret, bearer);
  if (verified.expired) throw new ApiError(401, 'PGRST303', 'JWT expired');
  if (!verified.claims) throw new ApiError(401, 'PGRST301', 'Invalid JWT', verified.error, null);
  if (verified.claims.role !== 'authenticated' || typeof verified.claims.sub !== 'string') {
    throw new ApiError(401, 'PGRST301', 'Invalid JWT',
      'the bearer must be a user session token or the apikey itself', null);
  }
  return verified.claims;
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

// The members of a body written to the table must all be its columns.
function checkWrittenColumns(table, name, columns) {
  for (const column of columns) {
    if (!table.columns.has(column)) {
      throw new ApiError(400, 'PGRST204',
        `Could not find the '${column}' column of '${name}' in the schema cache`);
    }
  }
}

// The request body as text. A body larger than MAX_BODY_BYTES is refused
// with 413 once it has been received: the rest of it is read and dropped, so
// that the client, still sending, gets the answer instead of a reset
// connection. A body that goes on past DRAIN_LIMIT_BYTES is not waited for.
function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > DRAIN_LIMIT_BYTES) {
        req.pause();
        reject(tooLarge(true));
        return;
      }
      if (size <= MAX_BODY_BYTES) chunks.push(chunk);
      else chunks.length = 0;
    });
    req.on('end', () => {
      if (size > MAX_BODY_BYTES) reject(tooLarge(false));
      else resolve(Buffer.concat(chunks).toString('utf8'));
    });
    req.on('error', reject);
  });
}

// The answer to a body over the limit; `close`: the connection is closed
// after it, the rest of the body unread.
function tooLarge(close) {
  const error = new ApiError(413, 'PGRST413', 'Request body is too large: the limit is 16 MiB',
    `at most ${MAX_BODY_BYTES} bytes`);
  error.closeConnection = close;
  return error;
}

// A body announced larger than the limit is refused before any of it is
// read when the client waits for "100 Continue" (it then sends none), or when
// it is too large to be read and dropped.
function checkAnnouncedLength(req, awaitingContinue) {
  const length = Number(req.headers['content-length']);
  if (!Number.isFinite(length) || length <= MAX_BODY_BYTES) return;
  if (awaitingContinue || length > DRAIN_LIMIT_BYTES) throw tooLarge(true);
}

// The request body read as JSON.
async function readJson(req) {
  const text = await readBody(req);
  try {
    return JSON.parse(text);
  } catch (error) {
    throw new ApiError(400, 'PGRST102', 'Empty or invalid json', String(error.message));
  }
}

function preferences(req) {
  const prefer = new Set();
  for (const part of String(req.headers.prefer ?? '').split(',')) {
    const item = part.trim();
    if (item) prefer.add(item);
  }
  return prefer;
}

// The values of an `in.(…)` list, read as the REST interface reads them:
// elements are separated by commas; an element in double quotes may hold
// commas, parentheses and spaces, with `\"` and `\\` for a quote and a
// backslash; an unquoted element runs to the next comma or the closing
// parenthesis.
function parseInList(text) {
  if (!text.startsWith('(') || !text.endsWith(')')) {
    throw new ApiError(400, 'PGRST100', `"in.${text}" is not a list in parentheses`);
  }
  const body = text.slice(1, -1);
  const values = [];
  if (body === '') return values;
  let i = 0;
  while (true) {
    let value = '';
    if (body[i] === '"') {
      i++;
      while (i < body.length && body[i] !== '"') {
        if (body[i] === '\\' && i + 1 < body.length) i++;
        value += body[i++];
      }
      if (i >= body.length) throw new ApiError(400, 'PGRST100', 'unterminated quoted value in an in. list');
      i++;
      if (i < body.length && body[i] !== ',') {
        throw new ApiError(400, 'PGRST100', 'a quoted value in an in. list is followed by text');
      }
    } else {
      while (i < body.length && body[i] !== ',') value += body[i++];
      if (value.includes(')')) throw new ApiError(400, 'PGRST100', 'unexpected ")" in an in. list');
    }
    values.push(value);
    if (i >= body.length) return values;
    i++; // the comma
  }
}

// The `select` columns as SQL, each prefixed by `qualifier` (a table alias
// and a dot, or nothing).
function selectedColumns(name, table, url, qualifier = '') {
  const value = url.searchParams.get('select');
  if (value === null) return `${qualifier}*`;
  const list = value.split(',').map((c) => c.trim()).filter((c) => c.length > 0);
  if (list.length === 0 || list.includes('*')) return `${qualifier}*`;
  for (const column of list) checkColumn(table, name, column);
  return list.map((c) => qualifier + pg.escapeIdentifier(c)).join(', ');
}

function nonNegativeInteger(param, value) {
  if (!/^[0-9]+$/.test(value)) throw new ApiError(400, 'PGRST100', `"${value}" is not a valid ${param}`);
  return Number(value);
}

const RESERVED_PARAMS = new Set(['apikey', 'select', 'order', 'limit', 'offset', 'on_conflict', 'columns']);

// The filters of the query string as SQL conditions, their operands appended
// to `values`; each column is prefixed by `qualifier`.
function filterConditions(name, table, url, values, qualifier = '') {
  const ident = (column) => qualifier + pg.escapeIdentifier(column);
  const where = [];
  for (const [param, value] of url.searchParams) {
    if (RESERVED_PARAMS.has(param)) continue;
    checkColumn(table, name, param);
    const filter = /^(eq|neq|is|in)\.(.*)$/s.exec(value);
    if (!filter) {
      throw new ApiError(400, 'PGRST100', `"${value}" is not a filter this gateway understands`,
        null, 'Use eq., neq., is. or in.');
    }
    const [, op, operand] = filter;
    if (op === 'is') {
      const literal = { null: 'null', true: 'true', false: 'false' }[operand.toLowerCase()];
      if (!literal) throw new ApiError(400, 'PGRST100', `"${operand}" is not null, true or false`);
      where.push(`${ident(param)} is ${literal}`);
    } else if (op === 'in') {
      const list = parseInList(operand);
      if (list.length === 0) {
        where.push('false');
      } else {
        const marks = list.map((item) => {
          values.push(item);
          return `$${values.length}`;
        });
        where.push(`${ident(param)} in (${marks.join(', ')})`);
      }
    } else {
      values.push(operand);
      where.push(`${ident(param)} ${op === 'eq' ? '=' : '<>'} $${values.length}`);
    }
  }
  return where;
}

function buildSelect(name, table, url) {
  const ident = pg.escapeIdentifier;
  const columns = selectedColumns(name, table, url);
  const values = [];
  const where = filterConditions(name, table, url, values);

  const order = [];
  const orderParam = url.searchParams.get('order');
  if (orderParam !== null) {
    for (const term of orderParam.split(',')) {
      const [column, ...modifiers] = term.trim().split('.');
      checkColumn(table, name, column);
      let sql = ident(column);
      for (const modifier of modifiers) {
        const word = { asc: 'asc', desc: 'desc', nullsfirst: 'nulls first', nullslast: 'nulls last' }[modifier];
        if (!word) throw new ApiError(400, 'PGRST100', `"${modifier}" is not an order modifier`);
        sql += ` ${word}`;
      }
      order.push(sql);
    }
  }
  let limit = MAX_ROWS;
  const limitParam = url.searchParams.get('limit');
  if (limitParam !== null) limit = Math.min(limit, nonNegativeInteger('limit', limitParam));
  const offsetParam = url.searchParams.get('offset');
  const offset = offsetParam === null ? 0 : nonNegativeInteger('offset', offsetParam);

  const condition = where.length > 0 ? ` where ${where.join(' and ')}` : '';
  const ordering = order.length > 0 ? ` order by ${order.join(', ')}` : '';
  const sql = `select coalesce(json_agg(t), '[]'::json)::text as body, count(*)::int as rows from ` +
    `(select ${columns} from public.${ident(name)}${condition}${ordering} ` +
    `limit ${limit} offset ${offset}) t`;
  return { sql, values, offset };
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
  checkWrittenColumns(table, name, keys);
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
    const returned = selectedColumns(name, table, url);
    sql = `with stored as (${sql} returning ${returned}) ` +
      `select coalesce(json_agg(stored), '[]'::json)::text as body from stored`;
  }
  return { sql, representation };
}

// An UPDATE of the rows the filters pick with the members of `changes`,
// read as the table's row type so that every value gets its column's type.
// The SQL counts the changed rows and, with `representation`, answers them.
function buildUpdate(name, table, url, changes, representation) {
  const ident = pg.escapeIdentifier;
  for (const param of ['order', 'limit', 'offset']) {
    if (url.searchParams.has(param)) {
      throw new ApiError(400, 'PGRST100', `"${param}" is not served with PATCH here`, null,
        'Pick the rows with filters only.');
    }
  }
  const keys = Object.keys(changes);
  checkWrittenColumns(table, name, keys);
  const values = [JSON.stringify(changes)];
  const where = filterConditions(name, table, url, values, 'target.');
  if (where.length === 0) {
    // What the hosted projects answer: their database refuses an UPDATE
    // without WHERE clause.
    throw new ApiError(400, '21000', 'UPDATE requires a WHERE clause');
  }
  if (keys.length === 0) return null;
  const assignments = keys.map((c) => `${ident(c)} = body.${ident(c)}`).join(', ');
  const returned = representation ? selectedColumns(name, table, url, 'target.') : '1 as changed';
  const sql = `with changed as (update public.${ident(name)} as target set ${assignments} ` +
    `from json_populate_record(null::public.${ident(name)}, $1::json) as body ` +
    `where ${where.join(' and ')} returning ${returned}) ` +
    `select coalesce(json_agg(changed), '[]'::json)::text as body, count(*)::int as rows from changed`;
  return { sql, values };
}

// A DELETE of the rows the filters pick. The SQL counts the removed rows
// and, with `representation`, answers them.
function buildDelete(name, table, url, representation) {
  const ident = pg.escapeIdentifier;
  for (const param of ['order', 'limit', 'offset']) {
    if (url.searchParams.has(param)) {
      throw new ApiError(400, 'PGRST100', `"${param}" is not served with DELETE here`, null,
        'Pick the rows with filters only.');
    }
  }
  const values = [];
  const where = filterConditions(name, table, url, values, 'target.');
  if (where.length === 0) {
    // What the hosted projects answer: their database refuses a DELETE
    // without WHERE clause.
    throw new ApiError(400, '21000', 'DELETE requires a WHERE clause');
  }
  const returned = representation ? selectedColumns(name, table, url, 'target.') : '1 as removed';
  const sql = `with removed as (delete from public.${ident(name)} as target ` +
    `where ${where.join(' and ')} returning ${returned}) ` +
    `select coalesce(json_agg(removed), '[]'::json)::text as body, count(*)::int as rows from removed`;
  return { sql, values };
}

// Runs `work(client)` in one transaction under the token's role and claims.
// A client whose connection failed is dropped from the pool, not reused.
async function asRole(pool, claims, work) {
  const client = await pool.connect();
  // The pool listens for errors of idle clients only: a connection that
  // breaks while the client is out (the server stopped, crashed or was
  // killed) reports here, not as an unhandled error that ends the gateway.
  let broken = null;
  const onError = (error) => {
    broken = error;
  };
  client.on('error', onError);
  try {
    await client.query('begin');
    await client.query(`set local role ${pg.escapeIdentifier(claims.role)}`);
    await client.query(`select set_config('request.jwt.claims', $1, true)`, [JSON.stringify(claims)]);
    const result = await work(client);
    await client.query('commit');
    return result;
  } catch (error) {
    if (broken === null) await client.query('rollback').catch(() => {});
    throw error;
  } finally {
    client.removeListener('error', onError);
    client.release(broken ?? undefined);
  }
}

// A database error as the REST interface answers it.
function databaseError(error, role) {
  if (error && typeof error.code === 'string' && /^[0-9A-Z]{5}$/.test(error.code)) {
    const answer = new ApiError(statusForSqlState(error.code, role), error.code, error.message,
      error.detail ?? null, error.hint ?? null);
    return answer;
  }
  // The client's own errors (a system error code, or a plain Error such as
  // "Connection terminated unexpectedly" or "Client has encountered a
  // connection error and is not queryable") are the connection failing: the
  // server is down, starting or gone.
  if (error instanceof Error && (error.constructor === Error || /^E[A-Z]+$/.test(String(error.code)))) {
    return new ApiError(503, 'PGRST001', 'Database client error. Retrying the connection.', error.message);
  }
  return error;
}

// Runs one statement under the caller's role and answers its first row;
// database errors come out as the REST interface answers them.
async function queryAs(context, claims, sql, values) {
  try {
    return await asRole(context.pool, claims, async (client) => (await client.query(sql, values)).rows[0]);
  } catch (error) {
    throw databaseError(error, claims.role);
  }
}

async function handleToken(req, res, url, context) {
  authenticate(req, url, context);
  if (req.method !== 'POST') throw new ApiError(405, null, `Unsupported HTTP method: ${req.method}`);
  if (url.searchParams.get('grant_type') !== 'refresh_token') {
    send(res, 400, { error: 'unsupported_grant_type', error_description: 'only grant_type=refresh_token is served here' });
    return;
  }
  const text = await readBody(req);
  let body = {};
  try {
    body = JSON.parse(text);
  } catch {
    body = {};
  }
  if (body === null || body.refresh_token !== context.refreshToken) {
    send(res, 400, { error: 'invalid_grant', error_description: 'Invalid Refresh Token: Refresh Token Not Found' });
    return;
  }
  const { token, expiresAt } = sessionToken(context);
  send(res, 200, {
    access_token: token,
    token_type: 'bearer',
    expires_in: context.tokenLifetime,
    expires_at: expiresAt,
    refresh_token: context.refreshToken,
    user: { id: context.user, aud: 'authenticated', role: 'authenticated' },
  });
}

async function handle(req, res, context) {
  const url = new URL(req.url, 'http://gateway.invalid');
  if (url.pathname === '/auth/v1/token') {
    await handleToken(req, res, url, context);
    return;
  }
  const match = /^\/rest\/v1\/([A-Za-z0-9_]+)$/.exec(url.pathname);
  if (!match) throw new ApiError(404, 'PGRST125', `Invalid path ${url.pathname}`);
  const claims = authenticate(req, url, context);
  const name = match[1];
  const table = findTable(context.tables, name);

  if (req.method === 'GET') {
    const { sql, values, offset } = buildSelect(name, table, url);
    const { body, rows } = await queryAs(context, claims, sql, values);
    const range = rows === 0 ? '*/*' : `${offset}-${offset + rows - 1}/*`;
    send(res, 200, body, { 'Content-Range': range });
    return;
  }
  if (req.method === 'POST') {
    const payload = await readJson(req);
    const rows = Array.isArray(payload) ? payload : [payload];
    if (rows.some((row) => row === null || typeof row !== 'object' || Array.isArray(row))) {
      throw new ApiError(400, 'PGRST102', 'Every row must be a JSON object');
    }
    const prefer = preferences(req);
    if (rows.length === 0) {
      send(res, 201, prefer.has('return=representation') ? '[]' : undefined);
      return;
    }
    const { sql, representation } = buildInsert(name, table, url, rows, prefer);
    const stored = await queryAs(context, claims, sql, [JSON.stringify(rows)]);
    send(res, 201, representation ? stored.body : undefined);
    return;
  }
  if (req.method === 'PATCH') {
    const changes = await readJson(req);
    if (changes === null || typeof changes !== 'object' || Array.isArray(changes)) {
      throw new ApiError(400, 'PGRST102', 'The body of a PATCH must be one JSON object');
    }
    const representation = preferences(req).has('return=representation');
    const update = buildUpdate(name, table, url, changes, representation);
    // Nothing to change: nothing is run, no row is answered.
    const { body, rows } = update === null
      ? { body: '[]', rows: 0 }
      : await queryAs(context, claims, update.sql, update.values);
    const range = { 'Content-Range': rows === 0 ? '*/*' : `0-${rows - 1}/*` };
    if (representation) send(res, 200, body, range);
    else send(res, 204, undefined, range);
    return;
  }
  if (req.method === 'DELETE') {
    const representation = preferences(req).has('return=representation');
    const removal = buildDelete(name, table, url, representation);
    const { body, rows } = await queryAs(context, claims, removal.sql, removal.values);
    const range = { 'Content-Range': rows === 0 ? '*/*' : `0-${rows - 1}/*` };
    if (representation) send(res, 200, body, range);
    else send(res, 204, undefined, range);
    return;
  }
  throw new ApiError(405, 'PGRST117', `Unsupported HTTP method: ${req.method}`);
}

async function main() {
  const options = parseOptions(process.argv.slice(2));
  const secret = process.env.KEELHAVEN_JWT_SECRET || crypto.randomBytes(32).toString('hex');
  const pool = new pg.Pool({ max: 4 });
  // An idle client whose connection broke is dropped by the pool; the next
  // request connects again (and answers 503 while the server is away).
  pool.on('error', () => {});
  const context = {
    pool,
    secret,
    keys: projectKeys(secret),
    user: options.user,
    tokenLifetime: options.tokenLifetime,
    sessionId: crypto.randomUUID(),
    refreshToken: crypto.randomBytes(24).toString('base64url'),
    tables: await loadTables(pool),
  };

  const serve = (req, res, awaitingContinue) => {
    const answer = async () => {
      checkAnnouncedLength(req, awaitingContinue);
      if (awaitingContinue) res.writeContinue();
      await handle(req, res, context);
    };
    answer().catch((error) => {
      if (res.headersSent) {
        res.destroy();
      } else if (error instanceof ApiError) {
        send(res, error.status, error.body, error.closeConnection ? { Connection: 'close' } : {});
      } else {
        send(res, 500, { code: 'PGRST000', details: null, hint: null, message: String(error) });
      }
    });
  };
  const server = http.createServer((req, res) => serve(req, res, false));
  server.on('checkContinue', (req, res) => serve(req, res, true));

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
    const [anonKey, serviceKey] = [...context.keys.keys()];
    const session = sessionToken(context);
    process.stdout.write(JSON.stringify({
      url: `http://${options.host}:${port}`,
      anon_key: anonKey,
      service_role_key: serviceKey,
      user_id: options.user,
      user_token: session.token,
      user_token_expires_at: session.expiresAt,
      refresh_token: context.refreshToken,
    }) + '\n');
  });
}

main().catch((error) => {
  process.stderr.write(`local backend gateway: ${error.message}\n`);
  process.exit(1);
});
