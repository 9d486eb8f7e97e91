// Linked-device credentials on disk. The folder is readable by the user only
// (0700), every file 0600, and every write goes to a temporary file that is
// synced and then renamed over the old one, so a SIGKILL at any moment leaves
// either the old or the new content, never a torn file.

import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { syncDir, writeFileAtomic } from './durable-files.mjs';

export const APP_IDENTIFIER = 'com.vantreo.keelhaven';
export const AUTH_FOLDER_NAME = 'whatsapp-auth';
export const CREDS_FILE = 'creds.json';

// The application-data folder of the user for this application's identifier.
export function authFolder(env = process.env, platform = process.platform) {
  const home = env.HOME && env.HOME.length > 0 ? env.HOME : os.homedir();
  if (platform === 'darwin') {
    return path.join(home, 'Library', 'Application Support', APP_IDENTIFIER, AUTH_FOLDER_NAME);
  }
  const xdg = env.XDG_DATA_HOME;
  const dataHome = xdg && path.isAbsolute(xdg) ? xdg : path.join(home, '.local', 'share');
  return path.join(dataHome, APP_IDENTIFIER, AUTH_FOLDER_NAME);
}

// JSON with byte arrays kept as {"type":"Buffer","data":"<base64>"}.
export function encodeJson(value) {
  return JSON.stringify(toPlain(value));
}

// Byte arrays become {"type":"Buffer","data":"<base64>"} before JSON.stringify
// sees them (their own toJSON would make an array of numbers).
function toPlain(value) {
  if (value instanceof Uint8Array) {
    return { type: 'Buffer', data: Buffer.from(value.buffer, value.byteOffset, value.byteLength).toString('base64') };
  }
  if (typeof value === 'bigint') return value.toString();
  if (value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) return value.map(toPlain);
  if (typeof value.toJSON === 'function') return toPlain(value.toJSON());
  const out = {};
  for (const [k, v] of Object.entries(value)) {
    if (v !== undefined && typeof v !== 'function') out[k] = toPlain(v);
  }
  if (out.type === 'Buffer' && Array.isArray(out.data)) out.data = Buffer.from(out.data).toString('base64');
  return out;
}

export function decodeJson(text) {
  return JSON.parse(text, (key, v) => {
    if (v && typeof v === 'object' && v.type === 'Buffer' && typeof v.data === 'string') {
      return Buffer.from(v.data, 'base64');
    }
    return v;
  });
}

// Maps a key name to a file name that stays inside the folder whatever the
// name holds. Only lower-case letters, digits and "._@-" stand for
// themselves; every other byte, upper-case letters included, is written
// "%XX". Key ids that differ only in case (base64 ids do) thus never share a
// file on a case-insensitive disk, the default on macOS.
export function fileNameFor(name) {
  return [...Buffer.from(name, 'utf8')]
    .map((b) => {
      const c = String.fromCharCode(b);
      return /[a-z0-9._@-]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
    })
    .join('');
}

// The key name of a file written by this store or by its earlier versions
// (which kept upper-case letters as they were); null when it is none.
function nameOfFile(file) {
  if (!/^(?:[A-Za-z0-9._@-]|%[0-9A-Fa-f]{2})+$/.test(file)) return null;
  try {
    return Buffer.from(file.replace(/%([0-9A-Fa-f]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16))), 'latin1').toString('utf8');
  } catch {
    return null;
  }
}

// Why a folder cannot be written: the system's word for it.
const NOT_WRITABLE = { EROFS: 'read-only file system', EACCES: 'permission denied', EPERM: 'permission denied' };

// Makes `folder` (0700) when it is missing and checks that it can be written.
// A folder that cannot be is refused with an error that says so, with its
// path: creating one on a read-only file system otherwise fails with a
// misleading "ENOENT … mkdir".
export async function makePrivateFolder(folder) {
  try {
    await fs.mkdir(folder, { recursive: true, mode: 0o700 });
  } catch (err) {
    // The nearest folder that exists is the one that cannot be written to.
    let parent = path.dirname(folder);
    while (!(await exists(parent)) && path.dirname(parent) !== parent) parent = path.dirname(parent);
    const reason = await whyNotWritable(parent);
    if (reason) throw notWritable(`${folder} cannot be made: ${parent} is not writable (${reason})`, err);
    throw err;
  }
  const reason = await whyNotWritable(folder);
  if (reason) throw notWritable(`${folder} is not writable (${reason})`);
}

async function whyNotWritable(folder) {
  try {
    await fs.access(folder, fs.constants.W_OK);
    return null;
  } catch (err) {
    return NOT_WRITABLE[err.code] ?? null;
  }
}

function notWritable(message, cause) {
  const error = new Error(message, cause ? { cause } : undefined);
  error.code = 'ENOTWRITABLE';
  return error;
}

export class AuthStore {
  // `keep`: names of files in the folder that are not the store's (the lock).
  constructor(folder, { keep = [] } = {}) {
    this.folder = folder;
    this.keep = new Set(keep);
    // Per-file chain of pending writes: keeps the renames of one file in call order.
    this.chains = new Map();
    // Per-file write that is queued but not started: {text, promise}.
    this.waiting = new Map();
  }

  // Creates the folder (0700), removes temporary files left by a killed run
  // and gives files of earlier versions their case-safe names.
  async open() {
    await makePrivateFolder(this.folder);
    await fs.chmod(this.folder, 0o700);
    const names = (await fs.readdir(this.folder)).filter((n) => !this.keep.has(n));
    await Promise.all(names.filter((n) => n.endsWith('.tmp')).map((n) => fs.rm(path.join(this.folder, n), { force: true })));
    let renamed = 0;
    for (const file of names) {
      if (file.endsWith('.tmp')) continue;
      const name = nameOfFile(file);
      if (name === null) continue;
      const canonical = fileNameFor(name);
      if (canonical === file) continue;
      const from = path.join(this.folder, file);
      const to = path.join(this.folder, canonical);
      // A file written under the new name is the newer one. (A name that
      // differs only in case is the same file on a case-insensitive disk.)
      if (canonical.toLowerCase() !== file.toLowerCase() && (await exists(to))) await fs.rm(from, { force: true });
      else await fs.rename(from, to);
      renamed += 1;
    }
    if (renamed > 0) await syncDir(this.folder);
    return this;
  }

  pathOf(name) {
    return path.join(this.folder, fileNameFor(name));
  }

  // Reads a stored value; missing or unreadable files give null.
  async read(name) {
    await this.pending(name);
    let text;
    try {
      text = await fs.readFile(this.pathOf(name), 'utf8');
    } catch {
      return null;
    }
    try {
      return decodeJson(text);
    } catch {
      return null;
    }
  }

  // True when the file exists but does not hold readable JSON.
  async isCorrupt(name) {
    try {
      decodeJson(await fs.readFile(this.pathOf(name), 'utf8'));
      return false;
    } catch (err) {
      return err.code !== 'ENOENT';
    }
  }

  pending(name) {
    return this.chains.get(fileNameFor(name)) || Promise.resolve();
  }

  enqueue(name, job) {
    const key = fileNameFor(name);
    const prev = this.chains.get(key) || Promise.resolve();
    const next = prev.then(job, job);
    this.chains.set(key, next);
    const clear = () => {
      if (this.chains.get(key) === next) this.chains.delete(key);
    };
    next.then(clear, clear);
    return next;
  }

  // Stores a value atomically. The text is taken at call time, so later
  // changes to the object do not leak into this write. A write that has not
  // started yet takes the newest text instead of queueing another one.
  write(name, value) {
    const text = encodeJson(value);
    const key = fileNameFor(name);
    const waiting = this.waiting.get(key);
    if (waiting) {
      waiting.text = text;
      return waiting.promise;
    }
    const entry = { text };
    this.waiting.set(key, entry);
    entry.promise = this.enqueue(name, () => {
      if (this.waiting.get(key) === entry) this.waiting.delete(key);
      return this.writeText(name, entry.text);
    });
    return entry.promise;
  }

  async writeText(name, text) {
    await writeFileAtomic(this.pathOf(name), text);
  }


  remove(name) {
    this.waiting.delete(fileNameFor(name));
    return this.enqueue(name, () => fs.rm(this.pathOf(name), { force: true }));
  }

  // Waits for every write and removal asked for so far.
  async flush() {
    while (this.chains.size > 0) await Promise.allSettled([...this.chains.values()]);
  }

  // Removes every stored file; the folder itself stays.
  async clear() {
    await this.flush();
    const names = (await fs.readdir(this.folder).catch(() => [])).filter((n) => !this.keep.has(n));
    await Promise.all(names.map((n) => fs.rm(path.join(this.folder, n), { force: true, recursive: true })));
    await syncDir(this.folder);
  }
}

async function exists(file) {
  try {
    await fs.lstat(file);
    return true;
  } catch {
    return false;
  }
}

// The authentication state that the protocol library works on: the
// credentials object and a key store, both backed by the folder.
// `initCreds` makes fresh credentials; `reviveKey(type, value)` rebuilds a
// stored key of the library's own types.
export async function loadAuthState(store, { initCreds, reviveKey = (t, v) => v, onCorrupt = () => {} }) {
  let creds = await store.read(CREDS_FILE);
  if (!creds) {
    if (await store.isCorrupt(CREDS_FILE)) onCorrupt();
    creds = initCreds();
  }
  const keyFile = (type, id) => `${type}-${id}.json`;
  return {
    state: {
      creds,
      keys: {
        async get(type, ids) {
          const out = {};
          await Promise.all(
            ids.map(async (id) => {
              const value = await store.read(keyFile(type, id));
              out[id] = value === null ? null : reviveKey(type, value);
            }),
          );
          return out;
        },
        async set(data) {
          const jobs = [];
          for (const type of Object.keys(data)) {
            for (const id of Object.keys(data[type] || {})) {
              const value = data[type][id];
              jobs.push(value ? store.write(keyFile(type, id), value) : store.remove(keyFile(type, id)));
            }
          }
          await Promise.all(jobs);
        },
      },
    },
    saveCreds: () => store.write(CREDS_FILE, creds),
  };
}
