#include "imessage/new_messages.h"

#include "imessage/names.h"
#include "imessage/queries.h"
#include "imessage/store.h"

namespace keelhaven::imessage {

using namespace detail;

namespace {

std::string column_bytes(sqlite3_stmt* stmt, int column) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return std::string(bytes != nullptr ? bytes : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// The newest message on an open connection.
Result<StorePosition> newest_on(sqlite3* db) {
  auto stmt = prepare(db, kNewestPositionQuery);
  if (!stmt) return fail("SQL error: " + stmt.error());
  StorePosition position;
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) {
    position.rowid = sqlite3_column_int64(stmt->get(), 0);
    position.guid = column_bytes(stmt->get(), 1);
  } else if (rc != SQLITE_DONE) {
    return fail("Query error: " + db_message(db));
  }
  return position;
}

}  // namespace

Result<StorePosition> newest_position(const std::string& path) {
  const DbHandle db = TRY(open_read_only(path));
  return newest_on(db.get());
}

Result<NewMessages> read_messages_after(const std::string& path, const StorePosition& after,
                                        std::size_t max_rows) {
  const DbHandle db = TRY(open_read_only(path));
  auto guid = prepare(db.get(), kGuidOfRowidQuery);
  auto rowids = prepare(db.get(), kRowidsAfterQuery);
  auto chats = prepare(db.get(), kChatsOfMessageQuery);
  auto message = prepare(db.get(), kMessageByRowidQuery);
  for (const auto* prepared : {&guid, &rowids, &chats, &message}) {
    if (!*prepared) return fail("SQL error: " + prepared->error());
  }
  const ReadTransaction snapshot(db.get());
  NewMessages result;
  result.last = after;

  // Still the same store? The last message seen keeps its guid; if it was
  // deleted, the store still reaches past it (ROWIDs are never reused).
  if (after.rowid > 0) {
    sqlite3_bind_int64(guid->get(), 1, after.rowid);
    const int rc = sqlite3_step(guid->get());
    if (rc == SQLITE_ROW) {
      result.other_store = column_bytes(guid->get(), 0) != after.guid;
    } else if (rc == SQLITE_DONE) {
      result.other_store = TRY(newest_on(db.get())).rowid < after.rowid;
    } else {
      return fail("Query error: " + db_message(db.get()));
    }
    if (result.other_store) return result;
  }

  sqlite3_bind_int64(rowids->get(), 1, after.rowid);
  sqlite3_bind_int64(rowids->get(), 2, static_cast<sqlite3_int64>(max_rows));
  const auto book = contacts::current();
  ContactNames names(*book);
  std::size_t looked_at = 0;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(rowids->get())) == SQLITE_ROW) {
    const std::int64_t rowid = sqlite3_column_int64(rowids->get(), 0);
    result.last = {rowid, column_bytes(rowids->get(), 1)};
    ++looked_at;
    sqlite3_reset(chats->get());
    sqlite3_bind_int64(chats->get(), 1, rowid);
    while (sqlite3_step(chats->get()) == SQLITE_ROW) {
      std::string chat_id;
      if (!Row(chats->get()).text(0, chat_id)) continue;
      sqlite3_reset(message->get());
      sqlite3_bind_int64(message->get(), 1, rowid);
      if (sqlite3_step(message->get()) != SQLITE_ROW) break;
      if (auto decoded = message_from_row(message->get(), chat_id, kMessageBodyIndex)) {
        names.name_sender(*decoded);
        result.messages.push_back({std::move(chat_id), std::move(*decoded)});
      }
    }
  }
  if (rc != SQLITE_DONE) return fail("Query error: " + db_message(db.get()));
  result.more = looked_at == max_rows;
  return result;
}

}  // namespace keelhaven::imessage
