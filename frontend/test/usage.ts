// A page using every command and event through the declarations in
// ../keelhaven.d.ts. It is only type-checked (never run). Each line after an
// expect-error directive must be refused, so declarations that are too loose
// fail the check as surely as declarations that are too strict.
import type {
  IMessageConversation,
  IMessageMessage,
  IMessageReaction,
  IMessageSyncProgressPayload,
  KeelhavenApi,
  WhatsAppStatusPayload,
} from '../keelhaven';

const TAPBACKS: Record<IMessageReaction['type'], string> = {
  love: '\u2764\ufe0f', like: '\ud83d\udc4d', dislike: '\ud83d\udc4e', laugh: '\ud83d\ude02',
  emphasize: '\u203c\ufe0f', question: '\u2753', emoji: '', sticker: 'sticker',
};

// What a bubble shows of the fields beyond the text.
function describeMessage(m: IMessageMessage): string {
  const parts: string[] = [];
  if (m.event) parts.push(`${m.event.kind}: ${m.event.actor ?? 'you'} ${m.event.target ?? ''} ${m.event.title ?? ''}`);
  for (const r of m.reactions) parts.push(r.type === 'emoji' ? (r.emoji ?? '?') : TAPBACKS[r.type]);
  if (m.edited_at !== null) parts.push(`edited ${m.edited_at.slice(0, 10)}`);
  if (m.unsent) parts.push('unsent');
  if (m.reply_to !== null) parts.push(`reply to ${m.reply_to}`);
  switch (m.delivery) {
    case 'failed': parts.push('Not delivered'); break;
    case 'read': case 'delivered': case 'sent': case 'sending': parts.push(m.delivery); break;
    case null: break;
  }
  for (const a of m.attachments) parts.push(`${a.name ?? a.path ?? '?'} (${a.size} bytes${a.is_sticker ? ', sticker' : ''}${a.is_audio ? ', audio' : ''})`);
  if (m.content_type === 'app') parts.push(`app ${m.app ?? ''}`);
  if (m.content_type === 'link' || m.content_type === 'event') parts.push(m.content ?? '');
  if (m.effect !== null) parts.push(m.effect);
  return parts.join(' · ');
}

function describeStatus(status: WhatsAppStatusPayload): string {
  switch (status.status) {
    case 'connecting':
    case 'logged_out':
      return status.status;
    case 'connected':
      return `connected as ${status.user?.name ?? status.user?.id ?? 'unknown'}`;
    case 'reconnecting':
      return `retry ${status.attempt} in ${status.delay_ms} ms (close code ${status.reason ?? '-'})`;
    case 'stopped':
      return `stopped: ${status.message} (close code ${status.reason.toFixed(0)})`;
    case 'exited':
      return `ended (exit code ${status.exit_code ?? '-'}, signal ${status.signal ?? '-'})`;
  }
}

function percent(progress: IMessageSyncProgressPayload): number {
  return progress.total === 0 ? 100 : (100 * progress.done) / progress.total;
}

async function commands(k: KeelhavenApi): Promise<void> {
  const conversations: IMessageConversation[] = await k.invoke('get_imessage_conversations');
  await k.invoke('get_imessage_conversations', { limit: null });
  const first = conversations[0];
  const members: string[] = first.participants;
  const unread: number = first.unread_count;
  const last: string | null = first.last_message;
  const messages: IMessageMessage[] =
      await k.invoke('get_imessage_messages', { chatId: first.chat_id, limit: 20 });
  const kind: 'text' | 'image' | 'video' | 'audio' | 'file' | 'event' | 'link' | 'app' =
      messages[0].content_type;
  const described: string = describeMessage(messages[0]);
  const shown: string = first.name;
  const known: (string | null)[] = first.participant_names;
  const services: string[] = first.services;
  const author: string | null = messages[0].sender_name;
  const sent: null = await k.invoke('send_message_imessage', { to: '+33612345678', message: 'Salut' });

  const configured: 'Sync configured' = await k.invoke('configure_sync', {
    supabaseUrl: 'https://project.supabase.co',
    supabaseKey: 'publishable-key',
    userId: '2b1c5e7a-0000-4000-8000-000000000001',
    accessToken: 'session-token',
  });
  await k.invoke('configure_sync', { supabaseUrl: 'u', supabaseKey: 'k', userId: 'id' });
  const synced: string = await k.invoke('run_sync');
  await k.invoke('mark_sync_offline');

  const started: 'WhatsApp sync started' = await k.invoke('start_whatsapp_sync');
  const state: 'running' | 'stopped' = await k.invoke('get_whatsapp_status');
  await k.invoke('send_whatsapp_message', { to: '33612345678@s.whatsapp.net', message: 'Hi' });
  const stopped: 'WhatsApp sync stopped' = await k.invoke('stop_whatsapp_sync', {});

  const info = await k.app.info();
  const name: string = info.name + info.version + info.identifier;
  void [members, unread, last, kind, sent, configured, synced, started, state, stopped, name];
  void [shown, known, services, author, described];

  try {
    await k.invoke('run_sync');
  } catch (error) {
    const text = error as string;  // errors are plain strings
    void text.length;
  }

  // @ts-expect-error: the messages of a chat need its chatId
  await k.invoke('get_imessage_messages', { limit: 20 });
  // @ts-expect-error: a chat guid under another name is not an argument
  await k.invoke('get_imessage_messages', { chatGuid: 'iMessage;-;+33612345678' });
  // @ts-expect-error: send_message_imessage needs both the recipient and the text
  await k.invoke('send_message_imessage', { to: '+33612345678' });
  // @ts-expect-error: configure_sync takes camel-case names
  await k.invoke('configure_sync', { supabase_url: 'u', supabase_key: 'k', user_id: 'id' });
  // @ts-expect-error: a limit is a number
  await k.invoke('get_imessage_conversations', { limit: '10' });
  // @ts-expect-error: commands are case-sensitive
  await k.invoke('Run_Sync');
  // @ts-expect-error: no such command
  await k.invoke('get_imessage_contacts');
  // @ts-expect-error: the answer of get_whatsapp_status is one of two texts
  const wrong: 'started' = await k.invoke('get_whatsapp_status');
  void wrong;
}

async function events(k: KeelhavenApi): Promise<void> {
  const unlisten = await k.listen('imessage-new-message', ({ event, payload }) => {
    const name: 'imessage-new-message' = event;
    const chat: string = payload.chatId;
    const mine: boolean = payload.message.is_from_me;
    void [name, chat, mine];
  });
  await unlisten();
  await k.listen('imessage-message-updated', ({ event, payload }) => {
    const name: 'imessage-message-updated' = event;
    const reactions: number = payload.message.reactions.length;
    void [name, payload.chatId, reactions, describeMessage(payload.message)];
  });
  await k.listen('imessage-contacts-changed', ({ payload }) => {
    const none: null = payload;
    void none;
  });
  await k.listen('imessage-sync-progress', ({ payload }) => {
    const phase: 'conversations' | 'history' | 'messages' = payload.phase;
    void [phase, percent(payload)];
  });
  await k.listen('whatsapp-qr', ({ payload }) => {
    const text: string = payload.qr;
    void text;
  });
  await k.listen('whatsapp-status', ({ payload }) => void describeStatus(payload));
  await k.listen('whatsapp-new-message', ({ payload }) => {
    const from: string = payload.sender_name ?? payload.sender_id ?? (payload.from_me ? 'me' : '?');
    const body: string | null = payload.content;
    void [from, body, payload.chat_id, payload.media_name, payload.timestamp];
  });
  await k.listen('whatsapp-sync-done', ({ payload }) => {
    void (payload.conversations + payload.messages + payload.contacts);
  });
  await k.listen('whatsapp-error', ({ payload }) => {
    if (payload.code === 'already_running' || payload.code === 'send_failed') {
      void [payload.message, payload.to];
    }
  });

  // Events of the page's own making carry what the page puts in them.
  await k.listen('page-refreshed', ({ payload }) => void payload);
  await k.emit('page-refreshed', { at: Date.now() });
  await k.emit('imessage-sync-progress', { phase: 'messages', done: 1, total: 2 });

  // @ts-expect-error: the QR event's payload is an object, not the text itself
  await k.listen('whatsapp-qr', ({ payload }) => payload.toUpperCase());
  // @ts-expect-error: the new-message payload names its chat chatId
  await k.listen('imessage-new-message', ({ payload }) => payload.chat_id);
  // @ts-expect-error: an unknown status has no members to read
  await k.listen('whatsapp-status', ({ payload }) => payload.status === 'running');
  // @ts-expect-error: the payload of a known event has its shape
  await k.emit('imessage-sync-progress', { phase: 'uploads', done: 1, total: 2 });
  // @ts-expect-error: a message's time is null when WhatsApp gave one out of range
  await k.listen('whatsapp-new-message', ({ payload }) => payload.timestamp.slice(0, 10));
  // @ts-expect-error: a reaction's type is one of the eight kinds
  await k.listen('imessage-message-updated', ({ payload }) => payload.message.reactions[0].type === 'heart');
  // @ts-expect-error: delivery is null for others' messages
  await k.listen('imessage-message-updated', ({ payload }) => payload.message.delivery.length);
  // @ts-expect-error: an event is null on ordinary messages
  await k.listen('imessage-new-message', ({ payload }) => payload.message.event.kind);
  // @ts-expect-error: a misspelt event gives an unknown payload
  await k.listen('whatsapp-qrcode', ({ payload }) => payload.qr);
}

const keelhaven = window.keelhaven;
if (keelhaven) {
  void commands(keelhaven);
  void events(keelhaven);
}
// @ts-expect-error: outside the Keelhaven window there is no API
void window.keelhaven.invoke('run_sync');
