#include "imessage/fast_reads.h"

#include <algorithm>
#include <map>
#include <utility>

#include "imessage/queries.h"
#include "imessage/reactions.h"

namespace keelhaven::imessage::detail {
namespace {

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    out.push_back(c);
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

// `sql` with each "%s" replaced by the next of `names`.
std::string with_indexes(std::string_view sql, std::initializer_list<std::string_view> names) {
  std::string out;
  auto name = names.begin();
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == '%' && i + 1 < sql.size() && sql[i + 1] == 's' && name != names.end()) {
      out.append(*name++);
      ++i;
    } else {
      out.push_back(sql[i]);
    }
  }
  return out;
}

struct IndexColumns {
  std::string name;
  std::vector<std::string> columns;  // key columns in order; "" for expressions or other collations
};

// The full (not partial) indexes of `table` and their key columns.
std::optional<std::vector<IndexColumns>> indexes_of(sqlite3* db, const char* table) {
  auto list = prepare(db, "SELECT name, partial FROM pragma_index_list(?1)");
  auto info =
      prepare(db, "SELECT name, coll FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno");
  if (!list || !info) return std::nullopt;
  sqlite3_bind_text(list->get(), 1, table, -1, SQLITE_STATIC);
  std::vector<IndexColumns> indexes;
  while (sqlite3_step(list->get()) == SQLITE_ROW) {
    if (sqlite3_column_int64(list->get(), 1) != 0) continue;
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(list->get(), 0));
    if (name == nullptr) continue;
    IndexColumns index{name, {}};
    sqlite3_reset(info->get());
    sqlite3_bind_text(info->get(), 1, name, -1, SQLITE_TRANSIENT);
    while (sqlite3_step(info->get()) == SQLITE_ROW) {
      const auto* column = reinterpret_cast<const char*>(sqlite3_column_text(info->get(), 0));
      const auto* collation = reinterpret_cast<const char*>(sqlite3_column_text(info->get(), 1));
      const bool usable =
          column != nullptr && collation != nullptr && sqlite3_stricmp(collation, "BINARY") == 0;
      index.columns.push_back(usable ? column : "");
    }
    indexes.push_back(std::move(index));
  }
  return indexes;
}

std::optional<std::string> find_index(const std::vector<IndexColumns>& indexes,
                                      const std::vector<const char*>& prefix) {
  for (const IndexColumns& index : indexes) {
    if (index.columns.size() < prefix.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < prefix.size() && matches; ++i) {
      matches = sqlite3_stricmp(index.columns[i].c_str(), prefix[i]) == 0;
    }
    if (matches) return quoted_name(index.name);
  }
  return std::nullopt;
}

// A chat of the conversation list, before its newest message is read.
struct Candidate {
  std::int64_t rowid = 0;
  std::size_t order = 0;  // in the scan
  ConversationValues values;
  // Until resolved, last_date holds the newest entry's date, which no
  // message of the chat is newer than; resolved, its newest message's.
  bool resolved = false;
  SqlValue newest_message;  // chat_message_join.message_id of the newest message
  bool has_entry = false;
  bool tied = false;  // another message has the same date
};

// The shown statement's order: newest first, and the scan order among equal
// dates (a stable sort's).
bool comes_first(const Candidate& a, const Candidate& b) {
  const int order = compare(a.values.last_date, b.values.last_date);
  return order != 0 ? order > 0 : a.order < b.order;
}

}  // namespace

std::optional<StoreIndexes> find_store_indexes(sqlite3* db) {
  const auto joins = indexes_of(db, "chat_message_join");
  const auto messages = indexes_of(db, "message");
  if (!joins || !messages) return std::nullopt;
  auto chat_date = find_index(*joins, {"chat_id", "message_date", "message_id"});
  auto chat_message = find_index(*joins, {"message_id"});
  auto unread = find_index(*messages, {"is_read", "is_from_me"});
  if (!chat_date || !chat_message || !unread) return std::nullopt;
  return StoreIndexes{std::move(*chat_date), std::move(*chat_message), std::move(*unread)};
}

std::optional<std::vector<IMessageConversation>> fast_conversations(
    sqlite3* db, const MessageStatements& statements, std::int64_t limit) {
  const auto indexes = find_store_indexes(db);
  if (!indexes) return std::nullopt;
  auto chats = prepare(db, kChatsQuery);
  auto entries = prepare(db, with_indexes(kEntriesQuery, {indexes->chat_date}));
  auto kind = prepare(db, statements.message_kind());
  auto unread = prepare(
      db, with_indexes(kUnreadCountsQuery,
                       {indexes->unread, indexes->chat_message, statements.message_filter()}));
  auto message = MessageLookup::prepare(db, statements);
  auto tie_breaker = prepare(db, statements.newest_of_chat());
  if (!chats || !entries || !kind || !unread || !message || !tie_breaker) return std::nullopt;

  // Every chat the shown statement lists, in its scan order, with the date
  // of its newest entry.
  std::vector<Candidate> candidates;
  int rc = SQLITE_OK;
  sqlite3_stmt* entry = entries->get();
  while ((rc = sqlite3_step(chats->get())) == SQLITE_ROW) {
    Candidate& chat = candidates.emplace_back();
    chat.order = candidates.size() - 1;
    chat.rowid = sqlite3_column_int64(chats->get(), 0);
    chat.values.identifier = SqlValue::from_column(chats->get(), 1);
    chat.values.display_name = SqlValue::from_column(chats->get(), 2);
    chat.values.style = SqlValue::from_column(chats->get(), 3);
    sqlite3_reset(entry);
    sqlite3_bind_int64(entry, 1, chat.rowid);
    const int step = sqlite3_step(entry);
    if (step == SQLITE_ROW) {
      chat.values.last_date = SqlValue::from_column(entry, 1);
    } else if (step == SQLITE_DONE) {
      chat.resolved = true;  // no message at all
    } else {
      return std::nullopt;
    }
  }
  if (rc != SQLITE_DONE) return std::nullopt;

  // The date of a chat's newest message, reactions stepped over. False when
  // the entries do not match their messages.
  auto resolve = [&](Candidate& chat) {
    chat.resolved = true;
    chat.values.last_date = SqlValue{};
    sqlite3_reset(entry);
    sqlite3_bind_int64(entry, 1, chat.rowid);
    int step = SQLITE_OK;
    while ((step = sqlite3_step(entry)) == SQLITE_ROW) {
      const SqlValue entry_date = SqlValue::from_column(entry, 1);
      // Past the newest date: no other message shares it.
      if (chat.has_entry && compare(entry_date, chat.values.last_date) != 0) return true;
      sqlite3_stmt* row = kind->get();
      sqlite3_reset(row);
      SqlValue::from_column(entry, 0).bind(row, 1);
      // A dangling entry, or one whose date is not its message's: the index
      // order proves nothing.
      if (sqlite3_step(row) != SQLITE_ROW ||
          compare(SqlValue::from_column(row, 0), entry_date) != 0) {
        return false;
      }
      if (is_reaction_type(SqlValue::from_column(row, 1))) continue;
      if (chat.has_entry) {
        chat.tied = true;
        return true;
      }
      chat.has_entry = true;
      chat.newest_message = SqlValue::from_column(entry, 0);
      chat.values.last_date = entry_date;
    }
    return step == SQLITE_DONE;
  };

  // The first `limit` chats in the shown statement's order. Only the chats
  // that may be among them are resolved: a chat is taken when it comes
  // before every other, resolved, since no chat's newest message is newer
  // than its newest entry.
  const std::size_t window = limit < 0 ? candidates.size()
                                       : static_cast<std::size_t>(std::min<std::uint64_t>(
                                             static_cast<std::uint64_t>(limit), candidates.size()));
  auto later = [&](std::size_t a, std::size_t b) {
    return comes_first(candidates[b], candidates[a]);
  };
  std::vector<std::size_t> heap(candidates.size());
  for (std::size_t i = 0; i < heap.size(); ++i) heap[i] = i;
  std::make_heap(heap.begin(), heap.end(), later);
  std::vector<std::size_t> taken;
  while (taken.size() < window && !heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Candidate& chat = candidates[heap.back()];
    if (chat.resolved) {
      taken.push_back(heap.back());
      heap.pop_back();
      continue;
    }
    if (!resolve(chat)) return std::nullopt;
    std::push_heap(heap.begin(), heap.end(), later);
  }

  std::vector<IMessageConversation> conversations;
  if (window == 0) return conversations;
  std::map<std::int64_t, std::int64_t> unread_counts;
  while ((rc = sqlite3_step(unread->get())) == SQLITE_ROW) {
    unread_counts[sqlite3_column_int64(unread->get(), 0)] = sqlite3_column_int64(unread->get(), 1);
  }
  if (rc != SQLITE_DONE) return std::nullopt;

  ParticipantReader participants(db);
  for (const std::size_t index : taken) {
    Candidate& chat = candidates[index];
    const auto count = unread_counts.find(chat.rowid);
    chat.values.unread.value = count == unread_counts.end() ? 0 : count->second;
    std::optional<std::string> last_message;
    if (chat.has_entry) {
      SqlValue newest = chat.newest_message;
      if (chat.tied) {
        // Which of the messages of that date is the newest is the shown
        // statement's subqueries' to say.
        sqlite3_stmt* stmt = tie_breaker->get();
        sqlite3_reset(stmt);
        sqlite3_bind_int64(stmt, 1, chat.rowid);
        if (sqlite3_step(stmt) != SQLITE_ROW) return std::nullopt;
        newest = SqlValue::from_column(stmt, 0);
      }
      auto found = message->find(newest);
      if (!found || *found == nullptr) return std::nullopt;
      // The message's date must be the entry's, else the index order proves
      // nothing.
      if (compare(SqlValue::from_column(*found, 3), chat.values.last_date) != 0) {
        return std::nullopt;
      }
      last_message = take_newest(*found, chat.values);
    }
    auto conversation = conversation_from_values(chat.values);
    if (!conversation) continue;
    if (chat.has_entry) conversation->last_message = std::move(last_message);
    conversation->participants = participants.read(chat.rowid);
    conversations.push_back(std::move(*conversation));
  }
  return conversations;
}

std::optional<std::vector<ShownMessage>> fast_messages(sqlite3* db,
                                                       const MessageStatements& statements,
                                                       const std::string& chat_id,
                                                       std::int64_t limit) {
  const auto indexes = find_store_indexes(db);
  if (!indexes) return std::nullopt;
  auto chats = prepare(db, kChatsByIdentifierQuery);
  auto entries = prepare(db, with_indexes(kEntriesQuery, {indexes->chat_date}));
  auto message = prepare(db, statements.message_by_rowid());
  if (!chats || !entries || !message) return std::nullopt;

  sqlite3_bind_text64(chats->get(), 1, chat_id.data(), chat_id.size(), SQLITE_STATIC, SQLITE_UTF8);
  std::vector<std::int64_t> chat_rows;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(chats->get())) == SQLITE_ROW) {
    chat_rows.push_back(sqlite3_column_int64(chats->get(), 0));
  }
  if (rc != SQLITE_DONE || chat_rows.size() > 1) return std::nullopt;

  std::vector<ShownMessage> messages;
  if (chat_rows.empty() || limit == 0) return messages;
  sqlite3_bind_int64(entries->get(), 1, chat_rows[0]);
  std::int64_t taken = 0;
  std::optional<SqlValue> previous;
  while ((rc = sqlite3_step(entries->get())) == SQLITE_ROW) {
    const SqlValue entry_date = SqlValue::from_column(entries->get(), 1);
    sqlite3_stmt* row = message->get();
    sqlite3_reset(row);
    SqlValue::from_column(entries->get(), 0).bind(row, 1);
    const int step = sqlite3_step(row);
    if (step == SQLITE_DONE) continue;  // the shown statement's join skips it too
    if (step != SQLITE_ROW) return std::nullopt;
    if (compare(SqlValue::from_column(row, 3), entry_date) != 0) return std::nullopt;
    if (is_reaction_row(row)) continue;  // not a message, and not counted
    // Messages of equal dates come in the shown statement's scan order,
    // which is its own to decide.
    if (previous && compare(*previous, entry_date) == 0) return std::nullopt;
    if (limit >= 0 && taken == limit) break;
    ++taken;
    previous = entry_date;
    if (auto decoded = shown_message_from_row(row, chat_id)) {
      messages.push_back(std::move(*decoded));
    }
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::nullopt;
  return messages;
}

}  // namespace keelhaven::imessage::detail
