// Internal to the imessage module: the read-only connection to the Messages
// database, prepared statements, SQLite values kept in their storage class
// with SQLite's own ordering, and the column decoding rules of the readers.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "imessage/imessage.h"

namespace keelhaven::imessage::detail {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// How long a connection waits for a lock another one holds (Messages writing,
// a first connection rebuilding the log's index) before its read fails with
// "database is locked".
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
// Changes it for the connections used from now on (for tests).
void set_busy_timeout(std::chrono::milliseconds timeout);

// Opens `path` read-only (no mutex, no create, no URI names) with the busy
// timeout. Fails with "Failed to open chat.db: " and SQLite's message.
Result<DbHandle> open_read_only(const std::string& path);

// What tells one file from another that replaced it at the same path. Inode
// numbers are reused at once on some file systems, so the creation time is
// part of it where the system gives one (and a file kept open keeps its own).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t born_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// The file at `path` now; nothing when there is none.
std::optional<FileIdentity> identify(const std::string& path);

// A read on the calling thread's connection to the store at `path`. Each
// thread keeps the connection of its last read open for the next one, as
// long as the path names the same file (a store replaced or removed and back
// gets a new connection) and the read left it clean; a read on another path
// (another HOME) replaces it. Open connections keep the log's index alive
// between reads, which spares each read rebuilding it. Declare it before the
// read's statements: the connection goes back when it goes.
class ThreadConnection {
 public:
  // Fails as open_read_only does.
  static Result<ThreadConnection> acquire(const std::string& path);
  ThreadConnection(ThreadConnection&& other) noexcept;
  ThreadConnection& operator=(ThreadConnection&&) = delete;
  ~ThreadConnection();

  sqlite3* get() const { return db_.get(); }
  // The read succeeded: the connection may serve the thread's next read.
  void keep() { keep_ = true; }

 private:
  ThreadConnection(std::string path, std::optional<FileIdentity> identity, DbHandle db)
      : path_(std::move(path)), identity_(identity), db_(std::move(db)) {}

  std::string path_;
  std::optional<FileIdentity> identity_;
  DbHandle db_;
  bool keep_ = false;
};

// `read` (given the connection) on the thread's connection to `path`, which
// stays open for the thread's next read when `read` succeeded.
template <class Read>
auto with_thread_connection(const std::string& path, const Read& read) -> decltype(read(nullptr)) {
  ThreadConnection connection = TRY(ThreadConnection::acquire(path));
  auto answer = read(connection.get());
  if (answer) connection.keep();
  return answer;
}

// Prepares `sql`; fails with SQLite's message alone.
Result<StmtHandle> prepare(sqlite3* db, std::string_view sql);

// True when the last failure on `db` came from the store's state (locked,
// unreadable, damaged, out of memory) rather than from a statement that does
// not fit the store (a missing table or column, a file that is no database).
bool is_store_failure(sqlite3* db);
// "Query error: " and SQLite's message, for a failed step (or a failed
// preparation where is_store_failure).
std::string query_error(sqlite3* db);
// A failed preparation: "SQL error: " and SQLite's message, or query_error's
// text for a failure of the store.
std::string prepare_error(sqlite3* db);

std::string db_message(sqlite3* db);

// A value as SQLite stored it.
struct SqlValue {
  struct Blob {
    std::string bytes;
  };
  std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob> value = nullptr;

  static SqlValue from_column(sqlite3_stmt* stmt, int column);
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
  // Binds the value as it is stored.
  int bind(sqlite3_stmt* stmt, int index) const;
};

// SQLite's ordering of values in ORDER BY with the BINARY collation: NULL,
// then numbers (integers and reals compared exactly), then texts, then blobs.
int compare(const SqlValue& a, const SqlValue& b);

// Column decoding. Each reader returns false when the column's storage class
// or content does not fit, which drops the row.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  bool text(int column, std::string& out) const;
  bool optional_text(int column, std::optional<std::string>& out) const;
  bool boolean(int column, bool& out) const;
  bool int32(int column, std::int32_t& out) const;
  bool int64(int column, std::int64_t& out) const;
  bool date(int column, double& out) const;
  bool optional_date(int column, std::optional<double>& out) const;

 private:
  sqlite3_stmt* stmt_;
};

// The same rules applied to a value read earlier.
bool decode_text(const SqlValue& value, std::string& out);
bool decode_optional_text(const SqlValue& value, std::optional<std::string>& out);
bool decode_int32(const SqlValue& value, std::int32_t& out);
bool decode_optional_date(const SqlValue& value, std::optional<double>& out);

// A message's shown text: `text` when it is not NULL, else the string
// archived in a non-empty attributedBody blob (null when it cannot be read).
std::optional<std::string> message_content(std::optional<std::string> text,
                                           const SqlValue& attributed_body);

// A message's content_type from its attachment flag and MIME type: "text"
// without the flag, else "image", "video" or "audio" by the type's first six
// bytes, else "file".
std::string content_type_for(bool has_attachment, const std::optional<std::string>& mime);

// Builds the record of a message row whose columns are, in order: ROWID,
// text, is_from_me, date, is_read, cache_has_attachments, sender_id,
// attachment_path, attachment_mime and (when `body_column` is not negative)
// attributedBody. Nothing when a column cannot be decoded.
std::optional<IMessageMessage> message_from_row(sqlite3_stmt* stmt, const std::string& chat_id,
                                                int body_column);

// The columns of one conversation row, as stored.
struct ConversationValues {
  SqlValue identifier;
  SqlValue display_name;
  SqlValue style;
  SqlValue last_text;
  SqlValue last_date;
  SqlValue unread;
  SqlValue last_body;
  // What the page shows of the newest message (message_details.h), once
  // read: it stands for the text and body above as the last message.
  std::optional<std::optional<std::string>> last_shown;
};

// Builds the record of a conversation row (participants left empty).
// Nothing when a column cannot be decoded.
std::optional<IMessageConversation> conversation_from_values(const ConversationValues& values);

// The handles joined to the chat with ROWID `chat` (chat_handle_join), in
// ascending handle ROWID, each id once. Empty when the store has no such
// table. Prepares its statement on first use. Fails with query_error's text.
class ParticipantReader {
 public:
  explicit ParticipantReader(sqlite3* db) : db_(db) {}
  Result<std::vector<std::string>> read(std::int64_t chat);

 private:
  sqlite3* db_;
  StmtHandle stmt_;
  bool unavailable_ = false;
};

// The conversation list in the making. Chats are added in list order
// (newest first); chats that share a chat_identifier (one person's iMessage,
// SMS and RCS chats) make one conversation: the first chat's record, with the
// unread counts summed, the participants and services of all in first-seen
// order, and the first chat's own name of them (see names.h). At most
// `limit` conversations (negative: no limit); later chats of a listed
// identifier still join theirs.
class ConversationList {
 public:
  ConversationList(sqlite3* db, std::int64_t limit);

  // True when a chat with this identifier joins the list: it is a text, and
  // its conversation is listed already or there is room for it.
  bool wants(const SqlValue& identifier) const;
  // Adds the chat with ROWID `chat`; a row that cannot be decoded is dropped.
  // Fails when the store cannot be read.
  Result<void> add(std::int64_t chat, const ConversationValues& values);
  std::vector<IMessageConversation> take() &&;

 private:
  sqlite3* db_;
  std::int64_t limit_;
  ParticipantReader participants_;
  StmtHandle service_;
  bool no_service_ = false;
  std::vector<IMessageConversation> conversations_;
  std::map<std::string, std::size_t, std::less<>> by_identifier_;
};

// A read transaction around several statements, so that they all see one
// snapshot while Messages writes. Ended when the object goes: declare it
// before the statements, which must be done by then.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db);
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  sqlite3* db_;
  bool open_ = false;
};

}  // namespace keelhaven::imessage::detail
