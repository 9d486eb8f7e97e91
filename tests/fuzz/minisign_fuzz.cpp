// Minisign public keys and signatures as the release manifest and the
// configuration carry them (base64 of the text files).
//
// Input: <signature, base64> NUL <signed data>; an input without a NUL byte
// is read as a public key instead.
// Invariant: reading never crashes; a signature is judged the same way over
// the data in memory and over the same data in a file (the updater's path);
// and a signature that is accepted for some data is refused for that data
// with one more byte.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/process.h"
#include "updater/minisign.h"

namespace {

using keelhaven::updater::decode_public_key;
using keelhaven::updater::PublicKey;

// A key made for this target; the seeds hold signatures that it accepts.
constexpr const char* kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjFEQTA2NTc5MUJBNUJGOQpSV1Q1VzdxUlZ3YmFZ"
    "YVlSRVBMeHRpMFdHR0dvejBrUE1UNlYyK05kVHRMWDRQWW5MY1R4M2Y1Zwo=";

const PublicKey& key() {
  static const PublicKey decoded = [] {
    auto read = decode_public_key(kPublicKey);
    if (!read) std::abort();
    return *read;
  }();
  return decoded;
}

keelhaven::Result<std::string> verify_through_file(std::string_view data,
                                                   std::string_view signature) {
  keelhaven::base::Fd file(memfd_create("archive", MFD_CLOEXEC));
  if (!file || !keelhaven::base::write_all(file.get(), data)) std::abort();
  return keelhaven::updater::verify_file_signature(file.get(), signature, key());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) {
    auto read = decode_public_key(input);
    if (read) {
      // Reading is a function of the text.
      auto again = decode_public_key(std::string(input));
      if (!again || again->key != read->key || again->key_id != read->key_id) std::abort();
    }
    return 0;
  }
  const std::string_view signature = input.substr(0, nul);
  const std::string_view data = input.substr(nul + 1);
  auto in_memory = keelhaven::updater::verify_signature(data, signature, key());
  auto from_file = verify_through_file(data, signature);
  if (in_memory.has_value() != from_file.has_value()) std::abort();
  if (!in_memory && in_memory.error() != from_file.error()) std::abort();
  if (in_memory) {
    const std::string longer = std::string(data) + '\n';
    if (keelhaven::updater::verify_signature(longer, signature, key())) std::abort();
  }
  return 0;
}
