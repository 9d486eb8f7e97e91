// Test fixtures for the updater: a scratch folder, a minisign key pair and
// signatures made by the real minisign tool, application bundles and their
// gzip-compressed tar archives made by the real tar tool.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "support/files.h"

namespace keelhaven::testing {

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

  // base64 of the signature file of `data`, as a manifest carries it, with
  // minisign's own trusted comment (no version).
  std::string sign(const std::filesystem::path& dir, const std::string& data, bool legacy = false,
                   const std::string& trusted_comment = "") const {
    auto file = dir / "to-sign.bin";
    write_file(file, data);
    return base64(sign_file(file, legacy, trusted_comment));
  }

  // The same, signed the way a release is: a trusted comment with the
  // time, the file name and the version the archive was built for.
  std::string sign_release(const std::filesystem::path& dir, const std::string& data,
                           const std::string& version) const {
    return sign(dir, data, false, release_comment(version));
  }

  static std::string release_comment(const std::string& version) {
    return "timestamp:1765792800\tfile:Keelhaven.app.tar.gz\tversion:" + version;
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

// A release server gone wrong, on 127.0.0.1: after reading a request it
// either streams a body that never ends, never answers at all, or sends
// `body` (announced with its length) at 1 KiB/s. Each connection is served
// until the client hangs up or the server is destroyed.
class MisbehavingServer {
 public:
  enum class Mode { kEndlessBody, kSilent, kTrickle };

  explicit MisbehavingServer(Mode mode, std::string body = "")
      : mode_(mode), body_(std::move(body)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~MisbehavingServer() {
    stopping_ = true;
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    close(listener_);
  }
  MisbehavingServer(const MisbehavingServer&) = delete;
  MisbehavingServer& operator=(const MisbehavingServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Bytes of body written so far, over all connections.
  std::uint64_t sent() const { return sent_; }

 private:
  bool wait(int fd, short events) const {
    pollfd p{fd, events, 0};
    while (!stopping_) {
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void accept_loop() {
    while (wait(listener_, POLLIN)) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) workers_.emplace_back([this, client] { serve(client); });
    }
  }
  void serve(int client) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && wait(client, POLLIN)) {
      ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    if (mode_ == Mode::kEndlessBody) {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
      send(client, head.data(), head.size(), MSG_NOSIGNAL);
      std::string chunk(64 * 1024, 'x');
      while (wait(client, POLLOUT)) {
        ssize_t put = send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (put <= 0) break;
        sent_ += static_cast<std::uint64_t>(put);
      }
    } else if (mode_ == Mode::kTrickle) {
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
      send(client, head.data(), head.size(), MSG_NOSIGNAL);
      // 128 bytes every 125 ms, until the body is out or the client leaves.
      for (std::size_t at = 0; at < body_.size() && !stopping_; at += 128) {
        const std::size_t size = std::min<std::size_t>(128, body_.size() - at);
        ssize_t put = send(client, body_.data() + at, size, MSG_NOSIGNAL);
        if (put <= 0) break;
        sent_ += static_cast<std::uint64_t>(put);
        pollfd p{client, POLLIN, 0};
        if (poll(&p, 1, 125) > 0 && recv(client, buffer, sizeof buffer, MSG_DONTWAIT) == 0) break;
      }
    } else {
      // Holds the connection open, answering nothing, until the client leaves.
      while (wait(client, POLLIN) && recv(client, buffer, sizeof buffer, 0) > 0) {
      }
    }
    close(client);
  }

  const Mode mode_;
  const std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor thread, then by the destructor
};

}  // namespace keelhaven::testing
