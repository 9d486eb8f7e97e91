// Reading conversations and messages from the Messages database. Every read
// opens its own read-only connection, runs one statement and closes both on
// every path.
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "base/utf8.h"
#include "imessage/imessage.h"
#include "imessage/queries.h"

namespace keelhaven::imessage {
namespace {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// One connection and its one prepared statement. The statement is declared
// after the connection so that it is finalized first.
struct Query {
  DbHandle db;
  StmtHandle stmt;
};

std::string db_message(sqlite3* db) { return sqlite3_errmsg(db); }

// Opens the database read-only and prepares `sql` on it.
Result<Query> open_and_prepare(const std::string& path, const char* sql) {
  Query query;
  if (path.find('\0') != std::string::npos) {
    return fail("Failed to open chat.db: file name contains a nul byte");
  }
  sqlite3* raw_db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  query.db.reset(raw_db);
  if (rc != SQLITE_OK) {
    std::string message = raw_db != nullptr ? db_message(raw_db) : sqlite3_errstr(rc);
    return fail("Failed to open chat.db: " + message);
  }
  sqlite3_stmt* raw_stmt = nullptr;
  if (sqlite3_prepare_v2(query.db.get(), sql, -1, &raw_stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw_stmt);
    return fail("SQL error: " + db_message(query.db.get()));
  }
  query.stmt.reset(raw_stmt);
  return query;
}

Result<void> bind_limit(const Query& query, int index, std::uint64_t limit) {
  // The same 64 bits: a limit of 2^63 or more reads as negative, i.e. no limit.
  if (sqlite3_bind_int64(query.stmt.get(), index, static_cast<sqlite3_int64>(limit)) != SQLITE_OK) {
    return fail("Query error: " + db_message(query.db.get()));
  }
  return {};
}

// Column decoding. Each reader returns false when the column's storage class
// or content does not fit, which drops the row.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  bool text(int column, std::string& out) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return false;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    std::string_view view(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size));
    if (!base::is_valid_utf8(view)) return false;
    out.assign(view);
    return true;
  }

  bool optional_text(int column, std::optional<std::string>& out) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
      out.reset();
      return true;
    }
    std::string value;
    if (!text(column, value)) return false;
    out = std::move(value);
    return true;
  }

  bool boolean(int column, bool& out) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return false;
    out = sqlite3_column_int64(stmt_, column) != 0;
    return true;
  }

  bool int32(int column, std::int32_t& out) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return false;
    const sqlite3_int64 value = sqlite3_column_int64(stmt_, column);
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
      return false;
    }
    out = static_cast<std::int32_t>(value);
    return true;
  }

  bool int64(int column, std::int64_t& out) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return false;
    out = sqlite3_column_int64(stmt_, column);
    return true;
  }

  bool date(int column, double& out) const {
    switch (sqlite3_column_type(stmt_, column)) {
      case SQLITE_INTEGER:
        out = static_cast<double>(sqlite3_column_int64(stmt_, column));
        return true;
      case SQLITE_FLOAT:
        out = sqlite3_column_double(stmt_, column);
        return true;
      default:
        return false;
    }
  }

  bool optional_date(int column, std::optional<double>& out) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
      out.reset();
      return true;
    }
    double value = 0;
    if (!date(column, value)) return false;
    out = value;
    return true;
  }

 private:
  sqlite3_stmt* stmt_;
};

std::string content_type_for(bool has_attachment, const std::optional<std::string>& mime) {
  if (!has_attachment) return "text";
  if (!mime || mime->size() < 6) return "file";
  const std::string_view prefix = std::string_view(*mime).substr(0, 6);
  if (prefix == "image/") return "image";
  if (prefix == "video/") return "video";
  if (prefix == "audio/") return "audio";
  return "file";
}

Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

void to_json(Json& json, const IMessageConversation& conversation) {
  json = Json::object();
  json["chat_id"] = conversation.chat_id;
  json["display_name"] = conversation.display_name;
  json["contact_id"] = conversation.contact_id;
  json["is_group"] = conversation.is_group;
  json["last_message"] = optional_json(conversation.last_message);
  json["last_message_at"] = optional_json(conversation.last_message_at);
  json["unread_count"] = conversation.unread_count;
  json["participants"] = Json::array();
  for (const auto& participant : conversation.participants) {
    json["participants"].push_back(participant);
  }
}

void to_json(Json& json, const IMessageMessage& message) {
  json = Json::object();
  json["id"] = message.id;
  json["chat_id"] = message.chat_id;
  json["sender"] = optional_json(message.sender);
  json["is_from_me"] = message.is_from_me;
  json["content"] = optional_json(message.content);
  json["content_type"] = message.content_type;
  json["timestamp"] = message.timestamp;
  json["is_read"] = message.is_read;
  json["has_attachment"] = message.has_attachment;
  json["attachment_path"] = optional_json(message.attachment_path);
  json["attachment_mime"] = optional_json(message.attachment_mime);
}

Result<std::string> get_chat_db_path() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
    home = env;
  } else {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
      buffer.resize(buffer.size() * 2);
    }
    if (found != nullptr && found->pw_dir != nullptr) home = found->pw_dir;
  }
  if (home.empty()) return fail("Cannot find home directory");
  if (home.back() != '/') home += '/';
  return home + "Library/Messages/chat.db";
}

Result<std::vector<IMessageConversation>> read_conversations(std::uint64_t limit) {
  const std::string path = TRY(get_chat_db_path());
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    return fail("chat.db not found. Grant Full Disk Access to Keelhaven.");
  }
  Query query = TRY(open_and_prepare(path, detail::kConversationsQuery));
  TRY(bind_limit(query, 1, limit));

  std::vector<IMessageConversation> conversations;
  const Row row(query.stmt.get());
  while (sqlite3_step(query.stmt.get()) == SQLITE_ROW) {
    std::string identifier;
    std::optional<std::string> display_name;
    std::int32_t style = 0;
    std::optional<std::string> last_message;
    std::optional<double> last_date;
    std::int32_t unread = 0;
    if (!row.text(1, identifier) || !row.optional_text(2, display_name) || !row.int32(3, style) ||
        !row.optional_text(4, last_message) || !row.optional_date(5, last_date) ||
        !row.int32(6, unread)) {
      continue;
    }
    IMessageConversation& conversation = conversations.emplace_back();
    conversation.display_name = display_name ? std::move(*display_name) : identifier;
    conversation.chat_id = identifier;
    conversation.contact_id = std::move(identifier);
    conversation.is_group = style == 43;
    conversation.last_message = std::move(last_message);
    if (last_date) conversation.last_message_at = apple_timestamp_to_iso(*last_date);
    conversation.unread_count = unread;
  }
  return conversations;
}

Result<std::vector<IMessageMessage>> read_messages(const std::string& chat_id,
                                                   std::uint64_t limit) {
  const std::string path = TRY(get_chat_db_path());
  Query query = TRY(open_and_prepare(path, detail::kMessagesQuery));
  if (sqlite3_bind_text64(query.stmt.get(), 1, chat_id.data(), chat_id.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    return fail("Query error: " + db_message(query.db.get()));
  }
  TRY(bind_limit(query, 2, limit));

  std::vector<IMessageMessage> messages;
  const Row row(query.stmt.get());
  while (sqlite3_step(query.stmt.get()) == SQLITE_ROW) {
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
      continue;
    }
    IMessageMessage& message = messages.emplace_back();
    message.id = "imsg_" + std::to_string(rowid);
    message.chat_id = chat_id;
    message.sender = std::move(sender);
    message.is_from_me = is_from_me;
    message.content = std::move(text);
    message.content_type = content_type_for(has_attachment, attachment_mime);
    message.timestamp = apple_timestamp_to_iso(date);
    message.is_read = is_read;
    message.has_attachment = has_attachment;
    message.attachment_path = std::move(attachment_path);
    message.attachment_mime = std::move(attachment_mime);
  }
  return messages;
}

std::string apple_timestamp_to_iso(double date) {
  const double unix_seconds = date / 1000000000.0 + 978307200.0;
  // Truncation toward zero, saturating at the ends of the 64-bit range.
  std::int64_t seconds = 0;
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::isnan(unix_seconds)) {
    seconds = 0;
  } else if (unix_seconds >= kTwoTo63) {
    seconds = std::numeric_limits<std::int64_t>::max();
  } else if (unix_seconds <= -kTwoTo63) {
    seconds = std::numeric_limits<std::int64_t>::min();
  } else {
    seconds = static_cast<std::int64_t>(unix_seconds);
  }
  std::string text = base::format_rfc3339_seconds(seconds);
  if (text.empty()) return base::now_rfc3339();
  return text;
}

}  // namespace keelhaven::imessage
