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

// A statement the index reads need, or nothing when the store has no use
// for it (the caller then gives way to the reference statement). Fails for
// a failure of the store.
Result<std::optional<StmtHandle>> prepare_if_fits(sqlite3* db, std::string_view sql) {
  auto stmt = prepare(db, sql);
  if (stmt) return std::optional<StmtHandle>(std::move(*stmt));
  if (is_store_failure(db)) return fail(query_error(db));
  return std::optional<StmtHandle>();
}

struct IndexColumns {
  std::string name;
  std::vector<std::string> columns;  // key columns in order; "" for expressions or other collations
};

// The full (not partial) indexes of `table` and their key columns.
Result<std::optional<std::vector<IndexColumns>>> indexes_of(sqlite3* db, const char* table) {
  auto list = TRY(prepare_if_fits(db, "SELECT name, partial FROM pragma_index_list(?1)"));
  auto info = TRY(prepare_if_fits(
      db, "SELECT name, coll FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno"));
  if (!list || !info) return std::optional<std::vector<IndexColumns>>();
  sqlite3_bind_text(list->get(), 1, table, -1, SQLITE_STATIC);
  std::vector<IndexColumns> indexes;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(list->get())) == SQLITE_ROW) {
    if (sqlite3_column_int64(list->get(), 1) != 0) continue;
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(list->get(), 0));
    if (name == nullptr) continue;
    IndexColumns index{name, {}};
    sqlite3_reset(info->get());
    sqlite3_bind_text(info->get(), 1, name, -1, SQLITE_TRANSIENT);
    int column_rc = SQLITE_OK;
    while ((column_rc = sqlite3_step(info->get())) == SQLITE_ROW) {
      const auto* column = reinterpret_cast<const char*>(sqlite3_column_text(info->get(), 0));
      const auto* collation = reinterpret_cast<const char*>(sqlite3_column_text(info->get(), 1));
      const bool usable =
          column != nullptr && collation != nullptr && sqlite3_stricmp(collation, "BINARY") == 0;
      index.columns.push_back(usable ? column : "");
    }
    if (column_rc != SQLITE_DONE) return fail(query_error(db));
    indexes.push_back(std::move(index));
  }
  if (rc != SQLITE_DONE) return fail(query_error(db));
  return std::optional(std::move(indexes));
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

Result<std::optional<StoreIndexes>> find_store_indexes(sqlite3* db) {
  const auto joins = TRY(indexes_of(db, "chat_message_join"));
  const auto messages = TRY(indexes_of(db, "message"));
  if (!joins || !messages) return std::optional<StoreIndexes>();
  auto chat_date = find_index(*joins, {"chat_id", "message_date", "message_id"});
  auto chat_message = find_index(*joins, {"message_id"});
  auto unread = find_index(*messages, {"is_read", "is_from_me"});
  if (!chat_date || !chat_message || !unread) return std::optional<StoreIndexes>();
  return std::optional(
      StoreIndexes{std::move(*chat_date), std::move(*chat_message), std::move(*unread)});
}

Result<std::optional<std::vector<IMessageConversation>>> fast_conversations(
    sqlite3* db, const MessageStatements& statements, std::int64_t limit) {
  using Answer = std::optional<std::vector<IMessageConversation>>;
  const auto indexes = TRY(find_store_indexes(db));
  if (!indexes) return Answer();
  auto chats = TRY(prepare_if_fits(db, kChatsQuery));
  auto entries = TRY(prepare_if_fits(db, with_indexes(kEntriesQuery, {indexes->chat_date})));
  auto kind = TRY(prepare_if_fits(db, statements.message_kind()));
  auto unread = TRY(prepare_if_fits(
      db, with_indexes(kUnreadCountsQuery,
                       {indexes->unread, indexes->chat_message, statements.message_filter()})));
  auto message = TRY(prepare_if_fits(db, statements.message_by_rowid()));
  auto tie_breaker = TRY(prepare_if_fits(db, statements.newest_of_chat()));
  if (!chats || !entries || !kind || !unread || !message || !tie_breaker) return Answer();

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
      return fail(query_error(db));
    }
    sqlite3_reset(entry);
  }
  if (rc != SQLITE_DONE) return fail(query_error(db));

  // The date of a chat's newest message, reactions stepped over. Nothing
  // when the entries do not match their messages (the index order then
  // proves nothing).
  auto resolve = [&](Candidate& chat) -> Result<bool> {
    chat.resolved = true;
    chat.values.last_date = SqlValue{};
    sqlite3_reset(entry);
    sqlite3_bind_int64(entry, 1, chat.rowid);
    int step = SQLITE_OK;
    while ((step = sqlite3_step(entry)) == SQLITE_ROW) {
      const SqlValue entry_date = SqlValue::from_column(entry, 1);
      // Past the newest date: no other message shares it.
      if (chat.has_entry && compare(entry_date, chat.values.last_date) != 0) break;
      sqlite3_stmt* row = kind->get();
      sqlite3_reset(row);
      SqlValue::from_column(entry, 0).bind(row, 1);
      const int found = sqlite3_step(row);
      if (found != SQLITE_ROW && found != SQLITE_DONE) return fail(query_error(db));
      // A dangling entry, or one whose date is not its message's.
      if (found == SQLITE_DONE || compare(SqlValue::from_column(row, 0), entry_date) != 0) {
        return false;
      }
      if (is_reaction_type(SqlValue::from_column(row, 1))) continue;
      if (chat.has_entry) {
        chat.tied = true;
        break;
      }
      chat.has_entry = true;
      chat.newest_message = SqlValue::from_column(entry, 0);
      chat.values.last_date = entry_date;
    }
    if (step != SQLITE_ROW && step != SQLITE_DONE) return fail(query_error(db));
    sqlite3_reset(entry);
    return true;
  };

  std::vector<IMessageConversation> conversations;
  if (limit == 0 || candidates.empty()) return Answer(std::move(conversations));
  std::map<std::int64_t, std::int64_t> unread_counts;
  while ((rc = sqlite3_step(unread->get())) == SQLITE_ROW) {
    unread_counts[sqlite3_column_int64(unread->get(), 0)] = sqlite3_column_int64(unread->get(), 1);
  }
  if (rc != SQLITE_DONE) return fail(query_error(db));

  // The chats in the shown statement's order, as its rows come: each chat
  // that joins the list gets its newest message and unread count. Chats
  // come off a heap by the newest entry's date, which no message of theirs
  // is newer than, and are resolved (and put back) before they are taken;
  // a chat the list can no longer want is dropped unresolved, so that a
  // short list reads the messages of few chats.
  auto later = [&](std::size_t a, std::size_t b) {
    return comes_first(candidates[b], candidates[a]);
  };
  std::vector<std::size_t> heap(candidates.size());
  for (std::size_t i = 0; i < heap.size(); ++i) heap[i] = i;
  std::make_heap(heap.begin(), heap.end(), later);
  ConversationList list(db, limit);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Candidate& chat = candidates[heap.back()];
    // Once it does not, the list never wants this identifier again.
    if (!list.wants(chat.values.identifier)) {
      heap.pop_back();
      continue;
    }
    if (!chat.resolved) {
      if (!TRY(resolve(chat))) return Answer();
      std::push_heap(heap.begin(), heap.end(), later);
      continue;
    }
    heap.pop_back();
    const auto count = unread_counts.find(chat.rowid);
    chat.values.unread.value = count == unread_counts.end() ? 0 : count->second;
    if (chat.has_entry) {
      SqlValue newest = chat.newest_message;
      if (chat.tied) {
        // Which of the messages of that date is the newest is the shown
        // statement's subqueries' to say.
        sqlite3_stmt* stmt = tie_breaker->get();
        sqlite3_reset(stmt);
        sqlite3_bind_int64(stmt, 1, chat.rowid);
        const int step = sqlite3_step(stmt);
        if (step != SQLITE_ROW) return fail(query_error(db));
        newest = SqlValue::from_column(stmt, 0);
        sqlite3_reset(stmt);
      }
      sqlite3_stmt* row = message->get();
      sqlite3_reset(row);
      newest.bind(row, 1);
      const int step = sqlite3_step(row);
      if (step == SQLITE_DONE) return Answer();  // a dangling entry
      if (step != SQLITE_ROW) return fail(query_error(db));
      // The message's date must be the entry's, else the index order proves
      // nothing.
      if (compare(SqlValue::from_column(row, 3), chat.values.last_date) != 0) return Answer();
      take_newest(row, chat.values);
      sqlite3_reset(row);
    }
    TRY(list.add(chat.rowid, chat.values));
  }
  return Answer(std::move(list).take());
}

Result<std::optional<std::vector<ShownMessage>>> fast_messages(sqlite3* db,
                                                               const MessageStatements& statements,
                                                               const std::string& chat_id,
                                                               std::int64_t limit) {
  using Answer = std::optional<std::vector<ShownMessage>>;
  const auto indexes = TRY(find_store_indexes(db));
  if (!indexes) return Answer();
  auto chats = TRY(prepare_if_fits(db, kChatsByIdentifierQuery));
  auto entries = TRY(prepare_if_fits(db, with_indexes(kEntriesQuery, {indexes->chat_date})));
  auto message = TRY(prepare_if_fits(db, statements.message_by_rowid()));
  if (!chats || !entries || !message) return Answer();

  sqlite3_bind_text64(chats->get(), 1, chat_id.data(), chat_id.size(), SQLITE_STATIC, SQLITE_UTF8);
  std::vector<std::int64_t> chat_rows;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(chats->get())) == SQLITE_ROW) {
    chat_rows.push_back(sqlite3_column_int64(chats->get(), 0));
  }
  if (rc != SQLITE_DONE) return fail(query_error(db));
  if (chat_rows.size() > 1) return Answer();

  std::vector<ShownMessage> messages;
  if (chat_rows.empty() || limit == 0) return Answer(std::move(messages));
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
    if (step != SQLITE_ROW) return fail(query_error(db));
    if (compare(SqlValue::from_column(row, 3), entry_date) != 0) return Answer();
    if (is_reaction_row(row)) continue;  // not a message, and not counted
    // Messages of equal dates come in the shown statement's scan order,
    // which is its own to decide.
    if (previous && compare(*previous, entry_date) == 0) return Answer();
    if (limit >= 0 && taken == limit) break;
    ++taken;
    previous = entry_date;
    if (auto decoded = shown_message_from_row(row, chat_id)) {
      messages.push_back(std::move(*decoded));
    }
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(query_error(db));
  return Answer(std::move(messages));
}

}  // namespace keelhaven::imessage::detail
