// The release manifest as the update server sends it.
//
// Invariant: reading (the publication date's check included) never crashes;
// an accepted manifest's version writes back to a text that reads as the
// same version (so the offer shows what the server meant).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  (void)keelhaven::updater::is_rfc3339(input);
  auto manifest = keelhaven::updater::parse_manifest(input);
  if (!manifest) return 0;
  auto again = keelhaven::updater::parse_version(manifest->version.to_string());
  if (!again || *again != manifest->version) std::abort();
  if (again->to_string() != manifest->version.to_string()) std::abort();
  return 0;
}
