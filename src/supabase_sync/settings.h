// Where and as whom the cloud sync writes: the user's Supabase project.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The Prefer header of an upsert: rows with the key of a stored row replace it.
inline constexpr const char* kPreferMerge = "resolution=merge-duplicates";

}  // namespace keelhaven::supabase_sync
