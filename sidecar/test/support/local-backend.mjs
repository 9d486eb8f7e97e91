// The project's local backend (PostgreSQL behind a loopback REST gateway),
// started for one test file and stopped with it.

import { spawn, spawnSync } from 'node:child_process';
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

export async function startLocalBackend() {
  const child = spawn(startScript, ['--exit-on-stdin-close'], { stdio: ['pipe', 'pipe', 'pipe'] });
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
    async get(pathAndQuery) {
      const response = await fetch(info.url + pathAndQuery, {
        headers: { apikey: info.user_token, Authorization: `Bearer ${info.user_token}` },
      });
      if (!response.ok) throw new Error(`${response.status} ${await response.text()}`);
      return response.json();
    },
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}
