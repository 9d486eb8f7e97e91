/*
 * Builds Messages databases for tests and puts them into awkward states. MessagesDb owns a SQLite
 * connection through Impl, whose add_ methods insert rows with cached statements and return
 * errors; the public methods turn those errors into test failures. The generator drives Impl
 * directly to fill a large store from a seed, optionally leaving its last messages in the
 * write-ahead log. Other helpers count messages, damage pages, hold a lock from another process,
 * or commit rows from one while a test reads. TempHome points HOME at a temporary folder for as
 * long as it lives.
 */
#include "support/messages_db.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <vector>

#include "base/process.h"
#include "support/plist_writer.h"
#include "support/typedstream_writer.h"

namespace keelhaven::testing {
namespace {

// The tables as macOS lays them out: the columns the reader uses and their
// usual neighbours, with the same declared types (and so the same affinities).
constexpr char kSchema[] = R"sql(
CREATE TABLE _SqliteDatabaseProperties (key TEXT, value TEXT, UNIQUE(key));
CREATE TABLE handle (
  ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL, country TEXT,
  service TEXT NOT NULL, uncanonicalized_id TEXT, person_centric_id TEXT DEFAULT NULL,
  UNIQUE (id, service));
CREATE TABLE chat (
  ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, style INTEGER,
  state INTEGER, account_id TEXT, properties BLOB, chat_identifier TEXT, service_name TEXT,
  room_name TEXT, account_login TEXT, is_archived INTEGER DEFAULT 0,
  last_addressed_handle TEXT, display_name TEXT, group_id TEXT, is_filtered INTEGER DEFAULT 0,
  successful_query INTEGER, engram_id TEXT, server_change_token TEXT,
  ck_sync_state INTEGER DEFAULT 0, original_group_id TEXT,
  last_read_message_timestamp INTEGER DEFAULT 0, cloudkit_record_id TEXT,
  last_addressed_sim_id TEXT, is_blackholed INTEGER DEFAULT 0,
  syndication_date INTEGER DEFAULT 0, syndication_type INTEGER DEFAULT 0);
CREATE TABLE message (
  ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, text TEXT,
  replace INTEGER DEFAULT 0, service_center TEXT, handle_id INTEGER DEFAULT 0, subject TEXT,
  country TEXT, attributedBody BLOB, version INTEGER DEFAULT 0, type INTEGER DEFAULT 0,
  service TEXT, account TEXT, account_guid TEXT, error INTEGER DEFAULT 0, date INTEGER,
  date_read INTEGER, date_delivered INTEGER, is_delivered INTEGER DEFAULT 0,
  is_finished INTEGER DEFAULT 0, is_emote INTEGER DEFAULT 0, is_from_me INTEGER DEFAULT 0,
  is_empty INTEGER DEFAULT 0, is_delayed INTEGER DEFAULT 0, is_auto_reply INTEGER DEFAULT 0,
  is_prepared INTEGER DEFAULT 0, is_read INTEGER DEFAULT 0, is_system_message INTEGER DEFAULT 0,
  is_sent INTEGER DEFAULT 0, has_dd_results INTEGER DEFAULT 0,
  is_service_message INTEGER DEFAULT 0, is_forward INTEGER DEFAULT 0,
  was_downgraded INTEGER DEFAULT 0, is_archive INTEGER DEFAULT 0,
  cache_has_attachments INTEGER DEFAULT 0, cache_roomnames TEXT,
  was_data_detected INTEGER DEFAULT 0, was_deduplicated INTEGER DEFAULT 0,
  is_audio_message INTEGER DEFAULT 0, is_played INTEGER DEFAULT 0, date_played INTEGER,
  item_type INTEGER DEFAULT 0, other_handle INTEGER DEFAULT 0, group_title TEXT,
  group_action_type INTEGER DEFAULT 0, share_status INTEGER DEFAULT 0,
  share_direction INTEGER DEFAULT 0, is_expirable INTEGER DEFAULT 0,
  expire_state INTEGER DEFAULT 0, message_action_type INTEGER DEFAULT 0,
  message_source INTEGER DEFAULT 0, associated_message_guid TEXT,
  associated_message_type INTEGER DEFAULT 0, balloon_bundle_id TEXT, payload_data BLOB,
  expressive_send_style_id TEXT, associated_message_range_location INTEGER DEFAULT 0,
  associated_message_range_length INTEGER DEFAULT 0, time_expressive_send_played INTEGER,
  message_summary_info BLOB, ck_sync_state INTEGER DEFAULT 0, ck_record_id TEXT,
  ck_record_change_tag TEXT, destination_caller_id TEXT, sr_ck_sync_state INTEGER DEFAULT 0,
  sr_ck_record_id TEXT, sr_ck_record_change_tag TEXT, is_corrupt INTEGER DEFAULT 0,
  reply_to_guid TEXT, sort_id INTEGER, is_spam INTEGER DEFAULT 0,
  has_unseen_mention INTEGER DEFAULT 0, thread_originator_guid TEXT,
  thread_originator_part TEXT, syndication_ranges TEXT,
  was_delivered_quietly INTEGER DEFAULT 0, did_notify_recipient INTEGER DEFAULT 0,
  synced_syndication_ranges TEXT, date_retracted INTEGER DEFAULT 0,
  date_edited INTEGER DEFAULT 0, was_detonated INTEGER DEFAULT 0, part_count INTEGER,
  is_stewie INTEGER DEFAULT 0, is_kt_verified INTEGER DEFAULT 0, is_sos INTEGER DEFAULT 0,
  is_critical INTEGER DEFAULT 0, bia_reference_id TEXT DEFAULT NULL,
  fallback_hash TEXT DEFAULT NULL, associated_message_emoji TEXT DEFAULT NULL);
CREATE TABLE attachment (
  ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,
  created_date INTEGER DEFAULT 0, start_date INTEGER DEFAULT 0, filename TEXT, uti TEXT,
  mime_type TEXT, transfer_state INTEGER DEFAULT 0, is_outgoing INTEGER DEFAULT 0,
  user_info BLOB, transfer_name TEXT, total_bytes INTEGER DEFAULT 0,
  is_sticker INTEGER DEFAULT 0, sticker_user_info BLOB, attribution_info BLOB,
  hide_attachment INTEGER DEFAULT 0, ck_sync_state INTEGER DEFAULT 0,
  ck_server_change_token_blob BLOB, ck_record_id TEXT, original_guid TEXT UNIQUE NOT NULL,
  is_commsafety_sensitive INTEGER DEFAULT 0);
CREATE TABLE chat_message_join (
  chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
  message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE,
  message_date INTEGER DEFAULT 0, PRIMARY KEY (chat_id, message_id));
CREATE TABLE chat_handle_join (
  chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
  handle_id INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE, UNIQUE(chat_id, handle_id));
CREATE TABLE message_attachment_join (
  message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE,
  attachment_id INTEGER REFERENCES attachment (ROWID) ON DELETE CASCADE,
  UNIQUE(message_id, attachment_id));
CREATE INDEX message_idx_date ON message(date);
CREATE INDEX message_idx_handle ON message(handle_id, date);
CREATE INDEX message_idx_handle_id ON message(handle_id);
CREATE INDEX message_idx_cache_has_attachments ON message(cache_has_attachments);
CREATE INDEX message_idx_is_read ON message(is_read, is_from_me, item_type);
CREATE INDEX chat_message_join_idx_chat_id ON chat_message_join(chat_id);
CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join(message_id);
CREATE INDEX chat_message_join_idx_message_date_id_chat_id
  ON chat_message_join(chat_id, message_date, message_id);
CREATE INDEX message_attachment_join_idx_message_id ON message_attachment_join(message_id);
CREATE INDEX message_attachment_join_idx_attachment_id ON message_attachment_join(attachment_id);
CREATE INDEX chat_idx_chat_identifier ON chat(chat_identifier);
CREATE INDEX chat_handle_join_idx_handle_id ON chat_handle_join(handle_id);
CREATE INDEX message_idx_associated_message2 ON message(associated_message_guid)
  WHERE associated_message_guid IS NOT NULL;
CREATE INDEX message_idx_thread_originator_guid ON message(thread_originator_guid);
CREATE INDEX message_idx_other_handle ON message(other_handle);
CREATE INDEX message_idx_failed ON message(is_finished, is_from_me, error);
CREATE INDEX message_idx_expire_state ON message(expire_state);
CREATE INDEX message_idx_was_downgraded ON message(was_downgraded);
)sql";

std::string error_of(sqlite3* db) { return sqlite3_errmsg(db); }

// Runs one or several statements separated by semicolons and drops any rows they return. The error
// text is allocated by SQLite, so it is copied into a string before it is freed.
Result<void> run(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error != nullptr ? error : error_of(db);
    sqlite3_free(error);
    return fail(message);
  }
  return {};
}

// Picks the sqlite3_bind function by the type the value holds; indexes start at 1.
// SQLITE_TRANSIENT makes SQLite copy text and blobs, so the values may be destroyed before the
// statement runs.
int bind(sqlite3_stmt* stmt, int index, const SqlValue& value) {
  struct Binder {
    sqlite3_stmt* stmt;
    int index;
    int operator()(std::nullptr_t) const { return sqlite3_bind_null(stmt, index); }
    int operator()(std::int64_t v) const { return sqlite3_bind_int64(stmt, index, v); }
    int operator()(double v) const { return sqlite3_bind_double(stmt, index, v); }
    int operator()(const std::string& v) const {
      return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int operator()(const SqlValue::Blob& v) const {
      return sqlite3_bind_blob64(stmt, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
    }
  };
  return std::visit(Binder{stmt, index}, value.get());
}

}  // namespace

// The connection and its prepared statements. Its methods hand errors back as results, so that
// code outside a running test, such as the generator, can use them without recording a test
// failure.
struct MessagesDb::Impl {
  sqlite3* db = nullptr;
  std::map<std::string, sqlite3_stmt*> statements;  // prepared once per text
  std::int64_t next_guid = 1;

  ~Impl() { close(); }

  // Statements are finalized first because sqlite3_close refuses to close a connection that still
  // has some. The map is emptied and the pointer cleared, so a second call, or the destructor
  // after an explicit close, does nothing.
  void close() {
    for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
    statements.clear();
    if (db != nullptr) sqlite3_close(db);
    db = nullptr;
  }

  // A given guid is used as it is; an empty one is replaced by the next number of a counter, for
  // example "FIXTURE-GUID-1" for the first row after create(). The guid columns are UNIQUE, so two
  // rows of a table cannot share one.
  std::string guid(const std::string& given) {
    if (!given.empty()) return given;
    return "FIXTURE-GUID-" + std::to_string(next_guid++);
  }

  // Runs one INSERT with `values` bound in order to ?1, ?2 and so on, and returns the new ROWID.
  // The SQL text is the cache key, so callers pass constant text and put whatever varies into
  // `values`.
  Result<std::int64_t> insert(const std::string& sql, const std::vector<SqlValue>& values) {
    if (db == nullptr) return fail("database is closed");
    // A reference into the map: preparing the statement fills the cache entry directly. When that
    // fails the entry is erased, so no null statement stays behind.
    sqlite3_stmt*& stmt = statements[sql];
    if (stmt == nullptr && sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt,
                                              nullptr) != SQLITE_OK) {
      statements.erase(sql);
      return fail(error_of(db) + " in: " + sql);
    }
    // A cached statement keeps its old bindings through a reset; clearing them makes a parameter
    // that is not given NULL instead of the value from the previous row.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (bind(stmt, static_cast<int>(i + 1), values[i]) != SQLITE_OK) {
        return fail(error_of(db) + " in: " + sql);
      }
    }
    const int rc = sqlite3_step(stmt);
    // The reset right after the step ends the statement, so that it does not stay active and get
    // in the way of a later COMMIT or of other connections. `rc` was saved before it.
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return fail(error_of(db) + " in: " + sql);
    return sqlite3_last_insert_rowid(db);
  }

  // A NULL for an INTEGER PRIMARY KEY makes SQLite choose the next ROWID, so an unset value means
  // "number it for me".
  static SqlValue rowid(const std::optional<std::int64_t>& value) {
    return value ? SqlValue(*value) : SqlValue(nullptr);
  }

  Result<std::int64_t> add_chat(const ChatRow& row) {
    return insert(
        "INSERT INTO chat (ROWID, guid, chat_identifier, display_name, style, service_name, "
        "state, account_login, successful_query) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 3, "
        "'E:me@example.com', 1)",
        {rowid(row.rowid), guid(row.guid), row.chat_identifier, row.display_name, row.style,
         row.service_name});
  }

  // ?2 stands in the statement twice, so `id` and `uncanonicalized_id` get the same address. A
  // second handle with the same id and service breaks the table's UNIQUE rule and comes back as an
  // error.
  Result<std::int64_t> add_handle(const HandleRow& row) {
    return insert(
        "INSERT INTO handle (ROWID, id, country, service, uncanonicalized_id) "
        "VALUES (?1, ?2, 'us', ?3, ?2)",
        {rowid(row.rowid), row.id, row.service});
  }

  // The message and its chat join in one transaction, as Messages writes them.
  Result<std::int64_t> add_message(const MessageRow& row) {
    // A savepoint works both alone, where it opens a transaction, and inside the generator's
    // BEGIN, where a second BEGIN would fail.
    TRY(run(db, "SAVEPOINT add_message"));
    auto added = add_message_rows(row);
    // ROLLBACK TO undoes the rows but leaves the savepoint open, so it must still be released.
    // `added` keeps the insert's own error for the caller.
    TRY(run(db, added ? "RELEASE add_message" : "ROLLBACK TO add_message; RELEASE add_message"));
    return added;
  }

  // Inserts the message and, when `row.chat` is set, its join row with the same date. The values
  // must stay in the order of the ?n numbers. An unset is_sent falls back to ?5, is_from_me,
  // through coalesce: a message from the user counts as sent, a received one does not. is_finished
  // is 1 for each row.
  Result<std::int64_t> add_message_rows(const MessageRow& row) {
    const std::int64_t id = TRY(insert(
        "INSERT INTO message (ROWID, guid, text, handle_id, is_from_me, date, is_read, "
        "cache_has_attachments, date_read, service, attributedBody, date_delivered, "
        "is_delivered, is_finished, is_sent, account, associated_message_guid, "
        "associated_message_type, associated_message_emoji, date_edited, date_retracted, "
        "message_summary_info, thread_originator_guid, thread_originator_part, error, "
        "item_type, group_action_type, other_handle, group_title, balloon_bundle_id, "
        "payload_data, expressive_send_style_id, is_audio_message) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, 1, coalesce(?14, ?5), "
        "'E:me@example.com', ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, "
        "?28, ?29, ?30, ?31)",
        {rowid(row.rowid),
         guid(row.guid),
         row.text,
         row.handle_id,
         row.is_from_me,
         row.date,
         row.is_read,
         row.cache_has_attachments,
         row.date_read,
         row.service,
         row.attributed_body,
         row.date_delivered,
         row.is_delivered,
         row.is_sent,
         row.associated_message_guid,
         row.associated_message_type,
         row.associated_message_emoji,
         row.date_edited,
         row.date_retracted,
         row.message_summary_info,
         row.thread_originator_guid,
         row.thread_originator_part,
         row.error,
         row.item_type,
         row.group_action_type,
         row.other_handle,
         row.group_title,
         row.balloon_bundle_id,
         row.payload_data,
         row.expressive_send_style_id,
         row.is_audio_message}));
    if (row.chat) TRY(link_chat_message(*row.chat, id, row.date));
    return id;
  }

  Result<std::int64_t> add_attachment(const AttachmentRow& row) {
    // Made once and bound once as ?2, because `guid` and `original_guid` must both be set and here
    // hold the same value.
    const std::string attachment_guid = guid(row.guid);
    const std::int64_t id = TRY(insert(
        "INSERT INTO attachment (ROWID, guid, original_guid, filename, mime_type, transfer_name, "
        "total_bytes, transfer_state, uti, is_sticker, hide_attachment) "
        "VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, 5, 'public.data', ?7, ?8)",
        {rowid(row.rowid), attachment_guid, row.filename, row.mime_type, row.transfer_name,
         row.total_bytes, row.is_sticker, row.hide_attachment}));
    // Without a message the attachment stands alone until link_message_attachment joins it to one.
    if (row.message) TRY(link_message_attachment(*row.message, id));
    return id;
  }

  // The join row repeats the message's date, and an index of the schema orders a chat's messages
  // by it. The caller passes the date, so a test can also make the two differ.
  Result<std::int64_t> link_chat_message(std::int64_t chat, std::int64_t message,
                                         const SqlValue& date) {
    return insert(
        "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?1, ?2, ?3)",
        {chat, message, date});
  }

  Result<std::int64_t> link_message_attachment(std::int64_t message, std::int64_t attachment) {
    return insert("INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?1, ?2)",
                  {message, attachment});
  }

  Result<std::int64_t> add_participant(std::int64_t chat, std::int64_t handle) {
    return insert("INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?1, ?2)",
                  {chat, handle});
  }
};

namespace {

// Records a test failure without stopping the test and gives -1. Rows added afterwards with that
// id would point at nothing, so the first failure in the output is the one to read.
std::int64_t report(Result<std::int64_t> result) {
  if (!result) {
    ADD_FAILURE() << "Messages fixture insert failed: " << result.error();
    return -1;
  }
  return *result;
}

}  // namespace

// Makes a new, empty store and leaves it open in WAL mode. The schema and the two property rows
// are written before the switch to WAL, so they are in the main file, while rows added later go to
// the log until a checkpoint.
Result<MessagesDb> MessagesDb::create(const std::string& path) {
  std::error_code error;
  const std::filesystem::path file(path);
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), error);
  if (error) return fail("cannot create " + file.parent_path().string() + ": " + error.message());
  // The companion files go too: SQLite could otherwise take a leftover journal or log for part of
  // the new database. A file that was not there is no error.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::remove(path + suffix, error);
  }
  auto impl = std::make_unique<Impl>();
  if (sqlite3_open_v2(path.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands out a connection even when opening fails, which is where the message
    // comes from; Impl's destructor closes it.
    return fail("cannot create " + path + ": " + error_of(impl->db));
  }
  // Readers (a watcher polling the new file) may hold it for a moment.
  sqlite3_busy_timeout(impl->db, 5000);
  // Fixtures are thrown away after the test: skip the flushes to disk.
  TRY(run(impl->db, "PRAGMA synchronous = OFF"));
  TRY(run(impl->db, kSchema));
  TRY(run(impl->db,
          "INSERT INTO _SqliteDatabaseProperties VALUES ('_ClientVersion', '18000'), "
          "('counter_last_all_messages', '0')"));
  TRY(run(impl->db, "PRAGMA journal_mode = WAL"));
  return MessagesDb(std::move(impl));
}

Result<MessagesDb> MessagesDb::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
  if (sqlite3_open_v2(path.c_str(), &impl->db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    return fail("cannot open " + path + ": " + error_of(impl->db));
  }
  sqlite3_busy_timeout(impl->db, 5000);
  // Generated guids stay unique across runs on the same file.
  impl->next_guid = std::chrono::steady_clock::now().time_since_epoch().count();
  return MessagesDb(std::move(impl));
}

// Archives `text` as a plain attributed string, ready for the attributedBody column; leave the
// text column NULL beside it to get a message whose words are only in the body.
SqlValue body(const std::string& text) {
  return SqlValue::blob(typedstream::encode(typedstream::plain(text)));
}

// Counts the messages that a reader ignoring the log would see. Only the main file is copied,
// without its -wal, so rows not yet checkpointed are missing from the count. Gives -1 when the
// copy, the opening or the query fails.
std::int64_t messages_in_main_file(const std::string& path, const std::string& scratch_dir) {
  const std::string copy = scratch_dir + "/main-file-only.db";
  std::error_code error;
  // copy_file refuses to overwrite an existing file, and an old log beside the copy could be read
  // as part of it.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(copy + suffix, error);
  std::filesystem::copy_file(path, copy, error);
  if (error) return -1;
  sqlite3* db = nullptr;
  std::int64_t count = -1;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM message", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      count = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(copy + suffix, error);
  return count;
}

// Nanoseconds since 2001-01-01 UTC, the unit of the date columns. 978307200 is the number of
// seconds from 1970 to that day, so the result is the Unix time less that offset; one minute later
// is 60000000000 more.
std::int64_t messages_clock_now() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since_epoch.count() - std::int64_t{978307200} * 1000000000;
}

MessagesDb::MessagesDb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here and not where the class is declared, because
// unique_ptr needs the complete Impl to delete it. A moved-from MessagesDb has no Impl, so it may
// only be assigned to or destroyed.
MessagesDb::MessagesDb(MessagesDb&& other) noexcept = default;
MessagesDb& MessagesDb::operator=(MessagesDb&& other) noexcept = default;
MessagesDb::~MessagesDb() = default;

// The public adders and links pass through report(): a test gets the plain id, and a failed insert
// shows up as a test failure.
std::int64_t MessagesDb::add_chat(const ChatRow& row) { return report(impl_->add_chat(row)); }
std::int64_t MessagesDb::add_handle(const HandleRow& row) { return report(impl_->add_handle(row)); }
std::int64_t MessagesDb::add_message(const MessageRow& row) {
  return report(impl_->add_message(row));
}
std::int64_t MessagesDb::add_attachment(const AttachmentRow& row) {
  return report(impl_->add_attachment(row));
}
void MessagesDb::link_chat_message(std::int64_t chat, std::int64_t message,
                                   const SqlValue& message_date) {
  report(impl_->link_chat_message(chat, message, message_date));
}
void MessagesDb::link_message_attachment(std::int64_t message, std::int64_t attachment) {
  report(impl_->link_message_attachment(message, attachment));
}
void MessagesDb::add_participant(std::int64_t chat, std::int64_t handle) {
  report(impl_->add_participant(chat, handle));
}

Result<void> MessagesDb::exec(const std::string& sql) {
  if (impl_->db == nullptr) return fail("database is closed");
  return run(impl_->db, sql);
}

// Gives the first column of the first row. The result is empty when there is no row or the column
// is not an integer, so a NULL and a missing row look alike; only an SQL error makes it fail. The
// statement is prepared anew for each call and not kept in the cache.
Result<std::optional<std::int64_t>> MessagesDb::query_integer(const std::string& sql,
                                                              const std::vector<SqlValue>& values) {
  if (impl_->db == nullptr) return fail("database is closed");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(impl_->db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return fail(error_of(impl_->db));
  }
  for (std::size_t i = 0; i < values.size(); ++i) bind(stmt, static_cast<int>(i + 1), values[i]);
  std::optional<std::int64_t> value;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_INTEGER) {
    value = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(error_of(impl_->db));
  return value;
}

// ANALYZE stores statistics about the indexes in the database, which the query planner uses once a
// connection has loaded them.
Result<void> MessagesDb::analyze() { return exec("ANALYZE"); }

// Closing the last connection normally moves the log into the main file and deletes it. Inserts,
// exec and query_integer report "database is closed" afterwards.
void MessagesDb::close() { impl_->close(); }

// Closes without the checkpoint SQLite would otherwise make on the last close, so committed rows
// stay in the -wal file as they do while another program has the store open.
void MessagesDb::close_leaving_log() {
  if (impl_->db != nullptr) {
    sqlite3_db_config(impl_->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  impl_->close();
}

namespace {

constexpr std::string_view kPlaceholder = "\xef\xbf\xbc";  // U+FFFC, an attachment's place

// Compares three bytes at a time, the length of the placeholder in UTF-8. Two placeholders (6
// bytes) pass; a shorter remainder at the end compares unequal and gives false, and so does empty
// text.
bool only_placeholders(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t at = 0; at < text.size(); at += kPlaceholder.size()) {
    if (text.compare(at, kPlaceholder.size(), kPlaceholder) != 0) return false;
  }
  return true;
}

// The archived body of a generated message, in one of the shapes Messages
// writes: plain, with a bold first word, with a link, mutable, or the
// attachment placeholder with its transfer attributes.
std::string generated_body(const std::string& text, std::int64_t message, int shape) {
  using namespace typedstream;
  // Placeholder texts are handled before `shape` is looked at: a single one gets its transfer
  // attributes, several are archived as plain text.
  if (text == kPlaceholder) {
    return encode(attachment_placeholder("at_0_" + std::to_string(message)));
  }
  if (only_placeholders(text)) return encode(plain(text));
  // The generator draws shapes from 0 to 9: 0 is bold, 1 has a link, 2 is mutable, and the other
  // seven stay plain.
  if (shape == 0) return encode(bold_first_word(text));
  AttributedString value = plain(text);
  if (shape == 1) {
    const std::int64_t part = 0;
    const std::string link = "https://example.com/p/" + std::to_string(message);
    value = plain(text + " " + link);
    value.runs = {
        {utf16_length(text) + 1, {{"__kIMMessagePartAttributeName", part}}},
        {utf16_length(link),
         {{"__kIMMessagePartAttributeName", part}, {"__kIMLinkAttributeName", Url{link}}}}};
  } else if (shape == 2) {
    value.is_mutable = true;
  }
  return encode(value);
}

// The text a generated body holds (the link shape appends its address).
std::string generated_text(const std::string& text, std::int64_t message, int shape) {
  if (shape == 1 && !only_placeholders(text)) {
    return text + " https://example.com/p/" + std::to_string(message);
  }
  return text;
}

// A guid of the form Messages gives its rows (36 characters), naming the
// generated message.
std::string generated_guid(std::int64_t message) {
  // 24 fixed characters and 12 digits make 36, and the closing null a 37th. Message 7 ends in
  // "000000000007".
  char text[40];
  std::snprintf(text, sizeof text, "5A1B2C3D-0000-4000-8000-%012lld",
                static_cast<long long>(message));
  return text;
}

const char* const kEmoji[] = {"\xf0\x9f\x94\xa5", "\xf0\x9f\x91\x80", "\xf0\x9f\x8e\x89"};

}  // namespace

// Fills a store with chats, handles, messages and attachments drawn at random from `shape.seed`.
// The chats and their participants come first, then the messages in ROWID order, each in a chat
// chosen by weight. The order of the random draws shapes the result: one added or removed draw
// changes all that follows for the same seed. Any failed insert ends the generation with its
// error.
Result<void> generate_large_messages_db(const std::string& path, const LargeDbShape& shape) {
  MessagesDb db = TRY(MessagesDb::create(path));
  // Works on Impl directly, so errors come back through TRY and do not turn into test failures
  // with -1 as id.
  MessagesDb::Impl& impl = *db.impl_;
  // Bulk rows without a journal, then WAL mode as Messages keeps the file.
  TRY(run(impl.db, "PRAGMA journal_mode = OFF; BEGIN"));

  std::mt19937_64 random(shape.seed);
  auto chance = [&random](double p) { return std::uniform_real_distribution<>(0, 1)(random) < p; };
  auto pick = [&random](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  };

  // Chat i gets a share of the messages proportional to 1 / (i + 1)^1.1, so
  // the first few chats hold tens of thousands and the tail a handful; every
  // 41st chat has none at all. One-to-one chats each have their own handle,
  // which is their participant; groups have three to eight participants among
  // those handles, and their messages come from them.
  struct RecentMessage {
    std::string guid;
    std::string excerpt;
  };
  struct ChatInfo {
    std::int64_t rowid;
    bool group;
    std::vector<std::int64_t> members;
    std::vector<RecentMessage> recent;  // reaction and reply targets
  };
  std::vector<std::int64_t> handles;
  std::vector<ChatInfo> chats;
  std::vector<double> weights;
  for (int i = 0; i < shape.chats; ++i) {
    // Chats 3, 10, 17 and so on are groups. Even ones have a name ("Group 10"), odd ones an empty
    // one.
    const bool group = i % 7 == 3;
    ChatRow row;
    std::vector<std::int64_t> members;
    if (group) {
      row.chat_identifier = "chat" + std::to_string(100000000000000000LL + i * 7919LL);
      row.style = 43;
      row.display_name = i % 2 == 0 ? SqlValue("Group " + std::to_string(i)) : SqlValue("");
    } else {
      const std::string id = i % 5 == 4 ? "contact" + std::to_string(i) + "@example.com"
                                        : "+1555" + std::to_string(1000000 + i);
      members.push_back(TRY(impl.add_handle({.id = id})));
      handles.push_back(members.back());
      row.chat_identifier = id;
      row.style = 45;
      row.display_name = i % 3 == 0 ? SqlValue(nullptr) : SqlValue("");
    }
    chats.push_back({TRY(impl.add_chat(row)), group, std::move(members), {}});
    // Chat 0 weighs 1, chat 1 about 0.47 and chat 9 about 0.08; chats 41 and 82 weigh 0 and are
    // never drawn. The distribution scales the weights itself, so they need not add up to 1.
    weights.push_back(i > 0 && i % 41 == 0 ? 0.0 : 1.0 / std::pow(i + 1.0, 1.1));
  }
  // A second pass, because a group draws its members from the handles of all one-to-one chats,
  // which exist only once the first loop is done.
  for (ChatInfo& chat : chats) {
    if (chat.group) {
      const auto count = pick(3, 8);
      // Draws again whenever a handle is already a member, so there must be at least eight handles
      // when a group is made. Nine chats give just that: all but chat 3 are one-to-one.
      while (static_cast<std::int64_t>(chat.members.size()) < count) {
        const std::int64_t handle = handles[static_cast<std::size_t>(pick(0, handles.size() - 1))];
        if (std::find(chat.members.begin(), chat.members.end(), handle) == chat.members.end()) {
          chat.members.push_back(handle);
        }
      }
    }
    for (const std::int64_t member : chat.members) TRY(impl.add_participant(chat.rowid, member));
  }
  std::discrete_distribution<std::size_t> which_chat(weights.begin(), weights.end());

  static const char* const kWords[] = {
      "ok",   "see",   "you",     "tomorrow", "thanks", "the",   "meeting", "is",    "at",
      "noon", "lol",   "sounds",  "good",     "where",  "are",   "we",      "going", "dinner",
      "call", "me",    "later",   "running",  "late",   "sorry", "love",    "that",  "photo",
      "🙂", "été",   "déjà",    "on",       "my",     "way",   "can't",   "wait",  "yes",
      "no",   "maybe", "tonight", "weekend",  "plans",  "😂",     "what",    "time"};
  constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
  // The null entry gives about one attachment in six a NULL mime_type.
  static const char* const kMimes[] = {"image/jpeg",  "image/heic",      "video/quicktime",
                                       "audio/x-m4a", "application/pdf", nullptr};

  // Dates from 2017-01-01 to 2025-01-01 on the Messages clock, rising with
  // the ROWID as on a real device.
  const double first = 504921600.0 * 1e9;
  const double span = (757382400.0 - 504921600.0) * 1e9;
  // Keeps the share for the log between none and all of the messages.
  const int in_wal = std::clamp(shape.messages_in_wal, 0, shape.messages);
  for (int i = 0; i < shape.messages; ++i) {
    // With 1000 messages and 100 for the log, the switch comes at i = 900: ROWIDs 1 to 900 are in
    // the main file, 901 to 1000 in the log. If none are wanted there, i never gets this far and
    // the switch is made after the loop.
    if (i == shape.messages - in_wal) {
      // Everything so far goes into the main file; the rest stays in the log.
      TRY(run(impl.db, "COMMIT; PRAGMA journal_mode = WAL"));
      TRY(db.analyze());
      sqlite3_db_config(impl.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      TRY(run(impl.db, "PRAGMA wal_autocheckpoint = 0; BEGIN"));
    }
    ChatInfo& chat = chats[which_chat(random)];
    const bool from_me = chance(0.45);
    // Each message has an equal slice of the eight years and sits in its middle, plus less than a
    // second at random. With a million messages a slice is about 252 seconds, so the random part
    // cannot upset the order.
    const auto date =
        static_cast<std::int64_t>(first + span * (i + 0.5) / shape.messages) + pick(0, 999999999);
    // Bodies name their message (attachment guids, links): ROWIDs are given.
    const std::int64_t message = i + 1;
    MessageRow row;
    row.rowid = message;
    row.guid = generated_guid(message);
    row.chat = chat.rowid;
    // The user's own messages in a group have no handle (0). In a one-to-one chat the only member
    // is the other person, and both directions carry that handle.
    row.handle_id = from_me && chat.group
                        ? 0
                        : chat.members[static_cast<std::size_t>(pick(0, chat.members.size() - 1))];
    row.is_from_me = from_me ? 1 : 0;
    row.date = date;
    row.is_read = from_me ? 1 : (chance(0.03) ? 0 : 1);
    row.date_read = from_me ? 0 : date + 60000000000LL;
    // Six in ten rows have a NULL text column, so their words can only be had by decoding
    // attributedBody.
    const bool body_only = chance(0.6);

    // A tenth of the rows are reactions to one of the chat's recent
    // messages (about one in ten of them a removal), written as Messages
    // writes them: the reaction's own text, and its target and kind.
    if (!chat.recent.empty() && chance(0.10)) {
      const RecentMessage& target =
          chat.recent[static_cast<std::size_t>(pick(0, chat.recent.size() - 1))];
      const std::int64_t kind = pick(0, 6);
      const bool removal = chance(0.1);
      // Adding and removing differ by 1000: kind 2 is stored as 2002 when added and as 3002 when
      // removed. Only kind 6 carries an emoji of its own.
      row.associated_message_type = (removal ? 3000 : 2000) + kind;
      const int form = static_cast<int>(pick(0, 19));
      // The target is written in three ways: one reaction in twenty has the bare guid, one has
      // "bp:" before it, and the other eighteen have "p:0/". A reader has to strip the prefix to
      // find the message.
      row.associated_message_guid =
          form == 0 ? target.guid : (form == 1 ? "bp:" + target.guid : "p:0/" + target.guid);
      if (kind == 6) row.associated_message_emoji = kEmoji[static_cast<std::size_t>(pick(0, 2))];
      const std::string text = std::string(removal ? "Removed a reaction from “" : "Reacted to “") +
                               target.excerpt + "”";
      row.text = body_only ? SqlValue(nullptr) : SqlValue(text);
      row.attributed_body = SqlValue::blob(typedstream::encode(typedstream::plain(text)));
      TRY(impl.add_message(row));
      // A reaction uses up one of the `shape.messages` rows but is not added to `recent`, so
      // reactions and replies point only at ordinary messages.
      continue;
    }
    // Group events now and then: a member added or gone, a new name.
    if (chat.group && chance(0.01)) {
      // Event 0 is item_type 2 with a new title; 1 and 2 are item_type 1 with group_action_type 0
      // and 1 and the member concerned in other_handle; 3 is item_type 3 with neither. These rows
      // have no text and, like reactions, are not added to `recent`.
      const std::int64_t event = pick(0, 3);
      row.item_type = event == 0 ? 2 : (event == 3 ? 3 : 1);
      row.group_action_type = event == 2 ? 1 : 0;
      if (event == 0) row.group_title = "Group " + std::to_string(message);
      if (event == 1 || event == 2) {
        row.other_handle = chat.members[static_cast<std::size_t>(pick(0, chat.members.size() - 1))];
      }
      row.text = nullptr;
      TRY(impl.add_message(row));
      continue;
    }

    std::string text;
    const auto words = pick(1, 24);
    for (std::int64_t w = 0; w < words; ++w) {
      if (w > 0) text += ' ';
      text += kWords[static_cast<std::size_t>(pick(0, kWordCount - 1))];
    }
    const bool attachment = chance(0.04);
    // A third of the messages with attachments hold two or three.
    const std::int64_t attachments = attachment ? (chance(0.33) ? pick(2, 3) : 1) : 0;
    if (attachment && chance(0.5)) {
      // Attachments alone: one placeholder each.
      text.clear();
      for (std::int64_t a = 0; a < attachments; ++a) text += kPlaceholder;
    }
    const int body_shape = static_cast<int>(pick(0, 9));
    row.cache_has_attachments = attachment ? 1 : 0;
    // The text as a reader should see it, link included; `text` itself stays without the link,
    // because generated_body adds it again.
    std::string shown_text = generated_text(text, message, body_shape);
    if (from_me) {
      // Delivered a second later, read by most; a few failed.
      row.is_delivered = 1;
      row.date_delivered = date + 1000000000;
      if (chance(0.7)) row.date_read = date + 90000000000LL;
      // Runs after the delivery and read dates are set, because a failed message must have
      // neither.
      if (chance(0.002)) {
        row.error = 4;
        row.is_delivered = 0;
        row.date_delivered = 0;
        row.date_read = 0;
      }
      // Some edited: the body holds the new text, the summary the old one.
      if (!only_placeholders(text) && chance(0.01)) {
        plist::SummaryInfo info;
        info.edits[0] = {{date + 20000000000LL, shown_text}};
        info.parts[0] = {0, static_cast<std::int64_t>(typedstream::utf16_length(shown_text))};
        text += " (edited)";
        shown_text = generated_text(text, message, body_shape);
        row.date_edited = date + 30000000000LL;
        row.message_summary_info = SqlValue::blob(plist::summary_info(info));
      }
    }
    // One message in fifty is a reply to one of the chat's recent messages. The first message of a
    // chat has nothing to answer, hence the check for an empty list.
    if (!chat.recent.empty() && chance(0.02)) {
      row.thread_originator_guid =
          chat.recent[static_cast<std::size_t>(pick(0, chat.recent.size() - 1))].guid;
      row.thread_originator_part = "0:0:1";
    }
    row.text = body_only ? SqlValue(nullptr) : SqlValue(shown_text);
    row.attributed_body = SqlValue::blob(generated_body(text, message, body_shape));
    TRY(impl.add_message(row));
    for (std::int64_t a = 0; a < attachments; ++a) {
      const char* mime = kMimes[static_cast<std::size_t>(pick(0, 5))];
      AttachmentRow attachment_row;
      // The message row was inserted just above with this ROWID, so add_attachment can join to it
      // at once.
      attachment_row.message = message;
      // Only the path is stored; no file is written. The folder is the message number modulo 97,
      // so the second attachment of message 100 is "3/IMG_100_1.bin".
      attachment_row.filename = "~/Library/Messages/Attachments/" + std::to_string(message % 97) +
                                "/IMG_" + std::to_string(message) + "_" + std::to_string(a) +
                                ".bin";
      attachment_row.mime_type = mime != nullptr ? SqlValue(mime) : SqlValue(nullptr);
      attachment_row.total_bytes = pick(1000, 5000000);
      TRY(impl.add_attachment(attachment_row));
    }
    chat.recent.push_back({row.guid, text.substr(0, 24)});
    // Keeps the last 20 ordinary messages of the chat, so targets stay near the reactions and
    // replies that name them and memory does not grow with the store.
    if (chat.recent.size() > 20) chat.recent.erase(chat.recent.begin());
  }
  // Without messages for the log, the switch to WAL happens here and the close below may
  // checkpoint as usual. Otherwise only the last transaction is committed, and the settings made
  // at the switch keep it in the log.
  if (in_wal == 0) {
    TRY(run(impl.db, "COMMIT; PRAGMA journal_mode = WAL"));
    TRY(db.analyze());
  } else {
    TRY(run(impl.db, "COMMIT"));
  }
  db.close();
  return {};
}

// Counts join rows per chat, so a chat without messages cannot win and a store without any
// messages is an error. Among chats with equal counts any one may be returned.
Result<std::string> busiest_chat_identifier(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string message = error_of(db);
    sqlite3_close(db);
    return fail(message);
  }
  sqlite3_stmt* stmt = nullptr;
  std::string identifier;
  const char* sql =
      "SELECT c.chat_identifier FROM chat c JOIN chat_message_join cmj ON cmj.chat_id = c.ROWID "
      "GROUP BY c.ROWID ORDER BY COUNT(*) DESC LIMIT 1";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    identifier = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  // Copied before the connection closes, because SQLite owns the message text.
  std::string message = error_of(db);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (identifier.empty()) return fail("no chat with messages: " + message);
  return identifier;
}

// Replaces pages `first` to `last`, both included and counted from 1, with pseudo-random bytes;
// the same seed gives the same bytes. Page 1 holds the database header, so a range from 1 destroys
// that too. Opening for reading and writing neither creates nor shortens the file.
Result<void> overwrite_pages(const std::string& path, int first, int last, std::uint64_t seed) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) return fail("cannot open " + path);
  unsigned char header[18] = {};
  file.read(reinterpret_cast<char*>(header), sizeof header);
  if (!file) return fail("cannot read the header of " + path);
  // Bytes 16-17: the page size, big-endian, 1 meaning 65536.
  std::size_t page_size = (std::size_t{header[16]} << 8) | header[17];
  if (page_size == 1) page_size = 65536;
  std::mt19937_64 random(seed);
  std::string bytes(page_size, '\0');
  for (int page = first; page <= last; ++page) {
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
    // With 4096-byte pages, page 3 starts at byte 8192.
    file.seekp(static_cast<std::streamoff>((page - 1) * page_size));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  file.flush();
  // A stream stays failed after its first error, so one check after the flush covers all the
  // writes.
  if (!file) return fail("cannot write " + path);
  return {};
}

namespace {

// Waits for the child `pid` and tells whether it exited with status 0.
bool reaped_cleanly(int pid) {
  int status = 0;
  // A signal can interrupt the wait, which is then repeated; any other error means there is no
  // such child to wait for.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Starts the sqlite3 tool, has it lock the store and returns once it reports the lock. The tool
// keeps the lock for as long as its input stays open, so the returned object decides how long the
// store is locked.
Result<StoreLock> StoreLock::take(const std::string& path) {
  auto child = TRY(base::spawn_piped("sqlite3", {"-bail", path}));
  // Takes over the process and the pipe before anything can fail: on an early return the
  // destructor closes the input and waits for the tool.
  StoreLock lock;
  lock.pid_ = child.pid;
  lock.input_ = child.stdin_write.release();
  // In exclusive locking mode the lock taken by the write is kept after it.
  // The tool stops at the first error (-bail), before saying "locked".
  TRY(base::write_all(lock.input_,
                      ".timeout 5000\n"
                      "PRAGMA locking_mode = EXCLUSIVE;\n"
                      "BEGIN EXCLUSIVE;\n"
                      "INSERT OR REPLACE INTO _SqliteDatabaseProperties VALUES ('lock', 'held');\n"
                      "COMMIT;\n"
                      ".shell echo locked\n"));
  std::string said;
  char buffer[64];
  ssize_t got = 0;
  while (said.find("locked\n") == std::string::npos &&
         (got = read(child.stdout_read.get(), buffer, sizeof buffer)) != 0) {
    if (got > 0) said.append(buffer, static_cast<std::size_t>(got));
    if (got < 0 && errno != EINTR) break;
  }
  if (said.find("locked\n") == std::string::npos) return fail("the sqlite3 tool took no lock");
  return lock;
}

// Leaves -1 in the source, so that its destructor neither closes the pipe nor waits for the
// process. take() relies on this when it returns the lock by value.
StoreLock::StoreLock(StoreLock&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), input_(std::exchange(other.input_, -1)) {}

StoreLock::~StoreLock() { release(); }

// The input is closed first: the tool ends at the end of its input, and waiting for it before that
// would never finish. Once the wait is over the process is gone and its lock with it. A second
// call does nothing.
void StoreLock::release() {
  if (input_ >= 0) ::close(std::exchange(input_, -1));
  if (pid_ > 0) reaped_cleanly(std::exchange(pid_, -1));
}

// Starts a shell that commits one message to `chat` after another, each through a sqlite3 process
// of its own, until the stop file appears. The shell ends with status 1 at the first commit that
// fails, which stop() then reports.
Result<CommittingWriter> CommittingWriter::start(const std::string& path, std::int64_t chat) {
  const std::string stop_file = path + ".stop-writer";
  // A stop file left from an earlier run would end the loop before its first commit.
  std::filesystem::remove(stop_file);
  // BEGIN IMMEDIATE takes the write lock at the start, waiting up to the timeout for it. Random
  // guids keep the rows distinct, and last_insert_rowid() is the message just added, since both
  // inserts run on one connection.
  const std::string sql =
      ".timeout 5000\n"
      "BEGIN IMMEDIATE;\n"
      "INSERT INTO message (guid, text, date, is_read) "
      "VALUES ('writer-' || hex(randomblob(16)), 'from the writer', 0, 1);\n"
      "INSERT INTO chat_message_join (chat_id, message_id, message_date) "
      "VALUES (" +
      std::to_string(chat) +
      ", last_insert_rowid(), 0);\n"
      "COMMIT;";
  const std::string script =
      "while [ ! -e \"$1\" ]; do echo \"$3\" | sqlite3 -bail \"$2\" || exit 1; done";
  // The second "sh" becomes $0, so the stop file is $1, the store $2 and the SQL $3. Passed as
  // arguments, paths with blanks need no quoting in the script.
  std::vector<std::string> args = {"sh", "-c", script, "sh", stop_file, path, sql};
  std::vector<char*> argv;
  // argv points into the strings of `args`, which must therefore stay unchanged until the process
  // is started. The list ends with a null pointer, as posix_spawnp requires.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, argv.data(), environ) != 0) {
    return fail("cannot start the writer");
  }
  CommittingWriter writer;
  writer.pid_ = pid;
  writer.stop_file_ = stop_file;
  return writer;
}

// The source keeps no pid, so its destructor neither writes a stop file nor waits; start() needs
// this to return the writer by value.
CommittingWriter::CommittingWriter(CommittingWriter&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stop_file_(std::move(other.stop_file_)) {}

CommittingWriter::~CommittingWriter() { stop(); }

// True only if all commits succeeded. False when one failed, or when the writer was already
// stopped or moved from, so the result counts only on the first call.
bool CommittingWriter::stop() {
  if (pid_ <= 0) return false;
  // The loop ends after the commit it is making.
  std::ofstream(stop_file_).put('\n');
  const bool clean = reaped_cleanly(std::exchange(pid_, -1));
  // Removed only after the shell has ended; earlier, the loop could miss the file and run on.
  std::filesystem::remove(stop_file_);
  return clean;
}

// Changes HOME for the whole process, so objects that overlap must be destroyed in reverse order
// for the first value to come back. mkdtemp replaces the X's in `pattern` with the name it chose.
TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "keelhaven-home-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = pattern;
  // Stays unset when there was no HOME, so the destructor can tell that from an empty one and
  // remove the variable again.
  if (const char* home = getenv("HOME"); home != nullptr) previous_home_ = home;
  setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  if (previous_home_) {
    setenv("HOME", previous_home_->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  // The error is collected and ignored, because an exception leaving a destructor would end the
  // test program.
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

// Only names the place under the temporary home; the file and its folders exist once something
// such as MessagesDb::create makes them.
std::string TempHome::chat_db_path() const { return path_ + "/Library/Messages/chat.db"; }

}  // namespace keelhaven::testing
