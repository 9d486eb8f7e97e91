// Internal to the imessage module: messages as Messages shows them. The
// reference columns give a message's record; this unit adds what the rest of
// the row says (edits, unsends, replies, delivery, group events, app
// messages, links, effects) and what other rows say about it (its
// attachments, the reactions standing on it), and keeps reaction rows out.
//
// Every statement that reads message rows for the page uses one layout: the
// message statement's columns (0-8), the body (9), then the columns below
// (kFactColumns), NULL where the store lacks a column.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "imessage/imessage.h"
#include "imessage/store.h"
#include "imessage/store_schema.h"

namespace keelhaven::imessage::detail {

// The row's columns after the body.
inline constexpr int kGuidColumn = 10;
inline constexpr int kAssociatedTypeColumn = 11;

// What a message row says beyond the reference columns. Decoded leniently:
// a value of an unexpected storage class counts as absent (0, false, null).
struct MessageFacts {
  std::int64_t rowid = 0;
  double date = 0;
  std::optional<std::string> text;
  SqlValue body;
  bool is_from_me = false;
  std::optional<std::string> handle;  // handle.id of message.handle_id
  bool has_attachment = false;
  std::string guid;
  SqlValue associated_type;
  std::optional<std::string> associated_guid;
  std::optional<std::string> emoji;
  std::int64_t date_edited = 0;
  std::int64_t date_retracted = 0;
  std::string summary_info;
  std::optional<std::int64_t> reply_rowid;  // the message thread_originator_guid names
  std::optional<std::string> reply_guid;    // thread_originator_guid, when that message is there
  std::int64_t part_count = 0;
  bool is_sent = false;
  bool is_delivered = false;
  std::int64_t date_delivered = 0;
  std::int64_t date_read = 0;
  std::int64_t error = 0;
  std::int64_t item_type = 0;
  std::int64_t group_action_type = 0;
  std::optional<std::string> other_handle;  // handle.id of message.other_handle
  std::optional<std::string> group_title;
  std::optional<std::string> balloon;
  std::string payload;  // only for balloon messages
  std::optional<std::string> effect;
  bool is_audio = false;
};

// A message of a page with the facts its details come from.
struct ShownMessage {
  IMessageMessage message;
  MessageFacts facts;
};

// The statements of one store (they name NULL for its missing columns).
class MessageStatements {
 public:
  static Result<MessageStatements> read(sqlite3* db);
  // The statements of the store `db` reads, its columns read once per
  // connection: kept (per thread) while the connection, its file and the
  // file's schema stay the same.
  static Result<std::shared_ptr<const MessageStatements>> of(sqlite3* db);

  const StoreSchema& schema() const { return schema_; }
  // True for the rows of alias m that are messages, not reactions.
  const std::string& message_filter() const { return filter_; }
  // One message by ROWID (?1), in the layout above.
  const std::string& message_by_rowid() const { return by_rowid_; }
  // The messages of a chat: the message statement without reactions, in
  // the layout above (?1 the chat identifier, ?2 the limit).
  const std::string& chat_page() const { return chat_page_; }
  // Every message of a chat at or below a ROWID, newest first, from a
  // position on, in the layout above: ?1 the chat identifier, ?2 the limit,
  // ?3 the highest ROWID, ?4 and ?5 the date and ROWID of the last message
  // of the previous page (NULL for the first page). Ties of date go by
  // ROWID, so that pages never overlap or leave a message out.
  const std::string& history_page() const { return history_page_; }
  // The number of message rows of named chats at or below ROWID ?1, each
  // once per chat identifier (what the history pages give in all).
  const std::string& history_count() const { return history_count_; }
  // The conversation statement without reactions: c.ROWID,
  // chat_identifier, display_name, style, then the newest message's ROWID
  // and date and the unread count, from subqueries of one shape (?1 the limit).
  const std::string& conversations() const { return conversations_; }
  // The same subqueries for the chat with ROWID ?1: ROWID and date.
  const std::string& newest_of_chat() const { return newest_of_chat_; }
  // The date and associated_message_type of the message with ROWID ?1.
  const std::string& message_kind() const { return message_kind_; }
  // Attachments of the message with ROWID ?1, in ROWID order.
  const std::string& attachments() const { return attachments_; }
  // Reaction rows whose associated_message_guid is one of kReactionKeys
  // parameters (unused ones bound to NULL).
  const std::string& reactions() const { return reactions_; }
  static constexpr int kReactionKeys = 64;

 private:
  StoreSchema schema_;
  std::string filter_;
  std::string by_rowid_;
  std::string chat_page_;
  std::string history_page_;
  std::string history_count_;
  std::string conversations_;
  std::string newest_of_chat_;
  std::string message_kind_;
  std::string attachments_;
  std::string reactions_;
};

// The facts of the current row of a statement of the layout above.
MessageFacts facts_from_row(sqlite3_stmt* stmt);

// True when the current row (of that layout) is a reaction, not a message.
bool is_reaction_row(sqlite3_stmt* stmt);

// The message of the current row of that layout, with the details its own
// row gives (the page's details come with add_page_details). Nothing when
// the reference columns cannot be decoded.
std::optional<ShownMessage> shown_message_from_row(sqlite3_stmt* stmt, const std::string& chat_id);

// What the page shows as the text of the message the facts describe (a
// conversation's last_message).
std::optional<std::string> shown_content(const MessageFacts& facts);

// Adds each message's attachments and standing reactions, each read by an
// indexed lookup for just these messages.
Result<void> add_page_details(sqlite3* db, const MessageStatements& statements,
                              std::vector<ShownMessage>& page);

// Messages looked up by ROWID with message_by_rowid, on one statement.
class MessageLookup {
 public:
  static Result<MessageLookup> prepare(sqlite3* db, const MessageStatements& statements);
  // The row of the message `rowid` (readable until the next call), or null
  // when there is none. Fails with "Query error: " and SQLite's message.
  Result<sqlite3_stmt*> find(const SqlValue& rowid);

 private:
  sqlite3* db_ = nullptr;
  StmtHandle stmt_;
};

// A conversation's newest message from its row (of the layout above): its
// text and body, and the text the page shows of it, go into `values`.
void take_newest(sqlite3_stmt* row, ConversationValues& values);

// The records of `page`, in order.
std::vector<IMessageMessage> records_of(std::vector<ShownMessage> page);

// Appends the members after attachment_mime to a message's JSON object.
void add_details_json(Json& json, const IMessageMessage& message);

}  // namespace keelhaven::imessage::detail
