// Cloud sync to the user's Supabase project over PostgREST: rows, the
// iMessage sync run and the sync status record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "imessage/imessage.h"
#include "supabase_sync/backend_calls.h"
#include "supabase_sync/settings.h"

namespace keelhaven::supabase_sync {

using ConversationIds = std::map<std::string, std::string>;  // contact_id -> backend id

// True when `time` is an RFC 3339 text whose year lies in 0001..9999, the
// years the backend's time columns take.
bool storable_time(const std::string& time);

// Rows (compact JSON, members in ascending name order, every member present).
// A `last_message_at` the backend cannot store is sent as null.
nlohmann::json conversation_row(const imessage::IMessageConversation& conversation,
                                const std::string& user_id, const std::string& platform);
// A message row: the message as the page sees it, under its own id
// (`external_id`, the store's guid). `status` follows delivery for the user's
// own messages ("sent" also while sending), is "read" or "delivered" for
// others', and "deleted" for a message taken back, whose row carries nothing
// of what it said (no content, media, attachments, reactions or edit).
std::string message_status(const imessage::IMessageMessage& message);
nlohmann::json message_row(const imessage::IMessageMessage& message,
                           const std::string& conversation_id, const std::string& user_id,
                           const std::string& platform);
nlohmann::json status_row(const std::string& user_id, const std::string& platform, bool online,
                          std::uint64_t total_conversations, std::uint64_t total_unread);
// Decodes the id answer of a conversation upload (an array of objects with
// string `id` and `contact_id`) strictly; fails with "Parse error: ...".
Result<ConversationIds> parse_conversation_ids(const std::string& body);

// What a conversation upload stored: the backend id of each uploaded contact,
// and the first fault of an answer that did not give them all.
struct StoredConversations {
  ConversationIds ids;
  std::optional<std::string> unreadable;  // "Parse error: ..."
};

// Upserts one row per distinct contact (the first of repeated ones, which is
// the newest) in slices of 50, each answered with the stored rows' ids.
// `uploaded` is told the number of rows stored so far after every slice. The
// first slice not stored ends the upload with its error; a slice stored whose
// answer cannot be read, or lacks one of its contacts, leaves its contacts
// without ids and the upload goes on.
Result<StoredConversations> sync_conversations(
    BackendCalls& backend, const std::vector<imessage::IMessageConversation>& conversations,
    const std::string& platform,
    const std::function<void(std::size_t done, std::size_t total)>& uploaded = nullptr);
// Writes the status record of `platform`; fails with "Supabase sync status
// error: ..." when it is not stored, or with the request's own failure.
Result<void> update_sync_status(BackendCalls& backend, const std::string& platform, bool online,
                                std::uint64_t total_conversations, std::uint64_t total_unread);
Result<void> update_sync_status(const SupabaseConfig& settings, const std::string& platform,
                                bool online, std::uint64_t total_conversations,
                                std::uint64_t total_unread);

// Where a run is: conversation rows stored, or conversations whose messages
// have been handled, out of the run's distinct conversations.
struct SyncProgress {
  enum class Phase { kConversations, kMessages };
  Phase phase;
  std::size_t done;
  std::size_t total;
};
using ProgressCallback = std::function<void(const SyncProgress&)>;

// The iMessage sync run on a copy of the settings: answers
// "Synced N conversations, M messages" (N conversations read, M message rows
// stored), followed by
// - "; K conversations failed: <first error>" for conversations whose messages
//   were not all stored: a failed message read, a refused or unanswered
//   upload, or none sent once the run's time was up or the backend had left a
//   request unanswered;
// - "; S messages skipped: ..." when message times could not be stored;
// - "; status not updated: <reason>" when the status record was not written.
// Fails with the read's own error when the conversations cannot be read (and
// then writes nothing), or with "Sync conversations failed: ..." when the
// conversations are not stored. `progress` (optional) is called on the
// calling thread at the start of each phase and after each step.
Result<std::string> run_imessage_sync(const SupabaseConfig& settings,
                                      const ProgressCallback& progress = nullptr,
                                      const TimeLimits& limits = {});

// The conversation rows a run last stored, for one project and user, without
// their `updated_at`: a run sends only the rows that differ.
struct StoredConversationRows {
  std::string url;
  std::string user_id;
  std::map<std::string, nlohmann::json> rows;  // by contact_id
};

// The run beside a live cloud copy, which uploads the messages itself: reads
// every conversation, upserts those whose row is not the one `stored` holds
// (slices of 50), writes the status record, and answers
// "Synced N conversations, M messages" (N conversations read, M = `messages`,
// what the cloud copy stored since the previous run), followed by
// "; status not updated: <reason>" when the record was not written. With
// nothing changed since the previous run it makes one request. Fails as
// run_imessage_sync does when the conversations cannot be read or stored.
Result<std::string> run_imessage_changes(const SupabaseConfig& settings,
                                         StoredConversationRows& stored, std::uint64_t messages,
                                         const ProgressCallback& progress = nullptr,
                                         const TimeLimits& limits = {});

// Time limits of mark_offline: its two writes are done in a minute or not at all.
inline constexpr TimeLimits kMarkOfflineLimits{.run = std::chrono::seconds(60),
                                               .request = std::chrono::seconds(30)};
// Marks "imessage" then "whatsapp" offline; the first failure ends it.
Result<void> mark_offline(const SupabaseConfig& settings,
                          const TimeLimits& limits = kMarkOfflineLimits);

}  // namespace keelhaven::supabase_sync
