#include "imessage/new_messages.h"

#include <algorithm>

#include "imessage/message_details.h"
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

Result<StmtHandle> prepare_read(sqlite3* db, std::string_view sql) {
  auto stmt = prepare(db, sql);
  if (!stmt) return fail(prepare_error(db));
  return std::move(*stmt);
}

// The newest message on an open connection.
Result<StorePosition> newest_on(sqlite3* db) {
  const StmtHandle stmt = TRY(prepare_read(db, kNewestPositionQuery));
  StorePosition position;
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) {
    position.rowid = sqlite3_column_int64(stmt.get(), 0);
    position.guid = column_bytes(stmt.get(), 1);
  } else if (rc != SQLITE_DONE) {
    return fail(query_error(db));
  }
  return position;
}

// The highest message ROWID the store ever gave: its newest message's, or
// more when the newest ones were deleted (ROWIDs of the message table are
// never reused, and SQLite keeps the highest in sqlite_sequence).
Result<std::int64_t> highest_rowid_on(sqlite3* db) {
  const std::int64_t newest = TRY(newest_on(db)).rowid;
  auto stmt = prepare(db, kHighestRowidQuery);
  if (!stmt) {
    if (is_store_failure(db)) return fail(query_error(db));
    return newest;  // a store without AUTOINCREMENT tables
  }
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) {
    return std::max<std::int64_t>(newest, sqlite3_column_int64(stmt->get(), 0));
  }
  if (rc != SQLITE_DONE) return fail(query_error(db));
  return newest;
}

Result<NewMessages> read_after_on(sqlite3* db, const StorePosition& after, std::size_t max_rows) {
  const ReadTransaction snapshot(db);
  const StmtHandle guid = TRY(prepare_read(db, kGuidOfRowidQuery));
  const StmtHandle rowids = TRY(prepare_read(db, kRowidsAfterQuery));
  const StmtHandle chats = TRY(prepare_read(db, kChatsOfMessageQuery));
  const auto kept = TRY(MessageStatements::of(db));
  const MessageStatements& statements = *kept;
  MessageLookup message = TRY(MessageLookup::prepare(db, statements));
  std::vector<ShownMessage> shown;
  std::vector<std::string> shown_chats;
  NewMessages result;
  result.last = after;

  // Still the same store? The last message seen keeps its guid; if it was
  // deleted, the store has still been past it.
  if (after.rowid > 0) {
    sqlite3_bind_int64(guid.get(), 1, after.rowid);
    const int rc = sqlite3_step(guid.get());
    if (rc == SQLITE_ROW) {
      result.other_store = column_bytes(guid.get(), 0) != after.guid;
    } else if (rc == SQLITE_DONE) {
      result.other_store = TRY(highest_rowid_on(db)) < after.rowid;
    } else {
      return fail(query_error(db));
    }
    if (result.other_store) return result;
  }

  sqlite3_bind_int64(rowids.get(), 1, after.rowid);
  sqlite3_bind_int64(rowids.get(), 2, static_cast<sqlite3_int64>(max_rows));
  const auto book = contacts::current();
  ContactNames names(*book);
  std::size_t looked_at = 0;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(rowids.get())) == SQLITE_ROW) {
    const std::int64_t rowid = sqlite3_column_int64(rowids.get(), 0);
    sqlite3_reset(chats.get());
    sqlite3_bind_int64(chats.get(), 1, rowid);
    int chat_rc = SQLITE_OK;
    while ((chat_rc = sqlite3_step(chats.get())) == SQLITE_ROW) {
      std::string chat_id;
      if (!Row(chats.get()).text(0, chat_id)) continue;
      sqlite3_stmt* row = TRY(message.find(SqlValue{rowid}));
      if (row == nullptr) continue;
      // Reactions are news of their target (see message_changes.h), not messages.
      if (is_reaction_row(row)) continue;
      if (auto decoded = shown_message_from_row(row, chat_id)) {
        shown.push_back(std::move(*decoded));
        shown_chats.push_back(std::move(chat_id));
      }
    }
    if (chat_rc != SQLITE_DONE) return fail(query_error(db));
    result.last = {rowid, column_bytes(rowids.get(), 1)};
    ++looked_at;
  }
  if (rc != SQLITE_DONE) return fail(query_error(db));
  TRY(add_page_details(db, statements, shown));
  for (std::size_t i = 0; i < shown.size(); ++i) {
    names.name_sender(shown[i].message);
    result.messages.push_back({std::move(shown_chats[i]), std::move(shown[i].message)});
  }
  result.more = looked_at == max_rows;
  return result;
}

}  // namespace

struct StoreFile::Impl {
  std::string path;
  std::optional<FileIdentity> identity;        // of the file opened
  std::optional<FileIdentity> index_identity;  // of the log's index, once a read mapped it
  DbHandle db;

  // After a read: the index the connection maps from now on.
  template <class Answer>
  Answer noting_index(Answer answer) {
    if (answer && !index_identity) index_identity = identify(path + "-shm");
    return answer;
  }
};

StoreFile::StoreFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StoreFile::StoreFile(StoreFile&& other) noexcept = default;
StoreFile& StoreFile::operator=(StoreFile&& other) noexcept = default;
StoreFile::~StoreFile() = default;

Result<StoreFile> StoreFile::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // Taken first: should the path change before the file is opened, the file
  // read is not the one noted, and still_at_path says so.
  impl->identity = identify(path);
  impl->db = TRY(open_read_only(path));
  return StoreFile(std::move(impl));
}

sqlite3* StoreFile::connection() const { return impl_->db.get(); }

bool StoreFile::still_at_path() const {
  const auto now = identify(impl_->path);
  return now && impl_->identity && *now == *impl_->identity;
}

bool StoreFile::shares_index_with_path() const {
  const auto now = identify(impl_->path + "-shm");
  return now && impl_->index_identity && *now == *impl_->index_identity;
}

Result<StorePosition> newest_position(StoreFile& store) {
  return store.impl_->noting_index(newest_on(store.impl_->db.get()));
}

Result<StorePosition> newest_position(const std::string& path) {
  return with_thread_connection(path, [](sqlite3* db) { return newest_on(db); });
}

Result<NewMessages> read_messages_after(StoreFile& store, const StorePosition& after,
                                        std::size_t max_rows) {
  return store.impl_->noting_index(read_after_on(store.impl_->db.get(), after, max_rows));
}

Result<NewMessages> read_messages_after(const std::string& path, const StorePosition& after,
                                        std::size_t max_rows) {
  return with_thread_connection(path,
                                [&](sqlite3* db) { return read_after_on(db, after, max_rows); });
}

}  // namespace keelhaven::imessage
