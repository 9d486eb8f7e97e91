// The release manifest served at the updater endpoint.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "updater/version.h"

namespace keelhaven::updater {

// The platform keys looked up in "platforms", in this order.
inline constexpr const char* kPlatformKeys[] = {"darwin-aarch64-app", "darwin-aarch64"};

struct Manifest {
  Version version;        // leading "v"s dropped
  std::string url;        // the archive for this platform
  std::string signature;  // base64 of the minisign signature file
};

// Reads a manifest: "version" (or "name"), optional "notes" and "pub_date"
// (which must be valid RFC 3339 when present), and either "platforms" (first
// present key of kPlatformKeys; every entry needs "url" and "signature") or
// top-level "url" and "signature". Fails with a short description.
Result<Manifest> parse_manifest(std::string_view body);

// True for "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)" with real calendar
// values ("T" and "Z" also in lower case).
bool is_rfc3339(std::string_view text);

}  // namespace keelhaven::updater
