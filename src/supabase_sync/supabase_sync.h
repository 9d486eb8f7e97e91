// Cloud sync to the user's Supabase project over PostgREST: settings, rows,
// requests, the iMessage sync run and the sync status record.
#pragma once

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

namespace keelhaven::supabase_sync {

struct SupabaseConfig {
  std::string url;
  std::string key;  // the project's publishable (anon) key, sent as `apikey`
  std::string user_id;
  // The signed-in user's session token; the bearer of every request when set.
  std::optional<std::string> access_token;

  // The four common headers, in order: apikey (the key), Authorization
  // ("Bearer " + the session token, or the key when there is none),
  // Content-Type, Prefer.
  std::vector<std::pair<std::string, std::string>> headers() const;
};

using ConversationIds = std::map<std::string, std::string>;  // contact_id -> backend id

// True when `time` is an RFC 3339 text whose year lies in 0001..9999, the
// years the backend's time columns take.
bool storable_time(const std::string& time);

// Rows (compact JSON, members in ascending name order, every member present).
// A `last_message_at` the backend cannot store is sent as null.
nlohmann::json conversation_row(const imessage::IMessageConversation& conversation,
                                const std::string& user_id, const std::string& platform);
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
// first rejected slice ends the upload with its error; a slice whose answer
// cannot be read, or lacks one of its contacts, leaves its contacts without
// ids and the upload goes on.
Result<StoredConversations> sync_conversations(
    const SupabaseConfig& settings,
    const std::vector<imessage::IMessageConversation>& conversations, const std::string& platform,
    const std::function<void(std::size_t done, std::size_t total)>& uploaded = nullptr);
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
// "Synced N conversations, M messages", followed by
// "; K conversations failed: <first error>" when message uploads failed and
// "; S messages skipped: ..." when message times could not be stored; or
// fails with "Sync conversations failed: ...". `progress` (optional) is called
// on the calling thread at the start of each phase and after each step.
Result<std::string> run_imessage_sync(const SupabaseConfig& settings,
                                      const ProgressCallback& progress = nullptr);
// Marks "imessage" then "whatsapp" offline.
Result<void> mark_offline(const SupabaseConfig& settings);

}  // namespace keelhaven::supabase_sync
