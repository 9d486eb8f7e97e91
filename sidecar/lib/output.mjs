// Standard output belongs to the event lines alone. Importing this module
// takes the real stdout writer for the bridge and sends everything else that
// would reach stdout (console.log, loggers that write to process.stdout) to
// stderr instead. Import it before any library that may log.

const realStdoutWrite = process.stdout.write.bind(process.stdout);
const stderrWrite = process.stderr.write.bind(process.stderr);

process.stdout.write = function redirectedWrite(chunk, encoding, callback) {
  return stderrWrite(chunk, encoding, callback);
};
for (const name of ['log', 'info', 'debug', 'dir', 'table', 'trace']) {
  if (typeof console[name] === 'function') {
    console[name] = (...args) => console.error(...args);
  }
}

// A reader that goes away (the application quit) must not crash the bridge.
function ignoreStreamError() {}
process.stdout.on('error', ignoreStreamError);
process.stderr.on('error', ignoreStreamError);

// Resolves once the last event line has been handed to the system: writes
// to a pipe are asynchronous on macOS, and process.exit() drops what waits.
let lastEvent = Promise.resolve();

// Writes one event line: {"type":…,"data":…}. JSON.stringify escapes lone
// surrogates, so the line is always valid UTF-8.
export function emit(type, data) {
  const line = JSON.stringify({ type, data: data === undefined ? null : data });
  lastEvent = new Promise((resolve) => realStdoutWrite(line + '\n', () => resolve()));
}

export function flushOutput() {
  return lastEvent;
}

// Writes one diagnostic line to stderr.
export function log(...parts) {
  const text = parts
    .map((p) => (p instanceof Error ? p.stack || p.message : typeof p === 'string' ? p : safeJson(p)))
    .join(' ');
  stderrWrite(text.replace(/\r?\n/g, '\n') + '\n');
}

function safeJson(value) {
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

// A pino-compatible logger for the protocol library that writes to stderr.
const LEVELS = { trace: 10, debug: 20, info: 30, warn: 40, error: 50, fatal: 60, silent: Infinity };

export function makeLogger(level = 'warn', bindings = {}) {
  const logger = {
    level: LEVELS[level] === undefined ? 'warn' : level,
    child(extra) {
      const child = makeLogger(logger.level, { ...bindings, ...extra });
      return child;
    },
    isLevelEnabled(name) {
      return LEVELS[name] >= LEVELS[logger.level];
    },
  };
  for (const name of Object.keys(LEVELS)) {
    if (name === 'silent') continue;
    logger[name] = (objOrMsg, msg) => {
      if (LEVELS[name] < LEVELS[logger.level]) return;
      const record = { level: name, ...bindings };
      if (typeof objOrMsg === 'string') {
        record.msg = objOrMsg;
      } else if (objOrMsg instanceof Error) {
        record.err = objOrMsg.message;
        if (msg !== undefined) record.msg = msg;
      } else {
        if (objOrMsg && typeof objOrMsg === 'object') Object.assign(record, describe(objOrMsg));
        if (msg !== undefined) record.msg = msg;
      }
      log(safeJson(record));
    };
  }
  return logger;
}

// Keeps log records small and free of binary blobs.
function describe(obj) {
  const out = {};
  for (const [k, v] of Object.entries(obj)) {
    if (v instanceof Error) out[k] = v.message;
    else if (v instanceof Uint8Array) out[k] = `<${v.length} bytes>`;
    else if (typeof v === 'string' && v.length > 500) out[k] = v.slice(0, 500) + '…';
    else out[k] = v;
  }
  return out;
}
