// Requests to the backend's REST tables: WhatsApp conversations, messages
// and the "whatsapp" status record, with the same row forms and merge
// behaviour as the iMessage sync of the native side.

import { rfc3339 } from './times.mjs';

export const PLATFORM = 'whatsapp';
export const SLICE = 50;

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

// The row of one message (see the uploads: `message` carries what the
// record and the library message gave, `ids` the backend and chat ids known
// at upload time). Every column is sent: an upload of a message that is
// stored already replaces its row (the backend matches it on external_id).
export function messageRow(message, { conversationId, userId, externalId, replyTo }) {
  const senderName = message.sender_name || message.sender_id || (message.from_me ? 'Moi' : 'Inconnu');
  const deleted = message.status === 'deleted';
  return sorted({
    attachments: deleted ? [] : message.attachments ?? [],
    content: deleted ? null : message.content ?? null,
    content_type: message.content_type,
    conversation_id: conversationId,
    edited_at: deleted ? null : message.edited_at ?? null,
    external_id: externalId,
    is_from_me: message.from_me,
    media_url: deleted ? null : message.media_name ?? null,
    platform: PLATFORM,
    reactions: deleted ? [] : message.reactions ?? [],
    reply_to: replyTo ?? null,
    sender_id: message.sender_id ?? null,
    sender_name: senderName,
    status: message.status,
    timestamp: message.timestamp,
    user_id: userId,
  });
}

// The columns that a deletion for everyone clears.
export const DELETED = Object.freeze({ status: 'deleted', content: null, media_url: null, attachments: [], reactions: [], edited_at: null });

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

// A failed request: `status` is the HTTP status (null when no answer came),
// `code` the backend's error code when its answer names one.
function requestError(message, status, code) {
  const err = new Error(message);
  err.status = status;
  err.code = code;
  return err;
}

// What to do with a request that failed: "retry" when a later try may work
// (no answer, a time-out, a server fault, an expired token, too many
// requests), "conflict" when two first uploads of one row met (send again),
// "refused" when the backend will never take it as it is.
export function failureKind(err) {
  const status = err?.status ?? null;
  if (status === null || status >= 500 || status === 401 || status === 408 || status === 429) return 'retry';
  if (status === 409 && err.code === '23505') return 'conflict';
  return 'refused';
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
      throw requestError(`HTTP error: ${err?.message ?? err}${cause}`, null, null);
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
    let code = null;
    try {
      code = JSON.parse(text)?.code ?? null;
    } catch {
      code = null;
    }
    throw requestError(errorPrefix + text, response.status, code);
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
  // Rows of one request must have the same members. Returns {ids, errors
  // (request errors, see failureKind), failedRows}.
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
        errors.push(err);
        failedRows.push(...slice);
      }
    }
    return { ids, errors, failedRows };
  }

  // Uploads message rows as one plain insert (the backend turns a row whose
  // external_id it holds into an update of that row). Throws a request error.
  async postMessages(rows) {
    await this.request('POST', MESSAGES, { body: rows, prefer: 'return=minimal' });
  }

  // Changes columns of the stored message row with this external id.
  async patchMessage(externalId, changes) {
    const filters = [
      ['user_id', this.userId],
      ['platform', PLATFORM],
      ['external_id', externalId],
    ];
    const query = filters.map(([column, value]) => `${column}=${filterValue(value)}`).join('&');
    await this.request('PATCH', `${MESSAGES}?${query}`, { body: changes, prefer: 'return=minimal' });
  }

  async updateStatus(online, totalConversations, totalUnread) {
    const row = statusRow(this.userId, online, totalConversations, totalUnread);
    await this.request('POST', STATUS, { body: row, errorPrefix: 'Supabase sync status error: ' });
  }
}
