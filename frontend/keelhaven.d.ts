// Types of `window.keelhaven`, the API that the Keelhaven window gives the
// pages it shows (see API.md beside this file).
//
//   import type { IMessageConversation } from './keelhaven';
//   const k = window.keelhaven;   // undefined outside the Keelhaven window
//   if (k) {
//     const list: IMessageConversation[] =
//         await k.invoke('get_imessage_conversations', { limit: 20 });
//   }
//
// Every promise of the API rejects with a plain string (the error text), never
// with an Error object.

// ---- records --------------------------------------------------------------

/**
 * One iMessage conversation: the chats of the Messages store that share one
 * identifier (one person's iMessage, SMS and RCS chats), newest chat first.
 */
export interface IMessageConversation {
  /** The chat's identifier: a phone number, an address, or `chat…` for groups. */
  chat_id: string;
  /** The chat's name as the store has it; its identifier when it has none. May be empty. */
  display_name: string;
  /** Same value as `chat_id`. */
  contact_id: string;
  is_group: boolean;
  /**
   * What the newest message shows (its `content`: an event's sentence, a
   * link's address, ...); null when it has none (attachments alone, unsent).
   * Reactions are not messages and never appear here.
   */
  last_message: string | null;
  /** RFC 3339 time of the newest message, e.g. "2024-03-05T14:07:09+00:00". */
  last_message_at: string | null;
  /** Incoming messages not read yet, in all of its chats (reactions not counted). */
  unread_count: number;
  /** Addresses of the chat's members (for one-to-one chats too), in the store's order. */
  participants: string[];
  /**
   * What to show: the chat's own name; else a one-to-one chat's Contacts name,
   * else its `chat_id`; else a group's members' names ("Camille, Hugo +2").
   */
  name: string;
  /** The Contacts name of each of `participants` (same order); null when unknown. */
  participant_names: (string | null)[];
  /** Service of each chat gathered, e.g. ["iMessage", "SMS"]. */
  services: string[];
}

/**
 * What a message is: text, an attachment's kind (its first attachment's MIME
 * type), a group event (`event` says which), a link preview (`content` is the
 * address) or an app's message (`app` names the app).
 */
export type IMessageContentType =
  | 'text'
  | 'image'
  | 'video'
  | 'audio'
  | 'file'
  | 'event'
  | 'link'
  | 'app';

/** A reaction's kind: a tapback, an emoji (`emoji` says which) or a sticker. */
export type IMessageReactionType =
  | 'love'
  | 'like'
  | 'dislike'
  | 'laugh'
  | 'emphasize'
  | 'question'
  | 'emoji'
  | 'sticker';

/** A reaction standing on a message. */
export interface IMessageReaction {
  type: IMessageReactionType;
  /** The emoji of an `emoji` reaction; null for every other type. */
  emoji: string | null;
  /** The reacting person's address; null for the user's own reactions. */
  sender: string | null;
  is_from_me: boolean;
  /** RFC 3339 time of the reaction. */
  timestamp: string;
}

export type IMessageEventKind =
  | 'renamed'
  | 'added'
  | 'removed'
  | 'left'
  | 'photo_changed'
  | 'photo_removed'
  | 'other';

/** What a group event did (its `content` says it in an English sentence). */
export interface IMessageEvent {
  kind: IMessageEventKind;
  /** Who did it; null when it was the user. */
  actor: string | null;
  /** The member added or removed; null for the other kinds. */
  target: string | null;
  /** The conversation's new name for `renamed` (null: the name was removed). */
  title: string | null;
}

/** One attachment of a message. */
export interface IMessageAttachment {
  /** Path as the store writes it (may start with "~"); null until downloaded. */
  path: string | null;
  mime: string | null;
  /** The file's name as it was sent. */
  name: string | null;
  /** Size in bytes. */
  size: number;
  is_sticker: boolean;
  /** Part of a recorded audio message. */
  is_audio: boolean;
}

/** How far one of the user's own messages got. */
export type IMessageDelivery = 'failed' | 'sending' | 'sent' | 'delivered' | 'read';

/** One message of one iMessage conversation. Reactions are not messages: they come in `reactions`. */
export interface IMessageMessage {
  /** "imsg_" followed by the message's row number. */
  id: string;
  /** The `chatId` the messages were asked for (a conversation's `chat_id`). */
  chat_id: string;
  /** The author's address; null for the user's own messages (and unknown authors). */
  sender: string | null;
  is_from_me: boolean;
  /**
   * The text to show, without attachment placeholders; null when there is
   * none (attachments alone, an unsent message). For an event an English
   * sentence, for a link its address, for an app's message its caption.
   */
  content: string | null;
  content_type: IMessageContentType;
  /** RFC 3339 time, no fraction of a second. */
  timestamp: string;
  is_read: boolean;
  has_attachment: boolean;
  /** Path of the first attachment as the store writes it (may start with "~"). */
  attachment_path: string | null;
  attachment_mime: string | null;
  /** The Contacts name of `sender`; null when unknown or there is no sender. */
  sender_name: string | null;
  /** The reactions standing on it, oldest first (a sender has at most one of each type). */
  reactions: IMessageReaction[];
  /** RFC 3339 time of the last edit; null when never edited (and for unsent messages). */
  edited_at: string | null;
  /** The sender took it back: no content, no attachments. */
  unsent: boolean;
  /** The `id` of the message this one answers; null when none or not in the store. */
  reply_to: string | null;
  /** Own messages only (else null): failed, sending, sent, delivered or read. */
  delivery: IMessageDelivery | null;
  /** For `content_type` "event": what happened; else null. */
  event: IMessageEvent | null;
  /** Every attachment, in order (empty when none). */
  attachments: IMessageAttachment[];
  /** For `content_type` "app": the app's bundle id; else null. */
  app: string | null;
  /** The effect it was sent with, e.g. "com.apple.MobileSMS.expressivesend.invisibleink"; else null. */
  effect: string | null;
}

/** Answer of `app.info()`. */
export interface AppInfo {
  name: string;
  version: string;
  identifier: string;
}

// ---- commands -------------------------------------------------------------

/** Arguments for a command that takes none. */
export type NoArguments = Record<string, never>;

/** Every command: its argument object and its success value. */
export interface KeelhavenCommands {
  get_imessage_conversations: {
    /** At most this many, newest first; absent or null means 50. */
    args: { limit?: number | null };
    result: IMessageConversation[];
  };
  get_imessage_messages: {
    /** `chatId` is a conversation's `chat_id` (e.g. "+33612345678"), not a chat guid. */
    args: { chatId: string; limit?: number | null };
    /** Newest first. */
    result: IMessageMessage[];
  };
  send_message_imessage: {
    args: { to: string; message: string };
    result: null;
  };
  start_whatsapp_sync: { args: NoArguments; result: 'WhatsApp sync started' };
  stop_whatsapp_sync: { args: NoArguments; result: 'WhatsApp sync stopped' };
  get_whatsapp_status: { args: NoArguments; result: 'running' | 'stopped' };
  send_whatsapp_message: {
    /** `to`: a phone number in international form or a WhatsApp chat id. */
    args: { to: string; message: string };
    result: null;
  };
  configure_sync: {
    /**
     * `supabaseKey` is the project's publishable (anon) key, `accessToken` the
     * signed-in user's session token (absent or null: none), `userId` its `sub`.
     */
    args: { supabaseUrl: string; supabaseKey: string; userId: string; accessToken?: string | null };
    result: 'Sync configured';
  };
  run_sync: {
    args: NoArguments;
    /** "Synced N conversations, M messages", possibly followed by a note of failures. */
    result: `Synced ${number} conversations, ${number} messages${string}`;
  };
  mark_sync_offline: { args: NoArguments; result: null };
}

export type CommandName = keyof KeelhavenCommands;
export type CommandArgs<C extends CommandName> = KeelhavenCommands[C]['args'];
export type CommandResult<C extends CommandName> = KeelhavenCommands[C]['result'];

/** The argument object may be left out when none of its members is required. */
type InvokeArguments<C extends CommandName> =
  {} extends CommandArgs<C> ? [args?: CommandArgs<C>] : [args: CommandArgs<C>];

// ---- events ---------------------------------------------------------------

/** `imessage-new-message`: one per message added to the Messages store, oldest first. */
export interface IMessageNewMessagePayload {
  /** The `chat_id` of the message's conversation. */
  chatId: string;
  message: IMessageMessage;
}

/**
 * `imessage-message-updated`: a message already in the store changed (a
 * reaction added or removed, an edit, an unsend, a delivery change).
 */
export interface IMessageMessageUpdatedPayload {
  /** The `chat_id` of the message's conversation. */
  chatId: string;
  /** The message as it is now. */
  message: IMessageMessage;
}

/** `imessage-sync-progress`: during `run_sync` and the history upload, at most every 100 ms. */
export interface IMessageSyncProgressPayload {
  phase: 'conversations' | 'history' | 'messages';
  done: number;
  total: number;
}

/** `whatsapp-qr`: a new code to show for linking a phone. */
export interface WhatsAppQrPayload {
  /** The text to encode in the QR code. */
  qr: string;
}

/** The linked account, as `connected` reports it. */
export interface WhatsAppUser {
  /** The account's WhatsApp id. */
  id: string;
  name: string | null;
}

/**
 * `whatsapp-status`: a change of the bridge's connection, or the end of the
 * bridge. All but `exited` come from the bridge; `exited` comes from the
 * application once the bridge process has ended by itself.
 */
export type WhatsAppStatusPayload =
  | { status: 'connecting' }
  | { status: 'connected'; user: WhatsAppUser | null }
  | {
      status: 'reconnecting';
      /** 1, 2, … */
      attempt: number;
      /** The wait before the next try: 1 s doubling to 60 s. */
      delay_ms: number;
      /** The protocol's close code (408, 428, 500, 503, 515…), null when there is none. */
      reason: number | null;
    }
  | { status: 'logged_out' }
  | {
      /** WhatsApp ended the session for good: the bridge ends, `exited` (exit code 1) follows. */
      status: 'stopped';
      /** The close code that ended it: 440, 403, 411 or 401. */
      reason: number;
      /** An English description. */
      message: string;
    }
  | {
      /**
       * The bridge process ended by itself; it is no longer running. Not sent
       * for `stop_whatsapp_sync`, a new start or the application's quit.
       */
      status: 'exited';
      /** 1 after `stopped` or a failed start, 2 `already_running`; null when a signal ended it. */
      exit_code: number | null;
      /** The signal that ended it, else null. */
      signal: number | null;
    };

export type WhatsAppContentType = 'text' | 'image' | 'video' | 'audio' | 'file';

/** `whatsapp-new-message`: a message that arrived or was sent while the bridge runs. */
export interface WhatsAppNewMessagePayload {
  id: string;
  /** `<number>@s.whatsapp.net`, `<id>@g.us` or `<id>@lid`; usable as `to`. */
  chat_id: string;
  /** The contact's or group's name; null when unknown. */
  chat_name: string | null;
  is_group: boolean;
  from_me: boolean;
  /** The author, in the form of `chat_id`; null when `from_me` or when a group message names none. */
  sender_id: string | null;
  /** Null when unknown or `from_me`. */
  sender_name: string | null;
  /** The text, a caption or a readable text for other kinds; null when none. */
  content: string | null;
  content_type: WhatsAppContentType;
  /** A document's file name; null for every other kind. */
  media_name: string | null;
  /** RFC 3339 in UTC without fraction; null for a time outside the years 0001–9999. */
  timestamp: string | null;
  is_read: boolean;
}

/** `whatsapp-sync-done`: the history handed over after linking was received and uploaded. */
export interface WhatsAppSyncDonePayload {
  /** Conversations of the history written to the backend (without backend: in the history). */
  conversations: number;
  /** Messages of the history written to the backend (without backend: in the history). */
  messages: number;
  /** People in the history (not groups, not the user). */
  contacts: number;
}

export type WhatsAppErrorCode =
  | 'invalid_command'
  | 'not_connected'
  | 'send_failed'
  | 'backend'
  | 'connection'
  | 'auth'
  | 'internal'
  | 'already_running';

/**
 * `whatsapp-error`: a failure of the bridge. It goes on, except after
 * `already_running` and a failed start (`exited` follows).
 */
export interface WhatsAppErrorPayload {
  code: WhatsAppErrorCode;
  /** An English description. */
  message: string;
  /**
   * The `to` of the `send_whatsapp_message` concerned (null when it was not a
   * string); present only for `invalid_command` about the recipient,
   * `not_connected` and `send_failed`.
   */
  to?: string | null;
}

/** Every event the application emits, with its payload. */
export interface KeelhavenEvents {
  'imessage-new-message': IMessageNewMessagePayload;
  'imessage-message-updated': IMessageMessageUpdatedPayload;
  /** The user's Contacts changed names; the next reads carry them. No payload. */
  'imessage-contacts-changed': null;
  'imessage-sync-progress': IMessageSyncProgressPayload;
  'whatsapp-qr': WhatsAppQrPayload;
  'whatsapp-status': WhatsAppStatusPayload;
  'whatsapp-new-message': WhatsAppNewMessagePayload;
  'whatsapp-sync-done': WhatsAppSyncDonePayload;
  'whatsapp-error': WhatsAppErrorPayload;
}

export type EventName = keyof KeelhavenEvents;

/** What a listener receives. */
export interface KeelhavenEvent<E extends string = string, P = unknown> {
  event: E;
  payload: P;
}

/** Ends a listener; resolves once it is removed. */
export type UnlistenFn = () => Promise<unknown>;

// ---- the API --------------------------------------------------------------

export interface KeelhavenApi {
  /** Runs a command; resolves with its success value, rejects with its error text. */
  invoke<C extends CommandName>(command: C, ...args: InvokeArguments<C>): Promise<CommandResult<C>>;

  /** Calls `handler` for every later event of that name, in the order they were emitted. */
  listen<E extends EventName>(
    event: E,
    handler: (event: KeelhavenEvent<E, KeelhavenEvents[E]>) => void,
  ): Promise<UnlistenFn>;
  /** Events the page emits itself carry any name and any JSON payload. */
  listen(event: string, handler: (event: KeelhavenEvent<string, unknown>) => void): Promise<UnlistenFn>;

  /** Sends an event to every listener of the window, the page's own included. */
  emit<E extends EventName>(event: E, payload: KeelhavenEvents[E]): Promise<null>;
  /** Events of the page's own, named apart from the application's. */
  emit<N extends string>(event: N extends EventName ? never : N, payload?: unknown): Promise<null>;

  readonly app: {
    info(): Promise<AppInfo>;
  };
}

declare global {
  interface Window {
    /**
     * Defined by the Keelhaven window before the page's own scripts run;
     * undefined when the page is open in an ordinary browser.
     */
    readonly keelhaven?: KeelhavenApi;
  }
}
