/*
 * Verifies minisign signatures over an update archive, held in memory or open as a file, and
 * returns the trusted comment. Keys and signatures arrive as base64 of a whole minisign text file,
 * whose lines hold base64 again, so decoding happens twice. Both archive forms go through
 * read_signature, which parses the text and matches the key id, and then through check, which does
 * the cryptography. Between the two, the signature's algorithm decides whether check gets a
 * BLAKE2b-512 hash or the data itself.
 */
#include "updater/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/process.h"

namespace keelhaven::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;  // algorithm, key id, key
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;  // algorithm, key id, signature

Result<void> sodium_ready() {
  // The static makes initialisation run once, even with several threads. sodium_init returns 1
  // when the library was already set up, so only negative values count as failure.
  static const int status = sodium_init();
  if (status < 0) return fail("the cryptography library could not be initialised");
  return {};
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, std::string_view what) {
  // An upper bound for the decoded size: every 4 characters give at most 3 bytes, and the extra 3
  // cover a partial group. 10 characters reserve 9 bytes; the vector is cut to the real length
  // afterwards.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored, and because `end` is passed, decoding can stop early and still
  // return 0. Comparing `end` with the end of the text is what rejects trailing junk, a final
  // newline included.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail(std::string(what) + " is not valid base64");
  out.resize(length);
  return out;
}

// Splits into lines, dropping a CR before each LF and a final empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // The views point into `text`, so its buffer must outlive the result. "a\nb\n" gives "a" and
  // "b", since nothing is left after the last LF.
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string hex_id(const std::uint8_t* id) {
  // minisign prints key ids as a little-endian 64-bit number in upper-case hex.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Starts at the last byte because the id is stored little-endian: bytes 01 02 03 04 05 06 07 08
  // print as "0807060504030201".
  for (int i = 7; i >= 0; --i) {
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 15];
  }
  return out;
}

}  // namespace

// The outer base64 yields the text of the key file; its second line decodes to 42 bytes: "Ed", the
// 8-byte key id at offset 2 and the 32-byte key at offset 10. Lines after the second are ignored.
Result<PublicKey> decode_public_key(std::string_view base64_text) {
  TRY(sodium_ready());
  auto decoded = base64_decode(base64_text, "the public key");
  if (!decoded) return fail(decoded.error());
  std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix))
    return fail("the public key is not a minisign public key");
  auto raw = TRY(base64_decode(lines[1], "the public key line"));
  if (raw.size() != kPublicKeyBytes) return fail("the public key has the wrong length");
  if (raw[0] != 'E' || raw[1] != 'd') return fail("the public key's algorithm is not supported");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

namespace {

// A signature file, read and matched to the key it was made with.
struct Signature {
  bool prehashed = true;  // over the BLAKE2b-512 hash of the data, or the data itself
  // Signature over the message: the hash when `prehashed` is set, otherwise the data.
  std::array<std::uint8_t, crypto_sign_BYTES> over_data{};
  // Signature over the bytes of `over_data` followed by the trusted comment, which ties the
  // comment to this archive.
  std::array<std::uint8_t, crypto_sign_BYTES> global{};
  std::string trusted_comment;
};

// Expects four lines: untrusted comment, signature, trusted comment, global signature. This only
// parses and compares ids; nothing is proven about the data or the comment until check has run.
Result<Signature> read_signature(std::string_view signature_base64, const PublicKey& key) {
  TRY(sodium_ready());
  auto decoded = TRY(base64_decode(signature_base64, "the signature"));
  std::string_view text(reinterpret_cast<const char*>(decoded.data()), decoded.size());
  auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix))
    return fail("the signature is not a minisign signature");

  auto sig = TRY(base64_decode(lines[1], "the signature line"));
  if (sig.size() != kSignatureBytes) return fail("the signature has the wrong length");
  Signature out;
  // The case of the second letter is the only difference: "ED" means the hash was signed, "Ed" the
  // data itself.
  if (sig[0] == 'E' && sig[1] == 'D') {
    out.prehashed = true;
  } else if (sig[0] == 'E' && sig[1] == 'd') {
    out.prehashed = false;
  } else {
    return fail("the signature's algorithm is not supported");
  }
  // Comparing ids first gives an error that names both keys instead of a plain mismatch. The id is
  // merely a label; the proof is the verification in check.
  if (std::memcmp(sig.data() + 2, key.key_id.data(), 8) != 0)
    return fail("the signature was made with key " + hex_id(sig.data() + 2) +
                ", not with the release key " + hex_id(key.key_id.data()));

  auto global = TRY(base64_decode(lines[3], "the global signature"));
  if (global.size() != crypto_sign_BYTES) return fail("the global signature has the wrong length");
  std::memcpy(out.over_data.data(), sig.data() + 10, crypto_sign_BYTES);
  std::memcpy(out.global.data(), global.data(), crypto_sign_BYTES);
  // The prefix is cut off because the global signature covers only the text after it.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  return out;
}

// Checks the signature over `message` (the data, or its hash), then the
// global signature over the signature and its trusted comment; the value is
// that comment.
Result<std::string> check(const Signature& signature, const std::uint8_t* message, std::size_t size,
                          const PublicKey& key) {
  // `message` must be in the form `prehashed` calls for; passing raw data for a prehashed
  // signature fails here.
  if (crypto_sign_verify_detached(signature.over_data.data(), message, size, key.key.data()) != 0)
    return fail("the signature does not match the downloaded archive");
  // Rebuilds the exact bytes the global signature covers: the 64 signature bytes, then the comment
  // with no separator or line end.
  std::vector<std::uint8_t> signed_comment(signature.over_data.begin(), signature.over_data.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0)
    return fail("the signature's trusted comment does not match its global signature");
  return signature.trusted_comment;
}

// Unmaps a read-only mapping when destroyed.
class Mapping {
 public:
  Mapping(void* address, std::size_t size) : address_(address), size_(size) {}
  // Copying is disabled so that two objects cannot unmap the same range.
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (address_ != MAP_FAILED && size_ != 0) munmap(address_, size_);
  }

 private:
  void* address_;
  std::size_t size_;
};

}  // namespace

Result<std::string> verify_signature(std::string_view data, std::string_view signature_base64,
                                     const PublicKey& key) {
  const Signature signature = TRY(read_signature(signature_base64, key));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!signature.prehashed) return check(signature, bytes, data.size(), key);
  // crypto_generichash is BLAKE2b, and its maximum output of 64 bytes without a key gives the
  // BLAKE2b-512 hash that minisign signs.
  std::uint8_t digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
  return check(signature, digest, sizeof digest, key);
}

Result<std::string> verify_file_signature(int fd, std::string_view signature_base64,
                                          const PublicKey& key) {
  const Signature signature = TRY(read_signature(signature_base64, key));
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    return fail("the downloaded archive cannot be read: " + base::errno_text(errno));
  const auto size = static_cast<std::size_t>(info.st_size);
  if (!signature.prehashed) {
    // The legacy form signs the data itself, which the signature library
    // wants in one piece: the file is mapped, not copied.
    static const std::uint8_t kNothing = 0;
    // mmap refuses a length of zero, so an empty file is checked through a valid pointer with size
    // 0.
    if (size == 0) return check(signature, &kNothing, 0, key);
    void* address = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED)
      return fail("the downloaded archive cannot be read: " + base::errno_text(errno));
    // Lives until after check has returned, so the pages stay mapped throughout the verification.
    Mapping mapping(address, size);
    return check(signature, static_cast<const std::uint8_t*>(address), size, key);
  }
  crypto_generichash_state state;
  // The output length is part of BLAKE2b's parameters, so it must equal the length asked for in
  // the final call.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> buffer(1 << 20);
  off_t offset = 0;
  for (;;) {
    // pread takes its own offset, so hashing begins at the start of the file wherever the
    // descriptor stands and leaves that position unchanged for later readers.
    const ssize_t got = pread(fd, buffer.data(), buffer.size(), offset);
    if (got < 0) {
      // An interrupted read transferred nothing, so the same offset is tried again.
      if (errno == EINTR) continue;
      return fail("the downloaded archive cannot be read: " + base::errno_text(errno));
    }
    // The hash runs to the end of the file as read, in pieces of at most 1 MiB, not to the size
    // fstat reported.
    if (got == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(got));
    offset += got;
  }
  std::uint8_t digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, digest, sizeof digest);
  return check(signature, digest, sizeof digest, key);
}

Result<std::string> verify_signature(std::string_view data, std::string_view signature_base64,
                                     std::string_view public_key_base64) {
  // The key is decoded before the signature is looked at, so a bad key is the error reported when
  // both are malformed.
  auto key = TRY(decode_public_key(public_key_base64));
  return verify_signature(data, signature_base64, key);
}

}  // namespace keelhaven::updater
