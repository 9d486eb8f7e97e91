// Internal to the imessage module: the conversation and message reads driven
// by the indexes of a current store, giving the exact answers of the shown
// statements (the reference statements without reaction rows, see
// message_details.h) at a fraction of their cost.
//
// Why the answers are the same: both statements sort with SQLite's
// temporary B-tree, which keeps rows of equal keys in the order they were
// scanned, and take the first LIMIT rows. Here the rows are read straight
// from chat_message_join's (chat_id, message_date, message_id) index, which
// gives them in date order as long as message_date equals message.date; each
// row used is checked for that. Chats are scanned by the same statement
// shape as the reference's and sorted stably, so chats of equal dates keep
// the reference's order. Where several messages share the date that decides
// (which one is a chat's newest, or the order of a message page), the
// shown statements' own subqueries or statement decide instead. Reaction
// rows are stepped over wherever they come. Anything missing or
// inconsistent gives nothing, and the caller runs the shown statement; a
// statement that fails on the store (locked, unreadable, damaged) fails the
// read with query_error's text, as the reference statement would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imessage/imessage.h"
#include "imessage/message_details.h"
#include "imessage/store.h"

namespace keelhaven::imessage::detail {

// Quoted names of the indexes the fast reads need, when the store has them.
struct StoreIndexes {
  std::string chat_date;     // chat_message_join (chat_id, message_date, message_id, ...)
  std::string chat_message;  // chat_message_join (message_id, ...)
  std::string unread;        // message (is_read, is_from_me, ...)
};
Result<std::optional<StoreIndexes>> find_store_indexes(sqlite3* db);

// Which way a read goes: the fastest the store allows, or the reference
// statements alone (for comparisons in tests and benchmarks).
enum class ReadPath { fastest, reference };

// The public readers with the path chosen; `used` (when given) tells which
// path gave the answer.
Result<std::vector<IMessageConversation>> read_conversations(std::uint64_t limit, ReadPath path,
                                                             ReadPath* used = nullptr);
Result<std::vector<IMessageMessage>> read_messages(const std::string& chat_id, std::uint64_t limit,
                                                   ReadPath path, ReadPath* used = nullptr);

// `limit` counts conversations as ConversationList gathers them: negative
// means none. Names are not filled in. Reaction rows are left out as the
// shown statements leave them out.
Result<std::optional<std::vector<IMessageConversation>>> fast_conversations(
    sqlite3* db, const MessageStatements& statements, std::int64_t limit);
// Nothing as well when several chats share the identifier. The page's
// details (attachments, reactions) are left to add_page_details.
Result<std::optional<std::vector<ShownMessage>>> fast_messages(sqlite3* db,
                                                               const MessageStatements& statements,
                                                               const std::string& chat_id,
                                                               std::int64_t limit);

}  // namespace keelhaven::imessage::detail
