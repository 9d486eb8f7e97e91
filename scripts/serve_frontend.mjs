#!/usr/bin/env node
// Serves frontend/ on 127.0.0.1 for development builds of the window.
//
//   node scripts/serve_frontend.mjs [port] [--config FILE|-] [--inject FILE --report FILE]
//
// port      3000 by default (the address development builds load); 0 picks one.
// --config  the page's settings (a JSON object: backend address, key, user id,
//           token...), read once at start from FILE or, with "-", from standard
//           input, and served at /demo-config.json. They stay in memory. Reads
//           under /backend/ are passed on to the configured backend address
//           (GET only), so that the page can read the backend's tables back
//           without the backend having to allow the page's origin.
//           Without --config, /demo-config.json answers 404.
// --inject  a script added to the end of index.html (served at /__driver.js),
//           used by tests and the screenshot script to drive the real page;
// --report  where the body of the page's POST /__report is written.
//
// Only this machine's pages reach it: a request whose Host is not
// 127.0.0.1:<port> or localhost:<port> (a page of another site that renamed
// itself to this address) gets 403. Its answers may not be read by other
// sites (no CORS, Cross-Origin-Resource-Policy: same-origin) nor framed by
// them. Whatever --config holds is served to any local program that asks:
// give it no secret but a local demo's (scripts/run.sh gives the session
// token only for its own local backend's demo user).
//
// Exits with status 3 when the port is taken.
import { createServer } from 'node:http';
import { readFile, rename, stat, writeFile } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(fileURLToPath(new URL('../frontend/', import.meta.url)));
const MAX_REPORT_BYTES = 16 * 1024 * 1024;
// Request headers a read from the page may carry to the backend, and response
// headers it gets back.
const FORWARDED_REQUEST_HEADERS = ['accept', 'apikey', 'authorization', 'prefer', 'range',
                                   'range-unit', 'accept-profile'];
const FORWARDED_RESPONSE_HEADERS = ['content-type', 'content-range'];

function parseArguments(argv) {
  const options = { port: 3000, config: null, inject: null, report: null };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--config' || arg === '--inject' || arg === '--report') {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      options[arg.slice(2)] = argv[++i];
    } else if (/^\d+$/.test(arg) && Number(arg) <= 65535) {
      options.port = Number(arg);
    } else {
      throw new Error(`unexpected argument: ${arg}`);
    }
  }
  return options;
}

async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

async function loadConfig(source) {
  if (source === null) return null;
  const text = source === '-' ? await readStdin() : await readFile(source, 'utf8');
  const config = JSON.parse(text);
  if (config === null || typeof config !== 'object' || Array.isArray(config)) {
    throw new Error('the configuration is not a JSON object');
  }
  return config;
}

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.md': 'text/markdown; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
};

// Sent with every answer: no other site may read, embed or frame them.
const PRIVATE_HEADERS = {
  'Cache-Control': 'no-store',
  'Cross-Origin-Resource-Policy': 'same-origin',
  'X-Frame-Options': 'DENY',
  'Content-Security-Policy': "frame-ancestors 'none'",
  'X-Content-Type-Options': 'nosniff',
};

function send(response, status, body, type = 'text/plain; charset=utf-8', extra = {}) {
  response.writeHead(status, { ...PRIVATE_HEADERS, 'Content-Type': type, ...extra });
  response.end(body);
}

function readBody(request, limit) {
  return new Promise((resolvePromise, reject) => {
    const chunks = [];
    let size = 0;
    request.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(new Error('body too large'));
        request.destroy();
        return;
      }
      chunks.push(chunk);
    });
    request.on('end', () => resolvePromise(Buffer.concat(chunks)));
    request.on('error', reject);
  });
}

// GET <backend url><rest of the path and query>, with the page's own headers.
async function forwardToBackend(request, response, backendUrl, rest) {
  if (request.method !== 'GET') {
    send(response, 405, 'only reads go through this address');
    return;
  }
  const target = new URL(backendUrl.replace(/\/+$/, '') + rest);
  const headers = {};
  for (const name of FORWARDED_REQUEST_HEADERS) {
    if (request.headers[name] !== undefined) headers[name] = request.headers[name];
  }
  let answer;
  try {
    answer = await fetch(target, { headers, redirect: 'manual', signal: AbortSignal.timeout(30000) });
  } catch (error) {
    send(response, 502, `the backend at ${backendUrl} did not answer: ${error.cause?.code ?? error.message}`);
    return;
  }
  const extra = {};
  for (const name of FORWARDED_RESPONSE_HEADERS) {
    const value = answer.headers.get(name);
    if (value !== null) extra[name] = value;
  }
  const body = Buffer.from(await answer.arrayBuffer());
  response.writeHead(answer.status, { ...PRIVATE_HEADERS, ...extra });
  response.end(body);
}

async function main() {
  let options;
  let config;
  try {
    options = parseArguments(process.argv.slice(2));
    config = await loadConfig(options.config);
  } catch (error) {
    console.error(`serve_frontend: ${error.message}`);
    process.exit(2);
  }
  const driver = options.inject === null ? null : await readFile(options.inject);
  const backendUrl = typeof config?.supabaseUrl === 'string' && /^https?:\/\//.test(config.supabaseUrl)
    ? config.supabaseUrl : null;

  // The names this server answers to, once its port is known.
  let hosts = new Set();
  const server = createServer(async (request, response) => {
    if (!hosts.has(String(request.headers.host ?? '').toLowerCase())) {
      send(response, 403, 'this server answers to 127.0.0.1 and localhost only');
      return;
    }
    let path;
    let url;
    try {
      url = new URL(request.url, 'http://127.0.0.1');
      path = decodeURIComponent(url.pathname);
    } catch {
      send(response, 400, 'bad request');
      return;
    }
    try {
      if (path === '/backend' || path.startsWith('/backend/')) {
        if (backendUrl === null) {
          send(response, 404, 'no backend is configured for this page');
          return;
        }
        await forwardToBackend(request, response, backendUrl,
                               url.pathname.slice('/backend'.length) + url.search);
        return;
      }
      if (path === '/__report' && request.method === 'POST' && options.report !== null) {
        const body = await readBody(request, MAX_REPORT_BYTES);
        await writeFile(options.report + '.part', body);
        await rename(options.report + '.part', options.report);
        send(response, 204, '');
        return;
      }
      if (request.method !== 'GET' && request.method !== 'HEAD') {
        send(response, 405, 'method not allowed');
        return;
      }
      if (path === '/demo-config.json') {
        if (config === null) send(response, 404, 'no configuration');
        else send(response, 200, JSON.stringify(config), types['.json']);
        return;
      }
      if (path === '/__driver.js' && driver !== null) {
        send(response, 200, driver, types['.js']);
        return;
      }
      if (path.endsWith('/')) path += 'index.html';
      const file = normalize(join(root, path));
      // Nothing outside frontend/ is served, nor its packages.
      if (file !== root && !file.startsWith(root + sep) ||
          file.startsWith(join(root, 'node_modules') + sep)) {
        send(response, 403, 'forbidden');
        return;
      }
      const info = await stat(file).catch(() => null);
      if (info === null || !info.isFile()) {
        send(response, 404, 'not found');
        return;
      }
      let body = await readFile(file);
      if (driver !== null && file === join(root, 'index.html')) {
        body = Buffer.from(body.toString('utf8')
          .replace('</body>', '<script src="/__driver.js"></script>\n</body>'));
      }
      send(response, 200, request.method === 'HEAD' ? undefined : body,
           types[extname(file).toLowerCase()] ?? 'application/octet-stream');
    } catch (error) {
      if (!response.headersSent) send(response, 500, String(error.message ?? error));
      else response.destroy();
    }
  });

  server.on('error', (error) => {
    if (error.code === 'EADDRINUSE') {
      console.error(`serve_frontend: port ${options.port} is already in use`);
      process.exit(3);
    }
    console.error(`serve_frontend: ${error.message}`);
    process.exit(1);
  });
  // The window keeps connections open: end at once instead of waiting for them.
  const stop = () => process.exit(0);
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  server.listen(options.port, '127.0.0.1', () => {
    const { port } = server.address();
    hosts = new Set([`127.0.0.1:${port}`, `localhost:${port}`]);
    console.log(`serving ${root} on http://127.0.0.1:${port}/`);
  });
}

main();
