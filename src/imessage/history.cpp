/*
 * Reads one page of a conversation, or counts messages, up to a ROWID ceiling. Each row first
 * gives the page's position and is then decoded; details and sender names are added once all rows
 * are in. To go on, a caller passes a page's `last` as the next `after` with the same ceiling.
 */
#include "imessage/history.h"

#include "contacts/contacts.h"
#include "imessage/message_details.h"
#include "imessage/names.h"
#include "imessage/store.h"

namespace keelhaven::imessage {

using namespace detail;

namespace {

Result<StmtHandle> prepare_read(sqlite3* db, const std::string& sql) {
  auto stmt = prepare(db, sql);
  if (!stmt) return fail(prepare_error(db));
  return std::move(*stmt);
}

Result<HistoryPage> read_page_on(sqlite3* db, const std::string& chat_id, std::int64_t ceiling,
                                 const std::optional<HistoryPosition>& after, std::size_t limit) {
  // Declared first, so it is destroyed after the statement; the details are read under it too.
  const ReadTransaction snapshot(db);
  const auto statements = TRY(MessageStatements::of(db));
  StmtHandle stmt = TRY(prepare_read(db, statements->history_page()));
  sqlite3_stmt* page = stmt.get();
  sqlite3_bind_text64(page, 1, chat_id.data(), chat_id.size(), SQLITE_STATIC, SQLITE_UTF8);
  sqlite3_bind_int64(page, 2, static_cast<sqlite3_int64>(limit));
  sqlite3_bind_int64(page, 3, ceiling);
  // Without `after`, parameters 4 and 5 stay NULL, as SQLite treats unbound ones. A real date is
  // bound as a real, since cutting it to an integer would shift the place to go on from.
  if (after) {
    if (after->real_date) {
      sqlite3_bind_double(page, 4, *after->real_date);
    } else {
      sqlite3_bind_int64(page, 4, after->date);
    }
    sqlite3_bind_int64(page, 5, after->rowid);
  }
  HistoryPage out;
  std::vector<ShownMessage> shown;
  std::size_t rows = 0;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(page)) == SQLITE_ROW) {
    ++rows;
    HistoryPosition position;
    position.rowid = sqlite3_column_int64(page, 0);
    if (sqlite3_column_type(page, 3) == SQLITE_FLOAT) {
      position.real_date = sqlite3_column_double(page, 3);
    } else {
      position.date = sqlite3_column_int64(page, 3);
    }
    // Kept before decoding: a page whose rows all fail to decode still tells where the next one
    // starts.
    out.last = position;
    if (auto decoded = shown_message_from_row(page, chat_id)) shown.push_back(std::move(*decoded));
  }
  // A scan that ends early fails as a whole, so a short page is not taken for the end of the
  // history.
  if (rc != SQLITE_DONE) return fail(query_error(db));
  TRY(add_page_details(db, *statements, shown));
  out.messages = records_of(std::move(shown));
  name_senders(out.messages, *contacts::current());
  // Counts rows, not messages: with a limit of 50 and 3 undecodable rows, 47 messages come with
  // `more` true.
  out.more = rows == limit;
  return out;
}

Result<std::uint64_t> count_on(sqlite3* db, std::int64_t ceiling) {
  const auto statements = TRY(MessageStatements::of(db));
  StmtHandle stmt = TRY(prepare_read(db, statements->history_count()));
  sqlite3_bind_int64(stmt.get(), 1, ceiling);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return fail(query_error(db));
  return static_cast<std::uint64_t>(sqlite3_column_int64(stmt.get(), 0));
}

}  // namespace

Result<HistoryPage> read_history_page(const std::string& chat_id, std::int64_t ceiling,
                                      const std::optional<HistoryPosition>& after,
                                      std::size_t limit) {
  const std::string path = TRY(get_chat_db_path());
  return with_thread_connection(
      path, [&](sqlite3* db) { return read_page_on(db, chat_id, ceiling, after, limit); });
}

Result<std::uint64_t> count_history(std::int64_t ceiling) {
  const std::string path = TRY(get_chat_db_path());
  return with_thread_connection(path, [&](sqlite3* db) { return count_on(db, ceiling); });
}

}  // namespace keelhaven::imessage
