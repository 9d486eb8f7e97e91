// Cloud sync to the user's Supabase project over PostgREST: settings, rows,
// requests, the iMessage sync run and the sync status record.
#pragma once

#include <cstdint>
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
  std::string key;  // the project's publishable (anon) key
  std::string user_id;
  // The signed-in user's session token; the bearer of every request when set.
  std::optional<std::string> access_token;

  // The four common headers, in order: apikey, Authorization, Content-Type, Prefer.
  std::vector<std::pair<std::string, std::string>> headers() const;
};

using ConversationIds = std::map<std::string, std::string>;  // contact_id -> backend id

// Rows (compact JSON, members in ascending name order, every member present).
nlohmann::json conversation_row(const imessage::IMessageConversation& conversation,
                                const std::string& user_id, const std::string& platform);
nlohmann::json message_row(const imessage::IMessageMessage& message,
                           const std::string& conversation_id, const std::string& user_id,
                           const std::string& platform);
nlohmann::json status_row(const std::string& user_id, const std::string& platform, bool online,
                          std::uint64_t total_conversations, std::uint64_t total_unread);
// The path and query of the conversation-id query.
std::string conversation_ids_path(const std::string& user_id, const std::string& platform);
// Decodes the conversation-id answer strictly; fails with "Parse error: ...".
Result<ConversationIds> parse_conversation_ids(const std::string& body);

Result<void> sync_conversations(const SupabaseConfig& settings,
                                const std::vector<imessage::IMessageConversation>& conversations,
                                const std::string& platform);
Result<ConversationIds> fetch_conversation_ids(const SupabaseConfig& settings,
                                               const std::string& platform);
Result<std::size_t> sync_messages(const SupabaseConfig& settings,
                                  const std::vector<imessage::IMessageMessage>& messages,
                                  const ConversationIds& ids, const std::string& platform);
Result<void> update_sync_status(const SupabaseConfig& settings, const std::string& platform,
                                bool online, std::uint64_t total_conversations,
                                std::uint64_t total_unread);

// The iMessage sync run on a copy of the settings: answers
// "Synced N conversations, M messages" or "Sync conversations failed: ...".
Result<std::string> run_imessage_sync(const SupabaseConfig& settings);
// Marks "imessage" then "whatsapp" offline.
Result<void> mark_offline(const SupabaseConfig& settings);

}  // namespace keelhaven::supabase_sync
