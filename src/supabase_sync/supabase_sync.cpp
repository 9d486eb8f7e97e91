#include "supabase_sync/supabase_sync.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "base/time.h"
#include "base/utf8.h"

namespace keelhaven::supabase_sync {
namespace {

constexpr const char* kConversationsPath = "/rest/v1/local_conversations";
constexpr const char* kMessagesPath = "/rest/v1/local_messages";
constexpr const char* kStatusPath = "/rest/v1/local_sync_status";
constexpr const char* kPlatform = "imessage";
constexpr std::size_t kSliceRows = 50;
constexpr std::uint64_t kConversationLimit = 100;
constexpr std::uint64_t kMessageLimit = 20;

// A conversation upload is answered with the id of every row it stored, so
// the ids asked for are exactly those of the rows just sent: a bounded answer
// however many conversations the user has stored, and no second request.
constexpr const char* kConversationUploadQuery = "?select=id,contact_id";

constexpr const char* kSkippedText = "date outside years 0001-9999";

nlohmann::json optional_text(const std::optional<std::string>& value) {
  if (value) return *value;
  return nullptr;
}

// Compact JSON text. Every text that reaches a row is valid UTF-8 already; an
// invalid sequence is replaced rather than thrown.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The rows of one JSON array, from `start` to `end`, as a compact body.
std::string slice_body(const std::vector<nlohmann::json>& rows, std::size_t start,
                       std::size_t end) {
  nlohmann::json slice = nlohmann::json::array();
  for (std::size_t i = start; i < end; ++i) slice.push_back(rows[i]);
  return compact(slice);
}

struct Uploaded {
  std::size_t stored = 0;  // rows of the slices stored
  std::optional<std::string> error;
};

// Uploads `rows` in slices of 50; the first slice not stored ends the upload.
Uploaded upload_in_slices(BackendCalls& backend, const char* path,
                          const std::vector<nlohmann::json>& rows) {
  Uploaded out;
  for (std::size_t start = 0; start < rows.size(); start += kSliceRows) {
    std::size_t end = std::min(rows.size(), start + kSliceRows);
    auto sent = backend.upsert({.path = path, .body = slice_body(rows, start, end)});
    if (!sent) {
      out.error = std::move(sent.error());
      break;
    }
    out.stored = end;
  }
  return out;
}

// The message rows of a conversation, each backend key once. The backend keys
// a message row by user, platform, conversation, time, direction, sender,
// text and attachment; one upsert may not name a key twice, so a repeated key
// keeps its first row, the newest.
struct MessageRows {
  std::vector<nlohmann::json> rows;
  std::size_t skipped = 0;  // messages whose time the backend cannot store
};

MessageRows build_message_rows(const std::vector<imessage::IMessageMessage>& messages,
                               const ConversationIds& ids, const std::string& user_id,
                               const std::string& platform) {
  using Key = std::tuple<std::string, std::string, bool, std::optional<std::string>,
                         std::optional<std::string>, std::optional<std::string>>;
  MessageRows out;
  std::set<Key> seen;
  for (const auto& message : messages) {
    auto found = ids.find(message.chat_id);
    if (found == ids.end()) continue;
    if (!storable_time(message.timestamp)) {
      ++out.skipped;
      continue;
    }
    Key key{found->second,  message.timestamp, message.is_from_me,
            message.sender, message.content,   message.attachment_path};
    if (!seen.insert(std::move(key)).second) continue;
    out.rows.push_back(message_row(message, found->second, user_id, platform));
  }
  return out;
}

// Reads the conversation-id answer: an array of objects, each with exactly one
// `id` and one `contact_id`, both strings. Other members, at any depth, are
// skipped. The first fault makes the whole answer unreadable.
class ConversationIdReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  ConversationIdReader() = default;

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t) override { return scalar("a number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("a number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
  bool binary(binary_t&) override { return scalar("binary data"); }

  bool string(string_t& value) override {
    if (depth_ == 0) return refuse("expected an array, found a string");
    if (depth_ == 1) return refuse(element_name() + " is a string, expected an object");
    if (depth_ == 2 && field_) {
      (*field_ == Field::kId ? id_ : contact_id_) = std::move(value);
      field_.reset();
    }
    return true;
  }

  bool start_object(std::size_t) override {
    if (depth_ == 0) return refuse("expected an array, found an object");
    if (depth_ == 2 && field_) return refuse(field_text() + " is an object, expected a string");
    if (depth_ == 1) {
      id_.reset();
      contact_id_.reset();
    }
    ++depth_;
    return true;
  }

  bool key(string_t& name) override {
    if (depth_ != 2) return true;
    field_.reset();
    if (name == "id") {
      if (id_ || seen_id_) return refuse(element_name() + " has member \"id\" twice");
      seen_id_ = true;
      field_ = Field::kId;
    } else if (name == "contact_id") {
      if (contact_id_ || seen_contact_id_)
        return refuse(element_name() + " has member \"contact_id\" twice");
      seen_contact_id_ = true;
      field_ = Field::kContactId;
    }
    return true;
  }

  bool end_object() override {
    --depth_;
    if (depth_ == 1) {
      if (!id_) return refuse(element_name() + " has no member \"id\"");
      if (!contact_id_) return refuse(element_name() + " has no member \"contact_id\"");
      ids_[std::move(*contact_id_)] = std::move(*id_);
      id_.reset();
      contact_id_.reset();
      seen_id_ = seen_contact_id_ = false;
      ++index_;
    }
    return true;
  }

  bool start_array(std::size_t) override {
    if (depth_ == 1) return refuse(element_name() + " is an array, expected an object");
    if (depth_ == 2 && field_) return refuse(field_text() + " is an array, expected a string");
    ++depth_;
    return true;
  }

  bool end_array() override {
    --depth_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    // The reader's text may quote the offending bytes: keep it valid UTF-8.
    if (error_.empty()) error_ = base::utf8_lossy(error.what());
    return false;
  }

  const std::string& error() const { return error_; }
  ConversationIds take() { return std::move(ids_); }

 private:
  enum class Field { kId, kContactId };

  bool scalar(const char* found) {
    if (depth_ == 0) return refuse(std::string("expected an array, found ") + found);
    if (depth_ == 1) return refuse(element_name() + " is " + found + ", expected an object");
    if (depth_ == 2 && field_) return refuse(field_text() + " is " + found + ", expected a string");
    return true;
  }

  bool refuse(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  std::string element_name() const { return "element " + std::to_string(index_); }
  std::string field_text() const {
    return element_name() + " member \"" + (*field_ == Field::kId ? "id" : "contact_id") + "\"";
  }

  std::size_t depth_ = 0;       // 1 inside the array, 2 inside one of its objects
  std::size_t index_ = 0;       // position of the current element in the array
  std::optional<Field> field_;  // the wanted member whose value comes next
  std::optional<std::string> id_;
  std::optional<std::string> contact_id_;
  bool seen_id_ = false;
  bool seen_contact_id_ = false;
  ConversationIds ids_;
  std::string error_;
};

}  // namespace

nlohmann::json conversation_row(const imessage::IMessageConversation& conversation,
                                const std::string& user_id, const std::string& platform) {
  nlohmann::json row = nlohmann::json::object();
  row["contact_id"] = conversation.contact_id;
  // The name the user knows the conversation by (records built before
  // naming fall back to the chat's own).
  const std::string& name =
      conversation.name.empty() ? conversation.display_name : conversation.name;
  row["contact_name"] = name;
  row["contact_phone"] = conversation.contact_id;
  row["group_name"] = conversation.is_group ? nlohmann::json(name) : nlohmann::json(nullptr);
  row["group_participants"] = conversation.participants;
  row["is_group"] = conversation.is_group;
  row["last_message"] = optional_text(conversation.last_message);
  row["last_message_at"] =
      conversation.last_message_at && storable_time(*conversation.last_message_at)
          ? nlohmann::json(*conversation.last_message_at)
          : nlohmann::json(nullptr);
  row["platform"] = platform;
  row["unread_count"] = conversation.unread_count;
  row["updated_at"] = base::now_rfc3339();
  row["user_id"] = user_id;
  return row;
}

namespace {

// The lists as the page gives them (get_imessage_messages).
nlohmann::json reactions_json(const imessage::IMessageMessage& message) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& reaction : message.reactions) {
    out.push_back({{"type", reaction.type},
                   {"emoji", optional_text(reaction.emoji)},
                   {"sender", optional_text(reaction.sender)},
                   {"is_from_me", reaction.is_from_me},
                   {"timestamp", reaction.timestamp}});
  }
  return out;
}

nlohmann::json attachments_json(const imessage::IMessageMessage& message) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& attachment : message.attachments) {
    out.push_back({{"path", optional_text(attachment.path)},
                   {"mime", optional_text(attachment.mime)},
                   {"name", optional_text(attachment.name)},
                   {"size", attachment.size},
                   {"is_sticker", attachment.is_sticker},
                   {"is_audio", attachment.is_audio}});
  }
  return out;
}

}  // namespace

std::string message_status(const imessage::IMessageMessage& message) {
  if (message.unsent) return "deleted";
  if (message.is_from_me && message.delivery) {
    // The backend knows no "sending": the message has left as far as it shows.
    return *message.delivery == "sending" ? "sent" : *message.delivery;
  }
  return message.is_read ? "read" : (message.is_from_me ? "sent" : "delivered");
}

nlohmann::json message_row(const imessage::IMessageMessage& message,
                           const std::string& conversation_id, const std::string& user_id,
                           const std::string& platform) {
  const bool deleted = message.unsent;
  nlohmann::json row = nlohmann::json::object();
  row["attachments"] = deleted ? nlohmann::json::array() : attachments_json(message);
  row["content"] = deleted ? nlohmann::json(nullptr) : optional_text(message.content);
  row["content_type"] = message.content_type;
  row["conversation_id"] = conversation_id;
  row["edited_at"] = deleted ? nlohmann::json(nullptr) : optional_text(message.edited_at);
  row["external_id"] =
      message.guid.empty() ? nlohmann::json(nullptr) : nlohmann::json(message.guid);
  row["is_from_me"] = message.is_from_me;
  row["media_url"] = deleted ? nlohmann::json(nullptr) : optional_text(message.attachment_path);
  row["platform"] = platform;
  row["reactions"] = deleted ? nlohmann::json::array() : reactions_json(message);
  row["reply_to"] = optional_text(message.reply_to_guid);
  row["sender_id"] = optional_text(message.sender);
  // The Contacts name of whoever wrote it. The user's own messages in a
  // one-to-one chat carry the other party as their handle: no name there.
  row["sender_name"] = message.sender_name && !message.is_from_me ? *message.sender_name
                       : message.sender                           ? *message.sender
                                        : (message.is_from_me ? "Moi" : "Inconnu");
  row["status"] = message_status(message);
  row["timestamp"] = message.timestamp;
  row["user_id"] = user_id;
  return row;
}

nlohmann::json status_row(const std::string& user_id, const std::string& platform, bool online,
                          std::uint64_t total_conversations, std::uint64_t total_unread) {
  nlohmann::json row = nlohmann::json::object();
  row["user_id"] = user_id;
  row["platform"] = platform;
  row["last_sync_at"] = base::now_rfc3339();
  row["is_online"] = online;
  row["total_conversations"] = total_conversations;
  row["total_unread"] = total_unread;
  row["updated_at"] = base::now_rfc3339();
  return row;
}

bool storable_time(const std::string& time) {
  // The year is four digits unless it lies outside 0000..9999, when it
  // carries a sign; year 0 does not exist for the backend.
  if (time.size() < 5 || time[4] != '-') return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (time[i] < '0' || time[i] > '9') return false;
  return time.compare(0, 4, "0000") != 0;
}

Result<ConversationIds> parse_conversation_ids(const std::string& body) {
  ConversationIdReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(body, &reader);
  } catch (const std::exception& error) {
    return fail("Parse error: " + base::utf8_lossy(error.what()));
  }
  if (!ok) {
    return fail("Parse error: " +
                (reader.error().empty() ? std::string("unreadable answer") : reader.error()));
  }
  return reader.take();
}

Result<StoredConversations> sync_conversations(
    BackendCalls& backend, const std::vector<imessage::IMessageConversation>& conversations,
    const std::string& platform,
    const std::function<void(std::size_t done, std::size_t total)>& uploaded) {
  // An SMS and an iMessage chat with one number share their identifier: one
  // upsert may not name a key twice, and the first row is the newest.
  std::vector<nlohmann::json> rows;
  std::vector<std::string> contacts;
  std::set<std::string> seen;
  rows.reserve(conversations.size());
  for (const auto& conversation : conversations) {
    if (!seen.insert(conversation.contact_id).second) continue;
    rows.push_back(conversation_row(conversation, backend.settings().user_id, platform));
    contacts.push_back(conversation.contact_id);
  }

  const std::string path = std::string(kConversationsPath) + kConversationUploadQuery;
  const auto ids_of = [](const std::string& body) -> Result<void> {
    TRY(parse_conversation_ids(body));
    return {};
  };
  StoredConversations stored;
  for (std::size_t start = 0; start < rows.size(); start += kSliceRows) {
    std::size_t end = std::min(rows.size(), start + kSliceRows);
    const std::string body = TRY(backend.upsert({.path = path,
                                                 .body = slice_body(rows, start, end),
                                                 .answer = Answer::kRepresentation,
                                                 .rows = ids_of}));
    auto ids = parse_conversation_ids(body);
    if (ids) {
      std::size_t named = 0;
      for (std::size_t i = start; i < end; ++i) {
        auto found = ids->find(contacts[i]);
        if (found == ids->end()) continue;
        stored.ids[contacts[i]] = found->second;
        ++named;
      }
      if (named < end - start && !stored.unreadable) {
        stored.unreadable = "Parse error: the answer names " + std::to_string(named) + " of the " +
                            std::to_string(end - start) + " conversations sent";
      }
    } else if (!stored.unreadable) {
      stored.unreadable = ids.error();
    }
    if (uploaded) uploaded(end, rows.size());
  }
  return stored;
}

Result<void> update_sync_status(BackendCalls& backend, const std::string& platform, bool online,
                                std::uint64_t total_conversations, std::uint64_t total_unread) {
  auto row =
      status_row(backend.settings().user_id, platform, online, total_conversations, total_unread);
  TRY(backend.upsert(
      {.path = kStatusPath, .body = compact(row), .refused = "Supabase sync status error: "}));
  return {};
}

Result<void> update_sync_status(const SupabaseConfig& settings, const std::string& platform,
                                bool online, std::uint64_t total_conversations,
                                std::uint64_t total_unread) {
  BackendCalls backend(settings, TimeLimits{});
  return update_sync_status(backend, platform, online, total_conversations, total_unread);
}

Result<std::string> run_imessage_sync(const SupabaseConfig& settings,
                                      const ProgressCallback& progress, const TimeLimits& limits) {
  auto report = [&](SyncProgress::Phase phase, std::size_t done, std::size_t total) {
    if (progress) progress(SyncProgress{phase, done, total});
  };
  BackendCalls backend(settings, limits);

  // Without the conversations there is nothing true to write, the status
  // record included: the read's own words go back to the page.
  const std::vector<imessage::IMessageConversation> conversations =
      TRY(imessage::read_conversations(kConversationLimit));

  std::uint64_t unread = 0;
  for (const auto& conversation : conversations)
    unread += static_cast<std::uint64_t>(std::max<std::int32_t>(conversation.unread_count, 0));

  // Chats sharing an identifier read the same messages: each once.
  std::vector<const imessage::IMessageConversation*> distinct;
  std::set<std::string> seen;
  for (const auto& conversation : conversations)
    if (seen.insert(conversation.chat_id).second) distinct.push_back(&conversation);

  report(SyncProgress::Phase::kConversations, 0, distinct.size());
  auto stored = sync_conversations(backend, conversations, kPlatform,
                                   [&](std::size_t done, std::size_t total) {
                                     report(SyncProgress::Phase::kConversations, done, total);
                                   });
  if (!stored) return fail("Sync conversations failed: " + stored.error());

  std::uint64_t messages_total = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::string first_failure;
  auto note_failure = [&](const std::string& error) {
    if (failed++ == 0) first_failure = error;
  };
  // The messages of one conversation: stored, or the reason they are not.
  auto sync_messages = [&](const imessage::IMessageConversation& conversation) -> Result<void> {
    // Past the deadline, or with the backend silent, nothing more is read
    // or sent: each conversation left counts as failed.
    if (auto closed = backend.closed()) return fail(std::move(*closed));
    const auto messages = TRY(imessage::read_messages(conversation.chat_id, kMessageLimit));
    if (!stored->ids.count(conversation.chat_id)) {
      // Stored, but its id never came back: its messages cannot be tied to it.
      if (messages.empty()) return {};
      return fail(stored->unreadable.value_or("Parse error: no id for the conversation"));
    }
    auto built = build_message_rows(messages, stored->ids, settings.user_id, kPlatform);
    skipped += built.skipped;
    auto uploaded = upload_in_slices(backend, kMessagesPath, built.rows);
    messages_total += uploaded.stored;
    if (uploaded.error) return fail(std::move(*uploaded.error));
    return {};
  };
  report(SyncProgress::Phase::kMessages, 0, distinct.size());
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (auto done = sync_messages(*distinct[i]); !done) note_failure(done.error());
    report(SyncProgress::Phase::kMessages, i + 1, distinct.size());
  }

  auto status = update_sync_status(backend, kPlatform, true, conversations.size(), unread);

  std::string answer = "Synced " + std::to_string(conversations.size()) + " conversations, " +
                       std::to_string(messages_total) + " messages";
  if (failed > 0)
    answer += "; " + std::to_string(failed) + " conversations failed: " + first_failure;
  if (skipped > 0) answer += "; " + std::to_string(skipped) + " messages skipped: " + kSkippedText;
  if (!status) answer += "; status not updated: " + status.error();
  return answer;
}

Result<std::string> run_imessage_changes(const SupabaseConfig& settings,
                                         StoredConversationRows& stored, std::uint64_t messages,
                                         const ProgressCallback& progress,
                                         const TimeLimits& limits) {
  BackendCalls backend(settings, limits);
  const std::vector<imessage::IMessageConversation> conversations =
      TRY(imessage::read_conversations(std::numeric_limits<std::uint64_t>::max()));
  if (stored.url != settings.url || stored.user_id != settings.user_id) {
    stored = StoredConversationRows{.url = settings.url, .user_id = settings.user_id, .rows = {}};
  }
  std::uint64_t unread = 0;
  for (const auto& conversation : conversations)
    unread += static_cast<std::uint64_t>(std::max<std::int32_t>(conversation.unread_count, 0));

  // The rows as they are now, each contact once (its first, newest, chat).
  std::vector<imessage::IMessageConversation> changed;
  std::map<std::string, nlohmann::json> now;
  for (const auto& conversation : conversations) {
    if (now.count(conversation.contact_id)) continue;
    nlohmann::json row = conversation_row(conversation, settings.user_id, kPlatform);
    row.erase("updated_at");
    auto before = stored.rows.find(conversation.contact_id);
    if (before == stored.rows.end() || before->second != row) changed.push_back(conversation);
    now.emplace(conversation.contact_id, std::move(row));
  }
  if (progress) progress({SyncProgress::Phase::kConversations, 0, changed.size()});
  auto sent =
      sync_conversations(backend, changed, kPlatform, [&](std::size_t done, std::size_t total) {
        if (progress) progress({SyncProgress::Phase::kConversations, done, total});
      });
  if (!sent) {
    // What is stored now is unknown: every row goes again next time.
    stored.rows.clear();
    return fail("Sync conversations failed: " + sent.error());
  }
  stored.rows = std::move(now);

  auto status = update_sync_status(backend, kPlatform, true, conversations.size(), unread);
  std::string answer = "Synced " + std::to_string(conversations.size()) + " conversations, " +
                       std::to_string(messages) + " messages";
  if (!status) answer += "; status not updated: " + status.error();
  return answer;
}

Result<void> mark_offline(const SupabaseConfig& settings, const TimeLimits& limits) {
  BackendCalls backend(settings, limits);
  TRY(update_sync_status(backend, "imessage", false, 0, 0));
  TRY(update_sync_status(backend, "whatsapp", false, 0, 0));
  return {};
}

}  // namespace keelhaven::supabase_sync
