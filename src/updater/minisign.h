// Verification of minisign signatures (Ed25519) with libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace keelhaven::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads the base64 encoding of a minisign public key file (a comment line,
// then the key line).
Result<PublicKey> decode_public_key(std::string_view base64_text);

// Checks `signature_base64` (the base64 encoding of a minisign signature file)
// over `data` the way minisign's own verifier does: the algorithm (prehashed
// BLAKE2b-512 or the legacy form over the data itself), the key id, the
// signature over the data, and the global signature over the signature and its
// trusted comment. Reads `data` in place; nothing is copied. The value is the
// trusted comment, which the global signature vouches for.
Result<std::string> verify_signature(std::string_view data, std::string_view signature_base64,
                                     const PublicKey& key);

// The same check over the whole content of the regular file open as `fd`,
// read with positioned reads from its start: the prehashed form streams it
// through the hash; the legacy form maps it read-only. Nothing is copied
// into memory.
Result<std::string> verify_file_signature(int fd, std::string_view signature_base64,
                                          const PublicKey& key);

// decode_public_key then verify_signature.
Result<std::string> verify_signature(std::string_view data, std::string_view signature_base64,
                                     std::string_view public_key_base64);

}  // namespace keelhaven::updater
