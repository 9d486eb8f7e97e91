// Reading conversations and messages from the Messages database, on the
// calling thread's read-only connection (kept open between its reads). The
// reference statements define the answers; where the store allows, the
// index-driven reads of fast_reads.cpp give the same answers faster. A read
// gives all its rows or fails: every statement runs to its end.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/time.h"
#include "imessage/fast_reads.h"
#include "imessage/imessage.h"
#include "imessage/message_details.h"
#include "imessage/names.h"
#include "imessage/queries.h"
#include "imessage/store.h"

namespace keelhaven::imessage {
namespace {

using detail::ReadPath;

Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The reference statement prepared and bound, so that its errors are the
// read's errors whichever path answers.
Result<detail::StmtHandle> prepare_reference(sqlite3* db, const char* sql) {
  auto stmt = detail::prepare(db, sql);
  if (!stmt) return fail(detail::prepare_error(db));
  return std::move(*stmt);
}

Result<void> bind_limit(sqlite3* db, sqlite3_stmt* stmt, int index, std::uint64_t limit) {
  // The same 64 bits: a limit of 2^63 or more reads as negative, i.e. no limit.
  if (sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(limit)) != SQLITE_OK) {
    return fail(detail::query_error(db));
  }
  return {};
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
  json["name"] = conversation.name;
  json["participant_names"] = Json::array();
  for (const auto& name : conversation.participant_names) {
    json["participant_names"].push_back(optional_json(name));
  }
  json["services"] = conversation.services;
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
  json["sender_name"] = optional_json(message.sender_name);
  detail::add_details_json(json, message);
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

namespace detail {
namespace {

// One read, in one snapshot. The reference statement is prepared and its
// parameters bound by `bind` first, so that its errors are the read's
// whichever path answers. Then `shown()` gives the statement of the page's
// answer (the same rows without reactions, with the columns the page's
// details come from); `fast()` answers where asked for and the store allows
// it, else the rows of the shown statement (of the reference statement where
// that cannot be prepared), each built by `build(stmt, shown)` (nothing
// drops the row); `finish` completes the records. A step that fails fails
// the read.
template <class Record, class Shown, class Bind, class Fast, class Build, class Finish>
Result<std::vector<Record>> run_read(sqlite3* db, const char* reference_sql, const Shown& shown,
                                     const Bind& bind, ReadPath path, ReadPath* used,
                                     const Fast& fast, const Build& build, const Finish& finish) {
  const ReadTransaction snapshot(db);
  StmtHandle reference = TRY(prepare_reference(db, reference_sql));
  TRY(bind(reference.get()));
  const std::string shown_sql = TRY(shown());

  std::vector<Record> records;
  if (path == ReadPath::fastest) {
    if (std::optional<std::vector<Record>> fast_records = TRY(fast())) {
      if (used != nullptr) *used = ReadPath::fastest;
      records = std::move(*fast_records);
      TRY(finish(records));
      return records;
    }
  }
  if (used != nullptr) *used = ReadPath::reference;
  StmtHandle with_details;
  sqlite3_stmt* stmt = reference.get();
  bool is_shown = false;
  if (auto prepared = prepare(db, shown_sql)) {
    with_details = std::move(*prepared);
    TRY(bind(with_details.get()));
    stmt = with_details.get();
    is_shown = true;
  } else if (is_store_failure(db)) {
    return fail(query_error(db));
  }
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (std::optional<Record> record = TRY(build(stmt, is_shown))) {
      records.push_back(std::move(*record));
    }
  }
  if (rc != SQLITE_DONE) return fail(query_error(db));
  TRY(finish(records));
  return records;
}

}  // namespace

Result<std::vector<IMessageConversation>> read_conversations(std::uint64_t limit, ReadPath path,
                                                             ReadPath* used) {
  const std::string db_path = TRY(get_chat_db_path());
  struct stat info {};
  if (stat(db_path.c_str(), &info) != 0) {
    return fail("chat.db not found. Grant Full Disk Access to Keelhaven.");
  }
  // The limit counts conversations, each of which may gather several chats:
  // the statement lists every chat, and the list stops taking new ones.
  auto conversations = TRY(with_thread_connection(
      db_path, [&](sqlite3* db) -> Result<std::vector<IMessageConversation>> {
        const auto signed_limit = static_cast<std::int64_t>(limit);
        ConversationList list(db, signed_limit);
        std::shared_ptr<const MessageStatements> statements;
        std::optional<MessageLookup> newest;
        ReadPath taken = ReadPath::reference;
        auto read = TRY(run_read<IMessageConversation>(
            db, kConversationsQuery,
            [&]() -> Result<std::string> {
              statements = TRY(MessageStatements::of(db));
              return statements->conversations();
            },
            [&](sqlite3_stmt* stmt) {
              return bind_limit(db, stmt, 1, std::numeric_limits<std::uint64_t>::max());
            },
            path, &taken, [&] { return fast_conversations(db, *statements, signed_limit); },
            [&](sqlite3_stmt* stmt, bool shown) -> Result<std::optional<IMessageConversation>> {
              ConversationValues values;
              values.identifier = SqlValue::from_column(stmt, 1);
              if (!list.wants(values.identifier)) return std::nullopt;
              values.display_name = SqlValue::from_column(stmt, 2);
              values.style = SqlValue::from_column(stmt, 3);
              values.last_date = SqlValue::from_column(stmt, 5);
              values.unread = SqlValue::from_column(stmt, 6);
              if (!shown) {
                values.last_text = SqlValue::from_column(stmt, 4);
              } else if (const SqlValue rowid = SqlValue::from_column(stmt, 4); !rowid.is_null()) {
                // The newest message (reactions left out), by its ROWID.
                if (!newest) newest = TRY(MessageLookup::prepare(db, *statements));
                if (sqlite3_stmt* row = TRY(newest->find(rowid))) take_newest(row, values);
              }
              TRY(list.add(sqlite3_column_int64(stmt, 0), values));
              return std::nullopt;  // gathered in the list
            },
            [](std::vector<IMessageConversation>&) -> Result<void> { return {}; }));
        if (taken == ReadPath::reference) read = std::move(list).take();
        if (used != nullptr) *used = taken;
        return read;
      }));
  name_conversations(conversations, *contacts::current());
  return conversations;
}

Result<std::vector<IMessageMessage>> read_messages(const std::string& chat_id, std::uint64_t limit,
                                                   ReadPath path, ReadPath* used) {
  const std::string db_path = TRY(get_chat_db_path());
  auto messages =
      TRY(with_thread_connection(db_path, [&](sqlite3* db) -> Result<std::vector<IMessageMessage>> {
        std::shared_ptr<const MessageStatements> statements;
        auto page = TRY(run_read<ShownMessage>(
            db, kMessagesQuery,
            [&]() -> Result<std::string> {
              statements = TRY(MessageStatements::of(db));
              return statements->chat_page();
            },
            [&](sqlite3_stmt* stmt) -> Result<void> {
              if (sqlite3_bind_text64(stmt, 1, chat_id.data(), chat_id.size(), SQLITE_TRANSIENT,
                                      SQLITE_UTF8) != SQLITE_OK) {
                return fail(query_error(db));
              }
              return bind_limit(db, stmt, 2, limit);
            },
            path, used,
            [&] {
              return fast_messages(db, *statements, chat_id, static_cast<std::int64_t>(limit));
            },
            [&](sqlite3_stmt* stmt, bool shown) -> Result<std::optional<ShownMessage>> {
              if (shown) return shown_message_from_row(stmt, chat_id);
              auto message = message_from_row(stmt, chat_id, -1);
              if (!message) return std::nullopt;
              return ShownMessage{std::move(*message), {}};
            },
            [&](std::vector<ShownMessage>& records) {
              return add_page_details(db, *statements, records);
            }));
        return records_of(std::move(page));
      }));
  name_senders(messages, *contacts::current());
  return messages;
}

}  // namespace detail

Result<std::vector<IMessageConversation>> read_conversations(std::uint64_t limit) {
  return detail::read_conversations(limit, ReadPath::fastest);
}

Result<std::vector<IMessageMessage>> read_messages(const std::string& chat_id,
                                                   std::uint64_t limit) {
  return detail::read_messages(chat_id, limit, ReadPath::fastest);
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
