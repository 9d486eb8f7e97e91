/*
 * Builds the common request headers from the configured key and session token.
 */
#include "supabase_sync/settings.h"

namespace keelhaven::supabase_sync {

std::vector<std::pair<std::string, std::string>> SupabaseConfig::headers() const {
  // An empty token counts as none, so the key becomes the bearer.
  return {
      {"apikey", key},
      {"Authorization", "Bearer " + (access_token && !access_token->empty() ? *access_token : key)},
      {"Content-Type", "application/json"},
      {"Prefer", kPreferMerge},
  };
}

}  // namespace keelhaven::supabase_sync
