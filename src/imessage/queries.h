// The statements run against the Messages database. The two readers'
// reference statements are kept byte for byte (line breaks and indentation
// included): their results define the readers' answers, and the faster
// statements below must give the same. The statements that share their
// columns are joined from the same pieces, so that they cannot drift apart.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

namespace keelhaven::imessage::detail {

// The text of the string literals `Parts` one after another, NUL-terminated,
// joined at compile time.
template <const auto&... Parts>
inline constexpr auto joined = [] {
  std::array<char, ((sizeof(Parts) - 1) + ... + 1)> text{};
  std::size_t at = 0;
  ((std::copy_n(Parts, sizeof(Parts) - 1, text.begin() + at), at += sizeof(Parts) - 1), ...);
  return text;
}();

// ---- Pieces ----

inline constexpr char kSelect[] = "SELECT";
inline constexpr char kComma[] = ",";

// The conversation statement's columns: the chat's own, then its newest
// message's text and date and its unread count, each a correlated subquery
// (the "newest" subqueries pick the same row).
inline constexpr char kChatColumns[] = R"sql(SELECT
                c.ROWID,
                c.chat_identifier,
                c.display_name,
                c.style,)sql";

inline constexpr char kLastMessageColumn[] = R"sql(
                (SELECT m.text FROM message m
                 JOIN chat_message_join cmj ON cmj.message_id = m.ROWID
                 WHERE cmj.chat_id = c.ROWID
                 ORDER BY m.date DESC LIMIT 1) as last_message)sql";

inline constexpr char kLastDateColumn[] = R"sql(
                (SELECT m.date FROM message m
                 JOIN chat_message_join cmj ON cmj.message_id = m.ROWID
                 WHERE cmj.chat_id = c.ROWID
                 ORDER BY m.date DESC LIMIT 1) as last_date)sql";

inline constexpr char kUnreadColumn[] = R"sql(
                (SELECT COUNT(*) FROM message m
                 JOIN chat_message_join cmj ON cmj.message_id = m.ROWID
                 WHERE cmj.chat_id = c.ROWID AND m.is_read = 0 AND m.is_from_me = 0) as unread)sql";

inline constexpr char kFromNamedChats[] = R"sql(
             FROM chat c
             WHERE c.chat_identifier IS NOT NULL
             ORDER BY last_date DESC
             LIMIT ?1)sql";

inline constexpr char kFromOneChat[] = R"sql(
             FROM chat c
             WHERE c.ROWID = ?1)sql";

// The message statement's columns, and the body beside them.
inline constexpr char kMessageColumns[] = R"sql(SELECT
                m.ROWID,
                m.text,
                m.is_from_me,
                m.date,
                m.is_read,
                m.cache_has_attachments,
                h.id as sender_id,
                (SELECT a.filename FROM attachment a
                 JOIN message_attachment_join maj ON maj.attachment_id = a.ROWID
                 WHERE maj.message_id = m.ROWID LIMIT 1) as attachment_path,
                (SELECT a.mime_type FROM attachment a
                 JOIN message_attachment_join maj ON maj.attachment_id = a.ROWID
                 WHERE maj.message_id = m.ROWID LIMIT 1) as attachment_mime)sql";

inline constexpr char kMessageBodyColumn[] = R"sql(
                m.attributedBody)sql";

inline constexpr char kFromChatMessagesWhere[] = R"sql(
             FROM message m
             JOIN chat_message_join cmj ON cmj.message_id = m.ROWID
             JOIN chat c ON c.ROWID = cmj.chat_id
             LEFT JOIN handle h ON h.ROWID = m.handle_id
             WHERE c.chat_identifier = ?1)sql";

inline constexpr char kNewestFirstLimit[] = R"sql(
             ORDER BY m.date DESC
             LIMIT ?2)sql";

inline constexpr char kFromMessageByRowid[] = R"sql(
             FROM message m
             LEFT JOIN handle h ON h.ROWID = m.handle_id
             WHERE m.ROWID = ?1)sql";

// ---- The reference statements ----

inline constexpr const char* kConversationsQuery =
    joined<kChatColumns, kLastMessageColumn, kComma, kLastDateColumn, kComma, kUnreadColumn,
           kFromNamedChats>.data();

inline constexpr const char* kMessagesQuery =
    joined<kMessageColumns, kFromChatMessagesWhere, kNewestFirstLimit>.data();

// The column of the message body's archived form (attributedBody) in the
// statements that read messages for the page (message_details.h), after
// the message statement's columns.
inline constexpr int kMessageBodyIndex = 9;

// ---- Index-driven reads ----
//
// Current stores keep chat_message_join.message_date equal to message.date
// and index chat_message_join on (chat_id, message_date, message_id): the
// newest messages of a chat are the last entries of that index. `%s` stands
// for the index found in the store (quoted).

// The chats the conversation statement lists, in the order it scans them.
inline constexpr char kChatsQuery[] =
    "SELECT c.ROWID, c.chat_identifier, c.display_name, c.style FROM chat c "
    "WHERE c.chat_identifier IS NOT NULL";

// Every entry of one chat, newest first.
inline constexpr char kEntriesQuery[] =
    "SELECT cmj.message_id, cmj.message_date FROM chat_message_join cmj INDEXED BY %s "
    "WHERE cmj.chat_id = ?1 ORDER BY cmj.message_date DESC, cmj.message_id DESC";

// Unread received messages per chat in one pass over the message index on
// (is_read, is_from_me, ...), each looked up in chat_message_join by message;
// the last `%s` is the condition that keeps reactions out.
inline constexpr char kUnreadCountsQuery[] =
    "SELECT cmj.chat_id, COUNT(*) FROM message m INDEXED BY %s "
    "CROSS JOIN chat_message_join cmj INDEXED BY %s ON cmj.message_id = m.ROWID "
    "WHERE m.is_read = 0 AND m.is_from_me = 0 AND %s GROUP BY cmj.chat_id";

// The chats a message statement reads.
inline constexpr char kChatsByIdentifierQuery[] =
    "SELECT c.ROWID FROM chat c WHERE c.chat_identifier = ?1";

// ---- New messages ----

inline constexpr char kNewestPositionQuery[] =
    "SELECT m.ROWID, m.guid FROM message m ORDER BY m.ROWID DESC LIMIT 1";

// The highest ROWID the message table ever gave (it is AUTOINCREMENT).
inline constexpr char kHighestRowidQuery[] =
    "SELECT seq FROM sqlite_sequence WHERE name = 'message'";

inline constexpr char kGuidOfRowidQuery[] = "SELECT m.guid FROM message m WHERE m.ROWID = ?1";

inline constexpr char kRowidsAfterQuery[] =
    "SELECT m.ROWID, m.guid FROM message m WHERE m.ROWID > ?1 ORDER BY m.ROWID LIMIT ?2";

// The chats of one message, in ROWID order.
inline constexpr char kChatsOfMessageQuery[] =
    "SELECT c.chat_identifier FROM chat_message_join cmj JOIN chat c ON c.ROWID = cmj.chat_id "
    "WHERE cmj.message_id = ?1 ORDER BY c.ROWID";

}  // namespace keelhaven::imessage::detail
