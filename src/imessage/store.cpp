/*
 * Opens the Messages database read-only and turns its loosely typed rows into conversation and
 * message records. A thread's connection is parked in `idle_connection` after a read, and the next
 * read takes it back if the path still names the same file. Column values go through strict
 * decoders that report a wrong type instead of converting it, and the record builders then drop
 * the row. `ConversationList` is fed chat by chat, `wants` before `add`, merges chats that share
 * an identifier, and is emptied by `take`. Errors are sorted by `is_store_failure` into schema
 * differences, which callers can work around, and failures that end the read.
 */
#include "imessage/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <set>

#include "base/time.h"
#include "base/utf8.h"
#include "imessage/typedstream.h"

namespace keelhaven::imessage::detail {

std::string db_message(sqlite3* db) { return sqlite3_errmsg(db); }

namespace {

// Shared by all threads, hence atomic. It is applied when a connection is opened or taken from the
// idle slot, so a change does not reach one already in use.
std::atomic<int> busy_timeout_ms{static_cast<int>(kDefaultBusyTimeout.count())};

// The connection a thread's last read left open, with the path it was asked
// for and the file that path named when it was opened.
struct IdleConnection {
  std::string path;
  std::optional<FileIdentity> identity;
  DbHandle db;
};
// One slot per thread: connections are opened with SQLITE_OPEN_NOMUTEX, so SQLite does not
// serialize their use and two threads must not share one at the same time.
thread_local IdleConnection idle_connection;

}  // namespace

void set_busy_timeout(std::chrono::milliseconds timeout) {
  busy_timeout_ms = static_cast<int>(timeout.count());
}

Result<DbHandle> open_read_only(const std::string& path) {
  // `c_str()` would end at the NUL and SQLite would open a different, shorter path.
  if (path.find('\0') != std::string::npos) {
    return fail("Failed to open chat.db: file name contains a nul byte");
  }
  sqlite3* raw_db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before `rc` is looked at, because SQLite usually hands back a handle even when opening
  // fails, and that handle must be closed too. It is null when SQLite could not allocate one; the
  // message then comes from the code alone.
  DbHandle db(raw_db);
  if (rc != SQLITE_OK) {
    std::string message = raw_db != nullptr ? db_message(raw_db) : sqlite3_errstr(rc);
    return fail("Failed to open chat.db: " + message);
  }
  sqlite3_busy_timeout(db.get(), busy_timeout_ms);
  return db;
}

// Device and inode number tell files apart, but an inode number can be used again after a file is
// deleted; the birth time, where known, separates the old file from the new. Without an identity
// the connection is neither reused nor kept.
std::optional<FileIdentity> identify(const std::string& path) {
#if defined(__linux__)
  struct statx info {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &info) != 0) return std::nullopt;
  FileIdentity identity;
  identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  identity.inode = info.stx_ino;
  // The file system may not record a birth time. The mask says whether the field was filled in; if
  // not, `born_ns` keeps its default.
  if ((info.stx_mask & STATX_BTIME) != 0) {
    identity.born_ns = info.stx_btime.tv_sec * 1000000000LL + info.stx_btime.tv_nsec;
  }
  return identity;
#else
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  FileIdentity identity{info.st_dev, info.st_ino, 0};
#if defined(__APPLE__)
  identity.born_ns = info.st_birthtimespec.tv_sec * 1000000000LL + info.st_birthtimespec.tv_nsec;
#endif
  return identity;
#endif
}

Result<ThreadConnection> ThreadConnection::acquire(const std::string& path) {
  // Taken before the file is opened: should the path change in between, the
  // next read sees a file other than the one noted and opens it again.
  const std::optional<FileIdentity> identity = identify(path);
  IdleConnection& idle = idle_connection;
  if (idle.db && identity && idle.identity == identity && idle.path == path) {
    sqlite3_busy_timeout(idle.db.get(), busy_timeout_ms);
    // Moving the handle out empties the slot, so a second acquire on this thread during the read
    // opens a connection of its own instead of sharing this one.
    return ThreadConnection(path, identity, std::move(idle.db));
  }
  // The old file's connection goes before another is opened at its path.
  idle.db.reset();
  DbHandle db = TRY(open_read_only(path));
  return ThreadConnection(path, identity, std::move(db));
}

// The handle goes to the new object, and the destructor of the moved-from one finds `db_` empty
// and leaves the idle slot alone.
ThreadConnection::ThreadConnection(ThreadConnection&& other) noexcept
    : path_(std::move(other.path_)),
      identity_(other.identity_),
      db_(std::move(other.db_)),
      keep_(other.keep_) {}

ThreadConnection::~ThreadConnection() {
  // Kept only when nothing of the read is left: no statement, no transaction.
  if (!db_ || !keep_ || !identity_ || sqlite3_next_stmt(db_.get(), nullptr) != nullptr ||
      sqlite3_get_autocommit(db_.get()) == 0) {
    return;
  }
  // The slot may have been filled meanwhile by another read on this thread; that connection is
  // closed and the one released last stays.
  IdleConnection& idle = idle_connection;
  idle.db.reset();
  idle.path = std::move(path_);
  idle.identity = identity_;
  idle.db = std::move(db_);
}

// The error text is copied out of the connection at once, since a later call on it may replace the
// message. Callers that go on to ask `is_store_failure` must do so before using the connection
// again, for the same reason.
Result<StmtHandle> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    return fail(db_message(db));
  }
  return StmtHandle(raw);
}

// Tells a statement that does not suit this store from a store that could not be read. Callers
// answer the first by doing without the table or column and the second by failing the read, so a
// busy or damaged database is not mistaken for an older schema.
bool is_store_failure(sqlite3* db) {
  // The low byte is the primary code: the extended code 266 (SQLITE_IOERR_READ) becomes 10,
  // SQLITE_IOERR, and counts as a failure.
  switch (sqlite3_errcode(db) & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
    case SQLITE_ERROR:   // no such table or column, syntax
    case SQLITE_NOTADB:  // not a database at all
    case SQLITE_AUTH:
    case SQLITE_RANGE:
    case SQLITE_MISUSE:
      return false;
    default:
      return true;
  }
}

std::string query_error(sqlite3* db) { return "Query error: " + db_message(db); }

std::string prepare_error(sqlite3* db) {
  return is_store_failure(db) ? query_error(db) : "SQL error: " + db_message(db);
}

// Copies the value with its storage class, so it stays valid after the statement is stepped, reset
// or finalized. NULL leaves the default value in place.
SqlValue SqlValue::from_column(sqlite3_stmt* stmt, int column) {
  SqlValue out;
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      out.value = static_cast<std::int64_t>(sqlite3_column_int64(stmt, column));
      break;
    case SQLITE_FLOAT:
      out.value = sqlite3_column_double(stmt, column);
      break;
    case SQLITE_TEXT: {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      // Asked for after the text call, which may convert the value to UTF-8: the size is then that
      // of the converted bytes. Using it rather than the terminator keeps embedded NULs.
      const int size = sqlite3_column_bytes(stmt, column);
      out.value = std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size));
      break;
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, column));
      const int size = sqlite3_column_bytes(stmt, column);
      // SQLite returns a null pointer for a blob of length zero, and a std::string must not be
      // built from one.
      out.value = Blob{std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size))};
      break;
    }
    default:
      break;
  }
  return out;
}

// SQLITE_TRANSIENT makes SQLite take its own copy, so this value may go away before the statement
// runs. The result is SQLite's code, left for the caller to check.
int SqlValue::bind(sqlite3_stmt* stmt, int index) const {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    return sqlite3_bind_int64(stmt, index, *integer);
  }
  if (const auto* real = std::get_if<double>(&value))
    return sqlite3_bind_double(stmt, index, *real);
  if (const auto* text = std::get_if<std::string>(&value)) {
    return sqlite3_bind_text64(stmt, index, text->data(), text->size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  }
  if (const auto* blob = std::get_if<Blob>(&value)) {
    return sqlite3_bind_blob64(stmt, index, blob->bytes.data(), blob->bytes.size(),
                               SQLITE_TRANSIENT);
  }
  return sqlite3_bind_null(stmt, index);
}

namespace {

// The order of the classes is SQLite's own: NULL, then numbers, text and blobs. Integers and reals
// share a rank because they compare by value.
int rank(const SqlValue& v) {
  switch (v.value.index()) {
    case 0:
      return 0;  // NULL
    case 1:
    case 2:
      return 1;  // numbers
    case 3:
      return 2;  // text
    default:
      return 3;  // blob
  }
}

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// An integer against a real, exactly (as SQLite does it, without rounding
// the integer to a double).
int compare_integer_real(std::int64_t i, double r) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // The bounds differ because -2^63 fits in 64 bits and 2^63 does not; past these two tests the
  // cast below is in range.
  if (r < -kTwoTo63) return 1;
  if (r >= kTwoTo63) return -1;
  const auto truncated = static_cast<std::int64_t>(r);
  // With i = 9007199254740993 and r = 9007199254740992.0 the integers differ and the result is 1,
  // though as doubles the two would be equal.
  if (i != truncated) return i < truncated ? -1 : 1;
  const auto back = static_cast<double>(truncated);
  // The whole parts are equal, so the fraction decides: 2 against 2.5 gives -1, and -2 against
  // -2.5 gives 1.
  return r > back ? -1 : (r < back ? 1 : 0);
}

}  // namespace

// Gives -1, 0 or 1. Text and blobs compare byte by byte as unsigned values, a prefix coming first,
// as in SQLite's default BINARY collation; no locale or case folding enters.
int compare(const SqlValue& a, const SqlValue& b) {
  const int ra = rank(a);
  const int rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0:
      return 0;
    case 1: {
      const auto* ia = std::get_if<std::int64_t>(&a.value);
      const auto* ib = std::get_if<std::int64_t>(&b.value);
      if (ia != nullptr && ib != nullptr) return three_way(*ia, *ib);
      if (ia != nullptr) return compare_integer_real(*ia, std::get<double>(b.value));
      if (ib != nullptr) return -compare_integer_real(*ib, std::get<double>(a.value));
      return three_way(std::get<double>(a.value), std::get<double>(b.value));
    }
    case 2:
      return three_way(std::string_view(std::get<std::string>(a.value)),
                       std::string_view(std::get<std::string>(b.value)));
    default:
      return three_way(std::string_view(std::get<SqlValue::Blob>(a.value).bytes),
                       std::string_view(std::get<SqlValue::Blob>(b.value).bytes));
  }
}

bool Row::text(int column, std::string& out) const {
  // The type is checked first because `sqlite3_column_text` would turn a number into text and hide
  // the mismatch. On false `out` is left as it was.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return false;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  std::string_view view(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size));
  if (!base::is_valid_utf8(view)) return false;
  out.assign(view);
  return true;
}

// False means a value of the wrong kind, not a missing one: NULL succeeds with an empty `out`.
bool Row::optional_text(int column, std::optional<std::string>& out) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
    out.reset();
    return true;
  }
  std::string value;
  if (!text(column, value)) return false;
  out = std::move(value);
  return true;
}

bool Row::boolean(int column, bool& out) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return false;
  out = sqlite3_column_int64(stmt_, column) != 0;
  return true;
}

bool Row::int32(int column, std::int32_t& out) const {
  return decode_int32(SqlValue::from_column(stmt_, column), out);
}

bool Row::int64(int column, std::int64_t& out) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return false;
  out = sqlite3_column_int64(stmt_, column);
  return true;
}

bool Row::date(int column, double& out) const {
  std::optional<double> value;
  // NULL has to be refused here, since `optional_date` accepts it and would leave `value` empty
  // for the dereference below.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL || !optional_date(column, value)) {
    return false;
  }
  out = *value;
  return true;
}

bool Row::optional_date(int column, std::optional<double>& out) const {
  return decode_optional_date(SqlValue::from_column(stmt_, column), out);
}

bool decode_text(const SqlValue& value, std::string& out) {
  const auto* text = std::get_if<std::string>(&value.value);
  if (text == nullptr || !base::is_valid_utf8(*text)) return false;
  out = *text;
  return true;
}

bool decode_optional_text(const SqlValue& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  std::string text;
  if (!decode_text(value, text)) return false;
  out = std::move(text);
  return true;
}

// Out of range is refused, not wrapped: 2147483648 gives false. So does a real, even one with a
// whole value.
bool decode_int32(const SqlValue& value, std::int32_t& out) {
  const auto* integer = std::get_if<std::int64_t>(&value.value);
  if (integer == nullptr || *integer < std::numeric_limits<std::int32_t>::min() ||
      *integer > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  out = static_cast<std::int32_t>(*integer);
  return true;
}

bool decode_optional_date(const SqlValue& value, std::optional<double>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (const auto* integer = std::get_if<std::int64_t>(&value.value)) {
    // Integers above 2^53 may be rounded: near 7 * 10^17 doubles lie 128 apart, so such a
    // nanosecond date moves by at most 64.
    out = static_cast<double>(*integer);
    return true;
  }
  if (const auto* real = std::get_if<double>(&value.value)) {
    out = *real;
    return true;
  }
  return false;
}

// Text that is present wins even when it is empty; the body is decoded only for a NULL text.
std::optional<std::string> message_content(std::optional<std::string> text,
                                           const SqlValue& attributed_body) {
  if (text) return text;
  const auto* blob = std::get_if<SqlValue::Blob>(&attributed_body.value);
  if (blob == nullptr || blob->bytes.empty()) return std::nullopt;
  return typedstream::attributed_string_text(blob->bytes);
}

// The prefixes are six characters long and compared with case: "image/png" gives "image", while
// "IMAGE/png" or an attachment without a type gives "file".
std::string content_type_for(bool has_attachment, const std::optional<std::string>& mime) {
  if (!has_attachment) return "text";
  if (!mime || mime->size() < 6) return "file";
  const std::string_view prefix = std::string_view(*mime).substr(0, 6);
  if (prefix == "image/") return "image";
  if (prefix == "video/") return "video";
  if (prefix == "audio/") return "audio";
  return "file";
}

// The statement must deliver columns 0 to 8 in the order read below. A single column that does not
// decode drops the message; a negative `body_column` means that the statement has no body to fall
// back on.
std::optional<IMessageMessage> message_from_row(sqlite3_stmt* stmt, const std::string& chat_id,
                                                int body_column) {
  const Row row(stmt);
  std::int64_t rowid = 0;
  std::optional<std::string> text;
  bool is_from_me = false;
  double date = 0;
  bool is_read = false;
  bool has_attachment = false;
  std::optional<std::string> sender;
  std::optional<std::string> attachment_path;
  std::optional<std::string> attachment_mime;
  if (!row.int64(0, rowid) || !row.optional_text(1, text) || !row.boolean(2, is_from_me) ||
      !row.date(3, date) || !row.boolean(4, is_read) || !row.boolean(5, has_attachment) ||
      !row.optional_text(6, sender) || !row.optional_text(7, attachment_path) ||
      !row.optional_text(8, attachment_mime)) {
    return std::nullopt;
  }
  IMessageMessage message;
  message.id = "imsg_" + std::to_string(rowid);
  message.chat_id = chat_id;
  message.sender = std::move(sender);
  message.is_from_me = is_from_me;
  message.content = body_column >= 0
                        ? message_content(std::move(text), SqlValue::from_column(stmt, body_column))
                        : std::move(text);
  message.content_type = content_type_for(has_attachment, attachment_mime);
  message.timestamp = apple_timestamp_to_iso(date);
  message.is_read = is_read;
  message.has_attachment = has_attachment;
  message.attachment_path = std::move(attachment_path);
  message.attachment_mime = std::move(attachment_mime);
  return message;
}

std::optional<IMessageConversation> conversation_from_values(const ConversationValues& values) {
  std::string identifier;
  std::optional<std::string> display_name;
  std::int32_t style = 0;
  std::optional<std::string> last_text;
  std::optional<double> last_date;
  std::int32_t unread = 0;
  if (!decode_text(values.identifier, identifier) ||
      !decode_optional_text(values.display_name, display_name) ||
      !decode_int32(values.style, style) || !decode_optional_text(values.last_text, last_text) ||
      !decode_optional_date(values.last_date, last_date) || !decode_int32(values.unread, unread)) {
    return std::nullopt;
  }
  IMessageConversation conversation;
  // `identifier` is still needed here and for `chat_id`, so it is moved away only in the last of
  // the three uses. A display name that is empty but not NULL is kept as it is.
  conversation.display_name = display_name ? std::move(*display_name) : identifier;
  conversation.chat_id = identifier;
  conversation.contact_id = std::move(identifier);
  conversation.is_group = style == 43;
  // A set `last_shown` is taken as it stands, without looking at the text or the body.
  conversation.last_message = values.last_shown
                                  ? *values.last_shown
                                  : message_content(std::move(last_text), values.last_body);
  if (last_date) conversation.last_message_at = apple_timestamp_to_iso(*last_date);
  conversation.unread_count = unread;
  return conversation;
}

Result<std::vector<std::string>> ParticipantReader::read(std::int64_t chat) {
  std::vector<std::string> ids;
  if (unavailable_) return ids;
  if (!stmt_) {
    auto prepared =
        prepare(db_,
                "SELECT h.id FROM handle h WHERE h.ROWID IN "
                "(SELECT chj.handle_id FROM chat_handle_join chj WHERE chj.chat_id = ?1) "
                "ORDER BY h.ROWID");
    if (!prepared) {
      // Only a schema mismatch may set `unavailable_`, which makes later calls return no
      // participants without trying again; a failed read must not be remembered that way.
      if (is_store_failure(db_)) return fail(query_error(db_));
      // Older stores have no chat_handle_join.
      unavailable_ = true;
      return ids;
    }
    stmt_ = std::move(*prepared);
  }
  // The statement is kept from chat to chat. An earlier call that failed may have left it in
  // mid-run, and SQLite refuses to bind parameters until it is reset.
  sqlite3_reset(stmt_.get());
  sqlite3_bind_int64(stmt_.get(), 1, chat);
  std::set<std::string> seen;
  const Row row(stmt_.get());
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt_.get())) == SQLITE_ROW) {
    std::string id;
    // Several handles may carry the same id; the first by ROWID keeps its place. Handles whose id
    // is not valid text are passed over.
    if (row.text(0, id) && seen.insert(id).second) ids.push_back(std::move(id));
  }
  if (rc != SQLITE_DONE) return fail(query_error(db_));
  sqlite3_reset(stmt_.get());
  return ids;
}

ConversationList::ConversationList(sqlite3* db, std::int64_t limit)
    : db_(db), limit_(limit), participants_(db) {}

// With a limit of 2 and conversations A and B listed, another chat of A is still wanted, so that
// it can be merged, but C is not. A negative limit means no limit, and 0 takes nothing.
bool ConversationList::wants(const SqlValue& identifier) const {
  const auto* text = std::get_if<std::string>(&identifier.value);
  if (text == nullptr) return false;
  if (by_identifier_.find(*text) != by_identifier_.end()) return true;
  return limit_ < 0 || conversations_.size() < static_cast<std::uint64_t>(limit_);
}

Result<void> ConversationList::add(std::int64_t chat, const ConversationValues& values) {
  std::optional<IMessageConversation> conversation = conversation_from_values(values);
  if (!conversation) return {};
  std::optional<std::string> own_name;
  // The result can be ignored: `conversation_from_values` has already decoded the same value.
  // Unlike its display name, `own_name` does not fall back on the identifier.
  decode_optional_text(values.display_name, own_name);

  std::optional<std::string> service;
  if (!no_service_ && !service_) {
    auto prepared = prepare(db_, "SELECT c.service_name FROM chat c WHERE c.ROWID = ?1");
    if (prepared) {
      service_ = std::move(*prepared);
    } else if (is_store_failure(db_)) {
      return fail(query_error(db_));
    } else {
      no_service_ = true;  // a store without the column
    }
  }
  if (service_) {
    sqlite3_reset(service_.get());
    sqlite3_bind_int64(service_.get(), 1, chat);
    const int step = sqlite3_step(service_.get());
    if (step == SQLITE_ROW) {
      std::string name;
      if (Row(service_.get()).text(0, name) && !name.empty()) service = std::move(name);
    } else if (step != SQLITE_DONE) {
      return fail(query_error(db_));
    }
    // A statement left on its row would keep its read open, so it is reset as soon as the name has
    // been copied.
    sqlite3_reset(service_.get());
  }

  const auto [slot, added] = by_identifier_.try_emplace(conversation->chat_id, 0);
  if (added) {
    // An index, not a pointer, because the vector may move its elements as it grows. It is taken
    // before the push below and so names the new element.
    slot->second = conversations_.size();
    conversation->name = own_name.value_or("");
    conversation->participants = TRY(participants_.read(chat));
    if (service) conversation->services.push_back(std::move(*service));
    conversations_.push_back(std::move(*conversation));
    return {};
  }
  // The first chat added decides the last message, its time, the display name and the group flag.
  // Later chats add only to the unread count, participants and services, and supply a name if
  // there is none yet, so the order of the calls matters.
  IMessageConversation& merged = conversations_[slot->second];
  // Summed in 64 bits and then clamped: 2147483647 + 1 stays at 2147483647 instead of overflowing.
  const std::int64_t unread =
      static_cast<std::int64_t>(merged.unread_count) + conversation->unread_count;
  merged.unread_count = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      unread, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  for (std::string& participant : TRY(participants_.read(chat))) {
    if (std::find(merged.participants.begin(), merged.participants.end(), participant) ==
        merged.participants.end()) {
      merged.participants.push_back(std::move(participant));
    }
  }
  if (service && std::find(merged.services.begin(), merged.services.end(), *service) ==
                     merged.services.end()) {
    merged.services.push_back(std::move(*service));
  }
  if (merged.name.empty() && own_name) merged.name = std::move(*own_name);
  return {};
}

// Callable only on an expiring list, since it moves the conversations out while the index by
// identifier still refers to them.
std::vector<IMessageConversation> ConversationList::take() && { return std::move(conversations_); }

ReadTransaction::ReadTransaction(sqlite3* db) : db_(db) {
  // A plain BEGIN is deferred: the snapshot is fixed by the first read after it. If it fails, for
  // instance inside another transaction, no error is raised and `open_` keeps the destructor from
  // committing a transaction that is not its own.
  open_ = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
}

ReadTransaction::~ReadTransaction() {
  // This has to run before the `ThreadConnection` is destroyed, which keeps a connection only when
  // no transaction is open.
  if (open_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace keelhaven::imessage::detail
