#include "imessage/fast_reads.h"

#include <algorithm>
#include <map>
#include <utility>

#include "imessage/queries.h"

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
  ConversationValues values;
  SqlValue newest_message;  // chat_message_join.message_id of the newest entry
  bool has_entry = false;
  bool tied = false;  // the next entry has the same date
};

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

Result<std::optional<std::vector<IMessageConversation>>> fast_conversations(sqlite3* db,
                                                                            std::int64_t limit) {
  using Answer = std::optional<std::vector<IMessageConversation>>;
  const auto indexes = TRY(find_store_indexes(db));
  if (!indexes) return Answer();
  auto chats = TRY(prepare_if_fits(db, kChatsQuery));
  auto newest = TRY(prepare_if_fits(db, with_indexes(kNewestEntriesQuery, {indexes->chat_date})));
  auto unread = TRY(prepare_if_fits(
      db, with_indexes(kUnreadCountsQuery, {indexes->unread, indexes->chat_message})));
  auto message = TRY(prepare_if_fits(db, kNewestMessageQuery));
  auto tie_breaker = TRY(prepare_if_fits(db, kNewestOfChatQuery));
  if (!chats || !newest || !unread || !message || !tie_breaker) return Answer();

  // Every chat the reference statement lists, in its scan order, with the
  // date of its newest entry.
  std::vector<Candidate> candidates;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(chats->get())) == SQLITE_ROW) {
    Candidate& chat = candidates.emplace_back();
    chat.rowid = sqlite3_column_int64(chats->get(), 0);
    chat.values.identifier = SqlValue::from_column(chats->get(), 1);
    chat.values.display_name = SqlValue::from_column(chats->get(), 2);
    chat.values.style = SqlValue::from_column(chats->get(), 3);
    sqlite3_stmt* entries = newest->get();
    sqlite3_reset(entries);
    sqlite3_bind_int64(entries, 1, chat.rowid);
    int step = sqlite3_step(entries);
    if (step == SQLITE_ROW) {
      chat.has_entry = true;
      chat.newest_message = SqlValue::from_column(entries, 0);
      chat.values.last_date = SqlValue::from_column(entries, 1);
      step = sqlite3_step(entries);
      if (step == SQLITE_ROW) {
        chat.tied = compare(SqlValue::from_column(entries, 1), chat.values.last_date) == 0;
        step = SQLITE_DONE;
      }
    }
    if (step != SQLITE_DONE) return fail(query_error(db));
  }
  if (rc != SQLITE_DONE) return fail(query_error(db));

  // Newest first; chats of equal dates (and all the undated ones) keep the
  // scan order, as the reference statement's sort keeps them.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     return compare(a.values.last_date, b.values.last_date) > 0;
                   });
  std::vector<IMessageConversation> conversations;
  if (limit == 0 || candidates.empty()) return Answer(std::move(conversations));
  std::map<std::int64_t, std::int64_t> unread_counts;
  while ((rc = sqlite3_step(unread->get())) == SQLITE_ROW) {
    unread_counts[sqlite3_column_int64(unread->get(), 0)] = sqlite3_column_int64(unread->get(), 1);
  }
  if (rc != SQLITE_DONE) return fail(query_error(db));

  // The chats in list order, as the reference statement's rows come: each
  // chat that joins the list gets its newest message and unread count.
  ConversationList list(db, limit);
  for (Candidate& chat : candidates) {
    if (!list.wants(chat.values.identifier)) continue;
    const auto count = unread_counts.find(chat.rowid);
    chat.values.unread.value = count == unread_counts.end() ? 0 : count->second;
    if (chat.has_entry) {
      sqlite3_stmt* stmt = chat.tied ? tie_breaker->get() : message->get();
      sqlite3_reset(stmt);
      if (chat.tied) {
        sqlite3_bind_int64(stmt, 1, chat.rowid);
      } else {
        chat.newest_message.bind(stmt, 1);
      }
      // Both statements give the text, the date and the body.
      const int step = sqlite3_step(stmt);
      if (step == SQLITE_DONE) return Answer();  // a dangling entry
      if (step != SQLITE_ROW) return fail(query_error(db));
      const SqlValue message_date = SqlValue::from_column(stmt, 1);
      // The entry's date must be the message's own, else the index order
      // proves nothing.
      if (compare(message_date, chat.values.last_date) != 0) return Answer();
      chat.values.last_date = message_date;
      chat.values.last_text = SqlValue::from_column(stmt, 0);
      chat.values.last_body = SqlValue::from_column(stmt, 2);
      sqlite3_reset(stmt);
    }
    TRY(list.add(chat.rowid, chat.values));
  }
  return Answer(std::move(list).take());
}

Result<std::optional<std::vector<IMessageMessage>>> fast_messages(sqlite3* db,
                                                                  const std::string& chat_id,
                                                                  std::int64_t limit) {
  using Answer = std::optional<std::vector<IMessageMessage>>;
  const auto indexes = TRY(find_store_indexes(db));
  if (!indexes) return Answer();
  auto chats = TRY(prepare_if_fits(db, kChatsByIdentifierQuery));
  auto entries = TRY(prepare_if_fits(db, with_indexes(kEntriesQuery, {indexes->chat_date})));
  auto message = TRY(prepare_if_fits(db, kMessageByRowidQuery));
  if (!chats || !entries || !message) return Answer();

  sqlite3_bind_text64(chats->get(), 1, chat_id.data(), chat_id.size(), SQLITE_STATIC, SQLITE_UTF8);
  std::vector<std::int64_t> chat_rows;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(chats->get())) == SQLITE_ROW) {
    chat_rows.push_back(sqlite3_column_int64(chats->get(), 0));
  }
  if (rc != SQLITE_DONE) return fail(query_error(db));
  if (chat_rows.size() > 1) return Answer();

  std::vector<IMessageMessage> messages;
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
    if (step == SQLITE_DONE) continue;  // the reference's join skips it too
    if (step != SQLITE_ROW) return fail(query_error(db));
    if (compare(SqlValue::from_column(row, 3), entry_date) != 0) return Answer();
    // Messages of equal dates come in the reference's scan order, which is
    // its own to decide.
    if (previous && compare(*previous, entry_date) == 0) return Answer();
    if (limit >= 0 && taken == limit) break;
    ++taken;
    previous = entry_date;
    if (auto decoded = message_from_row(row, chat_id, kMessageBodyIndex)) {
      messages.push_back(std::move(*decoded));
    }
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(query_error(db));
  return Answer(std::move(messages));
}

}  // namespace keelhaven::imessage::detail
