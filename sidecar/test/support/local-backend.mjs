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

export async function startLocalBackend() {
  const secret = crypto.randomBytes(32).toString('hex');
  const child = spawn(startScript, ['--exit-on-stdin-close'], {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, KEELHAVEN_JWT_SECRET: secret },
  });
  let stderr = '';
  child.stderr.on('data', (c) => (stderr += c));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const lines = readline.createInterface({ input: child.stdout });
  const info = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`local backend did not start: ${stderr}`)), 90000);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
    exited.then(() => reject(new Error(`local backend ended: ${stderr}`)));
  });
  return {
    ...info,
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
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}
