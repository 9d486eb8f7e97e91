// Test fixtures for the updater: a scratch folder, a minisign key pair and
// signatures made by the real minisign tool, application bundles and their
// gzip-compressed tar archives made by the real tar tool.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.h"

namespace keelhaven::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string base64(const std::string& data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v =
        (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 | (unsigned char)data[i + 2];
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == data.size()) {
    unsigned v = (unsigned char)data[i] << 16;
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8;
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], '='};
  }
  return out;
}

// Runs a tool and throws with its output when it fails.
inline std::string run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto run = base::run_captured(program, args);
  if (!run) throw std::runtime_error(program + ": " + run.error());
  if (!run->exited_normally || run->exit_code != 0)
    throw std::runtime_error(program + " failed: " + run->standard_error);
  return run->standard_output;
}

// A fresh folder under the system's temporary folder, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "keelhaven-test-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A minisign key pair made by `minisign -G` in `dir`.
struct SigningKey {
  std::filesystem::path secret;
  std::string public_key_base64;  // base64 of the public key file

  static SigningKey make(const std::filesystem::path& dir, const std::string& name) {
    SigningKey key;
    key.secret = dir / (name + ".key");
    auto pub = dir / (name + ".pub");
    run_tool("minisign", {"-G", "-W", "-p", pub.string(), "-s", key.secret.string()});
    key.public_key_base64 = base64(read_file(pub));
    return key;
  }

  // The signature file of `file`, as text. `legacy` makes the form that signs
  // the file itself rather than its BLAKE2b hash.
  std::string sign_file(const std::filesystem::path& file, bool legacy = false,
                        const std::string& trusted_comment = "") const {
    auto sig = file.string() + ".minisig";
    std::vector<std::string> args = {"-S", "-W",          "-s", secret.string(),
                                     "-m", file.string(), "-x", sig};
    if (legacy) args.push_back("-l");
    if (!trusted_comment.empty()) args.insert(args.end(), {"-t", trusted_comment});
    run_tool("minisign", args);
    return read_file(sig);
  }

  // base64 of the signature file of `data`, as a manifest carries it.
  std::string sign(const std::filesystem::path& dir, const std::string& data,
                   bool legacy = false) const {
    auto file = dir / "to-sign.bin";
    write_file(file, data);
    return base64(sign_file(file, legacy));
  }
};

// Makes `root`/NAME.app with an executable and a version file.
inline std::filesystem::path make_bundle(const std::filesystem::path& root,
                                         const std::string& version,
                                         const std::string& name = "Keelhaven.app") {
  auto bundle = root / name;
  write_file(bundle / "Contents/MacOS/keelhaven", "#!/bin/sh\necho " + version + "\n");
  std::filesystem::permissions(bundle / "Contents/MacOS/keelhaven",
                               std::filesystem::perms::owner_all |
                                   std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec);
  write_file(bundle / "Contents/Resources/version.txt", version);
  return bundle;
}

// A gzip-compressed tar archive holding a Keelhaven.app of `version`, as the
// release server ships it.
inline std::string make_release_archive(const std::filesystem::path& dir,
                                        const std::string& version) {
  auto staging = dir / ("staging-" + version);
  make_bundle(staging, version);
  auto archive = dir / ("release-" + version + ".tar.gz");
  run_tool("tar", {"-czf", archive.string(), "-C", staging.string(), "Keelhaven.app"});
  return read_file(archive);
}

}  // namespace keelhaven::testing
