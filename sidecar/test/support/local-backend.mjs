// The project's local backend (PostgreSQL behind a loopback REST gateway),
// started for one test file and stopped with it. Its signing secret is fixed
// here so that the tests can make session tokens of their own (short-lived
// ones included).

import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const startScript = path.join(root, 'scripts', 'local_backend', 'start.sh');

// Why the local backend cannot run here, or null when it can.
export function localBackendMissing() {
  if (!fs.existsSync(startScript)) return 'scripts/local_backend/start.sh is missing';
  if (!fs.existsSync(path.join(root, 'scripts', 'local_backend', 'node_modules'))) return 'the local backend has no node_modules (npm ci)';
  const pg = spawnSync('sh', ['-c', 'command -v pg_config >/dev/null || ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1']);
  if (pg.status !== 0) return 'PostgreSQL server programs are not installed';
  return null;
}

function sign(secret, claims) {
  const part = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
  const head = `${part({ alg: 'HS256', typ: 'JWT' })}.${part(claims)}`;
  return `${head}.${crypto.createHmac('sha256', secret).update(head).digest('base64url')}`;
}

// The PostgreSQL server programs' folder, as start.sh finds it.
function serverPrograms() {
  const config = spawnSync('pg_config', ['--bindir'], { encoding: 'utf8' });
  if (config.status === 0 && fs.existsSync(path.join(config.stdout.trim(), 'initdb'))) return config.stdout.trim();
  const versions = fs.existsSync('/usr/lib/postgresql') ? fs.readdirSync('/usr/lib/postgresql') : [];
  versions.sort((a, b) => Number(a) - Number(b));
  return path.join('/usr/lib/postgresql', versions.at(-1) ?? '', 'bin');
}

export const runningAsRoot = process.getuid?.() === 0;

// Runs a command as the account that owns the database server: `postgres`
// when these tests run as root (start.sh runs the server as that account).
function asServerOwner(command, args) {
  const [file, all] = runningAsRoot ? ['runuser', ['-u', 'postgres', '--', command, ...args]] : [command, args];
  return spawnSync(file, all, { encoding: 'utf8' });
}

// Starts scripts/local_backend/start.sh (`script`: another copy of it) with
// `args`, and resolves once the gateway has printed its line.
export async function startLocalBackend({ args = [], script = startScript } = {}) {
  const secret = crypto.randomBytes(32).toString('hex');
  const child = spawn(script, ['--exit-on-stdin-close', ...args], {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, KEELHAVEN_JWT_SECRET: secret },
  });
  let stderr = '';
  child.stderr.on('data', (c) => (stderr += c));
  let running = true;
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    running = false;
    resolve({ code, signal });
  }));
  const lines = readline.createInterface({ input: child.stdout });
  const info = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`local backend did not start: ${stderr}`)), 90000);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
    exited.then(() => reject(new Error(`local backend ended: ${stderr}`)));
  });
  // The server's socket folder, as start.sh names it on standard error; its
  // data folder lies beside it.
  const socket = /^database: host=(.*) port=5432 /m.exec(stderr)?.[1];
  if (!socket) throw new Error(`start.sh did not name the database's socket: ${stderr}`);
  const pgdata = path.join(path.dirname(socket), 'pgdata');
  const bindir = serverPrograms();
  return {
    ...info,
    socket,
    pgdata,
    get running() {
      return running;
    },
    // A session token of the user that expires in `seconds`.
    userToken(seconds = 3600) {
      const now = Math.floor(Date.now() / 1000);
      return sign(secret, { role: 'authenticated', sub: info.user_id, aud: 'authenticated', iat: now, exp: now + seconds });
    },
    // Reads as the web application does: the publishable key and the user's token.
    async request(method, pathAndQuery, body) {
      const response = await fetch(info.url + pathAndQuery, {
        method,
        headers: { apikey: info.anon_key, Authorization: `Bearer ${info.user_token}`, 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return response;
    },
    async get(pathAndQuery) {
      const response = await this.request('GET', pathAndQuery);
      if (!response.ok) throw new Error(`${response.status} ${await response.text()}`);
      return response.json();
    },
    // psql as the database's superuser, run by this account: {status, stdout, stderr}.
    psql(sql, options = {}) {
      return spawnSync('psql', ['-X', '-A', '-t', '-q', '-v', 'ON_ERROR_STOP=1', '-h', socket, '-p', '5432',
        '-U', 'postgres', '-d', 'keelhaven', '-c', sql], { encoding: 'utf8', ...options });
    },
    // Stops the database server at once, as a crash would (no shutdown
    // checkpoint; its connections are cut), under the running gateway.
    killDatabase() {
      const run = asServerOwner(path.join(bindir, 'pg_ctl'), ['-D', pgdata, '-m', 'immediate', '-w', 'stop']);
      if (run.status !== 0) throw new Error(`pg_ctl stop failed: ${run.stderr}`);
    },
    // Starts the database server again with the settings start.sh wrote.
    restartDatabase() {
      const run = asServerOwner(path.join(bindir, 'pg_ctl'),
        ['-D', pgdata, '-w', '-t', '60', '-l', path.join(pgdata, 'server.log'), 'start']);
      if (run.status !== 0) throw new Error(`pg_ctl start failed: ${run.stderr}`);
    },
    async stop() {
      child.stdin.end();
      return exited;
    },
  };
}
