/*
 * Checks signature verification against keys and signatures made by the real minisign tool, both
 * for data in memory and for a file read through a descriptor. The suite makes two key pairs and
 * one signed archive once, and the tests derive their broken variants from copies of these.
 * Signatures and keys are passed as base64 of the whole minisign file, not of the key or signature
 * line alone.
 */
#include "updater/minisign.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "updater/release_kit.h"

namespace keelhaven::updater {
namespace {

namespace fs = std::filesystem;
using keelhaven::testing::base64;
using keelhaven::testing::read_file;
using keelhaven::testing::ScratchDir;
using keelhaven::testing::SigningKey;
using keelhaven::testing::write_file;

// The members are static because making keys runs an external program; tests must treat them as
// read-only, since they all share them.
class MinisignTest : public ::testing::Test {
 protected:
  // The order matters: the folder must exist before the keys are written into it, and the archive
  // before it is signed.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    key_ = new SigningKey(SigningKey::make(dir_->path(), "release"));
    other_ = new SigningKey(SigningKey::make(dir_->path(), "other"));
    write_file(*dir_ / "archive.tar.gz", archive());
    signature_ = new std::string(key_->sign_file(*dir_ / "archive.tar.gz"));
  }
  static void TearDownTestSuite() {
    delete signature_;
    delete other_;
    delete key_;
    delete dir_;
  }
  // Gives the same 200000 bytes on each call, so a test may change its copy and still compare with
  // the signed content. The values run from 0 to 250 and start 0, 138, 25, which puts zero bytes
  // in the data too.
  static std::string archive() {
    std::string data(200000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7919 % 251);
    return data;
  }
  static inline ScratchDir* dir_;
  static inline SigningKey* key_;
  static inline SigningKey* other_;
  static inline std::string* signature_;  // the signature file's text
};

TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignaturesOfTheReleaseKey) {
  EXPECT_TRUE(verify_signature(archive(), base64(*signature_), key_->public_key_base64));
  // This writes to the same .minisig path as the suite's signature; signature_ keeps its text in
  // memory and is not affected.
  auto legacy = key_->sign_file(*dir_ / "archive.tar.gz", /*legacy=*/true);
  auto result = verify_signature(archive(), base64(legacy), key_->public_key_base64);
  EXPECT_TRUE(result) << result.error();
  // Windows line ends in either file change nothing.
  std::string crlf;
  for (char c : *signature_) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify_signature(archive(), base64(crlf), key_->public_key_base64));
}

TEST_F(MinisignTest, RefusesTamperedDataOtherKeysAndBrokenSignatures) {
  std::string tampered = archive();
  tampered[tampered.size() / 2] ^= 1;

  std::string comment_forged = *signature_;
  // The leading newline keeps the search from matching inside "untrusted comment: " on the first
  // line. The pattern is 18 characters long, so the insertion lands on the first character of the
  // comment's text.
  auto at = comment_forged.find("\ntrusted comment: ") + 18;
  comment_forged.insert(at, "x");

  std::string global_forged = *signature_;
  // Searching from size - 2 skips the final newline, so this finds the start of the last line.
  // Swapping one base64 letter there for another changes the signature's bytes but keeps its
  // length and encoding valid.
  auto last_line = global_forged.rfind('\n', global_forged.size() - 2) + 1;
  global_forged[last_line + 3] = global_forged[last_line + 3] == 'A' ? 'B' : 'A';

  std::string untrusted_missing = signature_->substr(signature_->find('\n') + 1);

  // The signature line is base64 of "ED" + key id + signature: "RU…" begins
  // with "ED", "RW…" with the legacy "Ed" (the third letter stays the same).
  std::string alg_changed = *signature_;
  auto sig_line = alg_changed.find('\n') + 1;
  ASSERT_EQ(alg_changed.substr(sig_line, 2), "RU");
  // 'U' stands for 20 and 'W' for 22 in base64; that one bit is what separates 'D' from 'd', so
  // the key id and signature bytes stay as they were.
  alg_changed[sig_line + 1] = 'W';

  struct Case {
    const char* name;
    std::string data;
    std::string signature_b64;
    std::string key_b64;
  };
  const std::string good = base64(*signature_);
  // Each case departs from a valid set in one argument only, so a refusal points at that argument.
  const Case cases[] = {
      {"tampered archive", tampered, good, key_->public_key_base64},
      {"truncated archive", archive().substr(1), good, key_->public_key_base64},
      {"signed by another key", archive(), base64(other_->sign_file(*dir_ / "archive.tar.gz")),
       key_->public_key_base64},
      {"verified with another key", archive(), good, other_->public_key_base64},
      {"tampered trusted comment", archive(), base64(comment_forged), key_->public_key_base64},
      {"tampered global signature", archive(), base64(global_forged), key_->public_key_base64},
      {"algorithm changed", archive(), base64(alg_changed), key_->public_key_base64},
      {"no untrusted comment", archive(), base64(untrusted_missing), key_->public_key_base64},
      {"truncated signature text", archive(), base64(signature_->substr(0, signature_->size() / 2)),
       key_->public_key_base64},
      {"truncated base64", archive(), good.substr(0, good.size() - 10), key_->public_key_base64},
      {"not base64", archive(), "@@@@", key_->public_key_base64},
      {"empty signature", archive(), "", key_->public_key_base64},
      {"signature not base64-encoded", archive(), *signature_, key_->public_key_base64},
      {"key not base64", archive(), good, "not a key"},
      {"key truncated", archive(), good,
       key_->public_key_base64.substr(0, key_->public_key_base64.size() - 8)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verify_signature(c.data, c.signature_b64, c.key_b64)) << c.name;
  }
}

// The archive as the updater holds it: a file read through its descriptor,
// in both signature forms; a changed byte or a missing one is refused.
TEST_F(MinisignTest, VerifiesAFileThroughItsDescriptor) {
  auto key = decode_public_key(key_->public_key_base64);
  ASSERT_TRUE(key) << key.error();
  const fs::path file = *dir_ / "archive.tar.gz";
  const std::string prehashed = base64(*signature_);
  const std::string legacy = base64(key_->sign_file(file, /*legacy=*/true));
  std::string tampered = archive();
  // Changing the very last byte shows that the file is read through to its end.
  tampered[tampered.size() - 1] ^= 1;
  struct Case {
    const char* name;
    std::string content;
    bool valid;
  };
  const Case cases[] = {{"as signed", archive(), true},
                        {"last byte changed", tampered, false},
                        {"last byte missing", archive().substr(0, archive().size() - 1), false},
                        {"empty", "", false}};
  for (const auto& c : cases) {
    const fs::path copy = *dir_ / "copy.bin";
    write_file(copy, c.content);
    base::Fd fd(open(copy.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // Both forms are checked on one descriptor, so the second call must succeed after the first
    // has read the file: verification may not depend on the offset it finds.
    for (const auto& [form, signature] : {std::pair{"prehashed", prehashed}, {"legacy", legacy}}) {
      auto result = verify_file_signature(fd.get(), signature, *key);
      EXPECT_EQ(result.has_value(), c.valid) << c.name << ", " << form;
    }
  }
}

TEST_F(MinisignTest, ReadsThePublicKeyFile) {
  auto key = decode_public_key(key_->public_key_base64);
  ASSERT_TRUE(key) << key.error();
  // The key id printed in the file's comment is the id read from the key line.
  std::string text = read_file(*dir_ / "release.pub");
  // minisign leaves out leading zeros.
  const auto id_at = text.find("key ") + 4;
  std::string printed = text.substr(id_at, text.find('\n', id_at) - id_at);
  // Pads to 16 digits: 14 printed digits get two zeros. The min keeps the unsigned subtraction
  // from wrapping if the text is longer than 16.
  printed.insert(0, 16 - std::min<std::size_t>(printed.size(), 16), '0');
  std::string hex;
  // The id's bytes are stored lowest first but printed as one number, so they are read from index
  // 7 down. Two digits per byte keep inner zeros, and the third char of buf holds the terminator.
  for (int i = 7; i >= 0; --i) {
    char buf[3];
    snprintf(buf, sizeof buf, "%02X", key->key_id[i]);
    hex += buf;
  }
  EXPECT_EQ(hex, printed);
  // A comment without a key line is refused, and so is a key line without its comment.
  EXPECT_FALSE(decode_public_key(base64("untrusted comment: x\n")));
  EXPECT_FALSE(decode_public_key(base64(text.substr(text.find('\n') + 1))));
}

}  // namespace
}  // namespace keelhaven::updater
