-- Tables of the Keelhaven cloud sync, for a Supabase project (PostgreSQL 15+).
--
-- Every upload of the desktop application is an insert-or-merge on the
-- table's primary key ("Prefer: resolution=merge-duplicates" without an
-- on_conflict parameter merges on the primary key), so running the same sync
-- twice leaves exactly the same rows.
--
-- Rows belong to the signed-in user: row-level security lets a session see
-- and write only the rows whose user_id is its own auth.uid().
--
-- The file can be applied again: it creates what is missing, replaces the
-- policies, and brings an earlier message key up to date (see the block after
-- the message table; backend/README.md, "Upgrading an existing deployment").

-- Conversations: one row per user, platform and contact (the chat identifier).
-- The application never sends `id`: the backend assigns it once, and a merge
-- keeps it, so message rows can refer to it.
create table if not exists public.local_conversations (
  user_id uuid not null,
  platform text not null,
  contact_id text not null,
  id uuid not null default gen_random_uuid() unique,
  contact_name text,
  contact_phone text,
  group_name text,
  group_participants text[] not null default '{}',
  is_group boolean not null default false,
  last_message text,
  last_message_at timestamptz,
  unread_count integer not null default 0,
  updated_at timestamptz not null default now(),
  created_at timestamptz not null default now(),
  primary key (user_id, platform, contact_id)
);

-- Messages: a message row carries no identifier of its own, so its key is
-- built from what it carries. `body_key` folds the sender, the text and the
-- attachment's file name into one fixed-size value; null and the empty text
-- stay distinct, and long texts do not end up in the index. With the
-- attachment in the key, two photos sent in the same second without text are
-- two rows. The read state (`status`), the content type and the sender's
-- display name are not part of the key: a later upload of the same message
-- updates them.
create table if not exists public.local_messages (
  user_id uuid not null,
  platform text not null,
  conversation_id uuid not null references public.local_conversations (id) on delete cascade,
  "timestamp" timestamptz not null,
  is_from_me boolean not null,
  sender_id text,
  content text,
  media_url text,
  body_key text not null generated always as (
    md5(
      coalesce('s' || length(sender_id)::text || ':' || sender_id, 'n') || '|' ||
      coalesce('c' || length(content)::text || ':' || content, 'n') || '|' ||
      coalesce('m' || length(media_url)::text || ':' || media_url, 'n')
    )
  ) stored,
  content_type text not null default 'text',
  sender_name text,
  status text,
  created_at timestamptz not null default now(),
  primary key (user_id, platform, conversation_id, "timestamp", is_from_me, body_key)
);

-- Tables made before the attachment joined the message key: rebuild the key
-- in place. Stored rows are kept; a key with one more part only tells rows
-- apart that were one before, so no stored row collides.
do $$
begin
  if exists (
    select from information_schema.columns
    where table_schema = 'public' and table_name = 'local_messages'
      and column_name = 'body_key' and generation_expression not like '%media_url%'
  ) then
    alter table public.local_messages drop column body_key;  -- drops the primary key with it
    alter table public.local_messages add column body_key text not null generated always as (
      md5(
        coalesce('s' || length(sender_id)::text || ':' || sender_id, 'n') || '|' ||
        coalesce('c' || length(content)::text || ':' || content, 'n') || '|' ||
        coalesce('m' || length(media_url)::text || ':' || media_url, 'n')
      )
    ) stored;
    alter table public.local_messages
      add primary key (user_id, platform, conversation_id, "timestamp", is_from_me, body_key);
  end if;
end
$$;

create index if not exists local_messages_conversation_idx
  on public.local_messages (conversation_id, "timestamp" desc);

-- Status: one record per user and platform, stated afresh by every upload.
create table if not exists public.local_sync_status (
  user_id uuid not null,
  platform text not null,
  is_online boolean not null default false,
  last_sync_at timestamptz,
  total_conversations bigint not null default 0 check (total_conversations >= 0),
  total_unread bigint not null default 0 check (total_unread >= 0),
  updated_at timestamptz not null default now(),
  primary key (user_id, platform)
);

-- Access: signed-in users only, each to their own rows. The anonymous role
-- gets nothing; the service role bypasses row-level security by design and
-- is for the operator, never for the application.
alter table public.local_conversations enable row level security;
alter table public.local_messages enable row level security;
alter table public.local_sync_status enable row level security;

revoke all on public.local_conversations, public.local_messages, public.local_sync_status
  from anon;
grant select, insert, update, delete
  on public.local_conversations, public.local_messages, public.local_sync_status
  to authenticated;

drop policy if exists "own conversations" on public.local_conversations;
create policy "own conversations" on public.local_conversations
  for all to authenticated
  using (user_id = (select auth.uid()))
  with check (user_id = (select auth.uid()));

-- A message may only point at a conversation of the same user: the foreign
-- key alone would accept another user's conversation id.
drop policy if exists "own messages" on public.local_messages;
create policy "own messages" on public.local_messages
  for all to authenticated
  using (user_id = (select auth.uid()))
  with check (
    user_id = (select auth.uid())
    and exists (
      select 1 from public.local_conversations c
      where c.id = conversation_id and c.user_id = (select auth.uid())
    )
  );

drop policy if exists "own sync status" on public.local_sync_status;
create policy "own sync status" on public.local_sync_status
  for all to authenticated
  using (user_id = (select auth.uid()))
  with check (user_id = (select auth.uid()));
