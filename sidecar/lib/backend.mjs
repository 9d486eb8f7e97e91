// Uploads of WhatsApp conversations, messages and the "whatsapp" status
// record to the backend's REST tables, with the same row forms, headers and
// merge behaviour as the iMessage sync of the native side.

export const PLATFORM = 'whatsapp';
export const SLICE = 50;

// RFC 3339 in UTC with "+00:00"; a fraction of the second only when there is one.
export function rfc3339(date) {
  const iso = date.toISOString(); // YYYY-MM-DDTHH:MM:SS.mmmZ
  const base = iso.slice(0, 19);
  const ms = date.getUTCMilliseconds();
  return ms === 0 ? `${base}+00:00` : `${base}.${iso.slice(20, 23)}+00:00`;
}

// Seconds since the epoch to RFC 3339 without a fraction.
export function rfc3339FromSeconds(seconds) {
  return rfc3339(new Date(Math.trunc(seconds) * 1000));
}

// Builds an object with its members in ascending name order, every member present.
function sorted(obj) {
  const out = {};
  for (const k of Object.keys(obj).sort()) out[k] = obj[k] === undefined ? null : obj[k];
  return out;
}

// conv: {contact_id, contact_name, contact_phone, is_group, last_message,
// last_message_at, unread_count}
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

// msg: {content, content_type, from_me, media_name, sender_id, sender_name,
// is_read, timestamp}
export function messageRow(msg, conversationId, userId) {
  const senderName = msg.sender_name || msg.sender_id || (msg.from_me ? 'Moi' : 'Inconnu');
  return sorted({
    content: msg.content ?? null,
    content_type: msg.content_type,
    conversation_id: conversationId,
    is_from_me: msg.from_me,
    media_url: msg.media_name ?? null,
    platform: PLATFORM,
    sender_id: msg.sender_id ?? null,
    sender_name: senderName,
    status: msg.is_read ? 'read' : msg.from_me ? 'sent' : 'delivered',
    timestamp: msg.timestamp,
    user_id: userId,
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

// Reads the conversation-id answer into a map contact_id → id. Every object
// must carry both members as strings, else the whole answer is refused.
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

export class Backend {
  // Settings of three texts. All empty: relay only. Partly empty: refused.
  constructor({ url, key, userId }, { fetchImpl = globalThis.fetch, timeoutMs = 30000 } = {}) {
    this.url = url ?? '';
    this.key = key ?? '';
    this.userId = userId ?? '';
    this.fetch = fetchImpl;
    this.timeoutMs = timeoutMs;
  }

  get enabled() {
    return this.url !== '' && this.key !== '' && this.userId !== '';
  }

  get partlyConfigured() {
    return !this.enabled && (this.url !== '' || this.key !== '' || this.userId !== '');
  }

  headers() {
    return {
      apikey: this.key,
      Authorization: `Bearer ${this.key}`,
      'Content-Type': 'application/json',
      Prefer: 'resolution=merge-duplicates',
    };
  }

  async request(method, path, body, errorPrefix) {
    let response;
    try {
      response = await this.fetch(this.url + path, {
        method,
        headers: this.headers(),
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

  async uploadConversations(rows) {
    for (let i = 0; i < rows.length; i += SLICE) {
      await this.request('POST', '/rest/v1/local_conversations', rows.slice(i, i + SLICE), 'Supabase error: ');
    }
  }

  async uploadMessages(rows) {
    for (let i = 0; i < rows.length; i += SLICE) {
      await this.request('POST', '/rest/v1/local_messages', rows.slice(i, i + SLICE), 'Supabase error: ');
    }
  }

  async conversationIds() {
    const query =
      `user_id=eq.${encodeQueryValue(this.userId)}` +
      `&platform=eq.${encodeQueryValue(PLATFORM)}` +
      `&select=id,contact_id`;
    const response = await this.request('GET', `/rest/v1/local_conversations?${query}`, undefined, 'Supabase error: ');
    const text = await response.text();
    try {
      return parseConversationIds(text);
    } catch (err) {
      throw new Error(`Parse error: ${err.message}`);
    }
  }

  async updateStatus(online, totalConversations, totalUnread) {
    const row = statusRow(this.userId, online, totalConversations, totalUnread);
    await this.request('POST', '/rest/v1/local_sync_status', row, 'Supabase sync status error: ');
  }
}

// Percent-encodes every byte except ASCII letters, digits and "-._~".
export function encodeQueryValue(text) {
  return [...Buffer.from(text, 'utf8')]
    .map((b) => {
      const c = String.fromCharCode(b);
      return /[A-Za-z0-9\-._~]/.test(c) ? c : '%' + b.toString(16).toUpperCase().padStart(2, '0');
    })
    .join('');
}
