// Requests to the backend's REST tables: WhatsApp conversations, messages
// and the "whatsapp" status record, with the same row forms and merge
// behaviour as the iMessage sync of the native side.

import { rfc3339 } from './times.mjs';

export const PLATFORM = 'whatsapp';
export const SLICE = 50;
// A message row is found by its key columns; a text longer than this is left
// out of the filter so that the request address stays short.
export const FILTER_TEXT_MAX = 1000;

const CONVERSATIONS = '/rest/v1/local_conversations';
const MESSAGES = '/rest/v1/local_messages';
const STATUS = '/rest/v1/local_sync_status';
const MERGE = 'resolution=merge-duplicates';

// Builds an object with its members in ascending name order, every member present.
function sorted(obj) {
  const out = {};
  for (const k of Object.keys(obj).sort()) out[k] = obj[k] === undefined ? null : obj[k];
  return out;
}

// The full conversation row. conv: {contact_id, contact_name, contact_phone,
// is_group, last_message, last_message_at, unread_count}.
export function conversationRow(conv, userId, now = () => new Date()) {
  return sorted({
    contact_id: conv.contact_id,
    contact_name: conv.contact_name,
    contact_phone: conv.contact_phone,
    group_name: conv.is_group ? conv.contact_name : null,
    group_participants: [],
    is_group: conv.is_group,
    last_message: conv.last_message ?? null,
    last_message_at: conv.last_message_at ?? null,
    platform: PLATFORM,
    unread_count: conv.unread_count | 0,
    updated_at: rfc3339(now()),
    user_id: userId,
  });
}

// Only the members of a row named in `members` (plus the key), in order.
export function partialRow(row, members) {
  const keep = new Set(['contact_id', 'platform', 'user_id', ...members]);
  const out = {};
  for (const [k, v] of Object.entries(row)) if (keep.has(k)) out[k] = v;
  return out;
}

// record: a message record with a timestamp (see messages.mjs).
export function messageRow(record, conversationId, userId) {
  const senderName = record.sender_name || record.sender_id || (record.from_me ? 'Moi' : 'Inconnu');
  return sorted({
    content: record.content ?? null,
    content_type: record.content_type,
    conversation_id: conversationId,
    is_from_me: record.from_me,
    media_url: record.media_name ?? null,
    platform: PLATFORM,
    sender_id: record.sender_id ?? null,
    sender_name: senderName,
    status: record.deleted ? 'deleted' : record.is_read ? 'read' : record.from_me ? 'sent' : 'delivered',
    timestamp: record.timestamp,
    user_id: userId,
  });
}

// The members that make a stored message row the same row: the backend's
// message key (the conversation, the time, the direction, and the sender,
// text and attachment name folded into its body key).
export function messageKey(row) {
  return JSON.stringify([row.conversation_id, row.timestamp, row.is_from_me, row.sender_id, row.content, row.media_url]);
}

// Keeps the first row of each key.
export function firstOfEachKey(rows, keyOf) {
  const seen = new Set();
  return rows.filter((row) => {
    const k = keyOf(row);
    if (seen.has(k)) return false;
    seen.add(k);
    return true;
  });
}

export function statusRow(userId, online, totalConversations, totalUnread, now = () => new Date()) {
  const lastSyncAt = rfc3339(now());
  const updatedAt = rfc3339(now());
  return sorted({
    is_online: online,
    last_sync_at: lastSyncAt,
    platform: PLATFORM,
    total_conversations: totalConversations,
    total_unread: totalUnread,
    updated_at: updatedAt,
    user_id: userId,
  });
}

// Reads an answer of conversation ids into a map contact_id → id. Every
// object must carry both members as strings, else the whole answer is refused.
export function parseConversationIds(text) {
  const value = JSON.parse(text);
  if (!Array.isArray(value)) throw new Error('expected an array');
  const map = new Map();
  for (const item of value) {
    if (!item || typeof item !== 'object' || Array.isArray(item)) throw new Error('expected an object');
    if (typeof item.id !== 'string' || typeof item.contact_id !== 'string') {
      throw new Error('id and contact_id must be strings');
    }
    map.set(item.contact_id, item.id);
  }
  return map;
}

// Percent-encodes every byte except ASCII letters, digits and "-._~".
export function encodeQueryValue(value) {
  return [...Buffer.from(value, 'utf8')]
    .map((b) => {
      const c = String.fromCharCode(b);
      return /[A-Za-z0-9\-._~]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
    })
    .join('');
}

// A PostgREST filter: "eq.<value>", or "is.null" for null.
function filterValue(value) {
  if (value === null || value === undefined) return 'is.null';
  return `eq.${encodeQueryValue(String(value))}`;
}

export class Backend {
  // Settings: {url, key, userId, accessToken}. All of url, key and userId
  // empty: relay only. Some empty: refused. accessToken is optional.
  constructor(settings = {}, { fetchImpl = globalThis.fetch, timeoutMs = 30000 } = {}) {
    this.fetch = fetchImpl;
    this.timeoutMs = timeoutMs;
    this.configure(settings);
  }

  // Replaces the settings; the next request uses them.
  configure({ url = '', key = '', userId = '', accessToken = null } = {}) {
    this.settings = Object.freeze({ url, key, userId, accessToken: accessToken || null });
  }

  get userId() {
    return this.settings.userId;
  }

  // Names the backend and user that stored rows belong to.
  get identity() {
    return this.enabled ? `${this.settings.url}\n${this.settings.userId}` : null;
  }

  get enabled() {
    const { url, key, userId } = this.settings;
    return url !== '' && key !== '' && userId !== '';
  }

  get partlyConfigured() {
    const { url, key, userId } = this.settings;
    return !this.enabled && (url !== '' || key !== '' || userId !== '');
  }

  static headers(settings, prefer) {
    const headers = {
      apikey: settings.key,
      Authorization: `Bearer ${settings.accessToken || settings.key}`,
      'Content-Type': 'application/json',
    };
    if (prefer) headers.Prefer = prefer;
    return headers;
  }

  async request(method, path, { body, prefer = MERGE, errorPrefix = 'Supabase error: ' } = {}) {
    const settings = this.settings;
    let response;
    try {
      response = await this.fetch(settings.url + path, {
        method,
        headers: Backend.headers(settings, prefer),
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(this.timeoutMs),
      });
    } catch (err) {
      const cause = err?.cause?.message ? `: ${err.cause.message}` : '';
      throw new Error(`HTTP error: ${err?.message ?? err}${cause}`);
    }
    if (response.status >= 200 && response.status <= 299) {
      return response;
    }
    let text = '';
    try {
      text = await response.text();
    } catch {
      text = '';
    }
    throw new Error(errorPrefix + text);
  }

  async readIds(response) {
    const text = await response.text();
    try {
      return parseConversationIds(text);
    } catch (err) {
      throw new Error(`Parse error: ${err.message}`);
    }
  }

  // Upserts conversation rows slice by slice and answers the backend ids of
  // the rows written, contact_id → id, from the upload's own answer. With
  // `insertOnly` a row that is already stored is left alone and not answered.
  // Rows of one request must have the same members. Returns {ids, errors,
  // failedRows}.
  async upsertConversations(rows, { insertOnly = false } = {}) {
    const ids = new Map();
    const errors = [];
    const failedRows = [];
    const prefer = `${insertOnly ? 'resolution=ignore-duplicates' : MERGE},return=representation`;
    for (let i = 0; i < rows.length; i += SLICE) {
      const slice = rows.slice(i, i + SLICE);
      try {
        const response = await this.request('POST', `${CONVERSATIONS}?select=id,contact_id`, { body: slice, prefer });
        for (const [contact, id] of await this.readIds(response)) ids.set(contact, id);
      } catch (err) {
        errors.push(err.message);
        failedRows.push(...slice);
      }
    }
    return { ids, errors, failedRows };
  }

  // Uploads message rows slice by slice; a failed slice does not stop the
  // others. Returns {uploaded: the rows stored, errors}.
  async uploadMessages(rows) {
    const uploaded = [];
    const errors = [];
    for (let i = 0; i < rows.length; i += SLICE) {
      const slice = rows.slice(i, i + SLICE);
      try {
        await this.request('POST', MESSAGES, { body: slice });
        uploaded.push(...slice);
      } catch (err) {
        errors.push(err.message);
      }
    }
    return { uploaded, errors };
  }

  // Changes the stored message row whose key columns are `key`:
  // {conversation_id, timestamp, is_from_me, sender_id, content, media_url}.
  async patchMessage(key, changes) {
    const filters = [
      ['user_id', this.userId],
      ['platform', PLATFORM],
      ['conversation_id', key.conversation_id],
      ['timestamp', key.timestamp],
      ['is_from_me', key.is_from_me ? 'true' : 'false'],
      ['sender_id', key.sender_id],
      ['media_url', key.media_url],
    ];
    if (key.content === null || key.content === undefined || key.content.length <= FILTER_TEXT_MAX) {
      filters.push(['content', key.content]);
    }
    const query = filters.map(([column, value]) => `${column}=${filterValue(value)}`).join('&');
    await this.request('PATCH', `${MESSAGES}?${query}`, { body: changes, prefer: 'return=minimal' });
  }

  async updateStatus(online, totalConversations, totalUnread) {
    const row = statusRow(this.userId, online, totalConversations, totalUnread);
    await this.request('POST', STATUS, { body: row, errorPrefix: 'Supabase sync status error: ' });
  }
}
