// The local backend for tests: real PostgreSQL with the backend schema behind
// the loopback gateway (scripts/local_backend), started once per suite.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/result.h"

namespace keelhaven::supabase_sync {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Reads one line from `fd`, waiting at most `limit` in all.
inline Result<std::string> read_line(int fd, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("no line within the time limit");
    pollfd wanted{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = poll(&wanted, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    char c;
    ssize_t got = read(fd, &c, 1);
    if (got <= 0) return fail("output closed before a line");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

inline std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  while (true) {
    pollfd wanted{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&wanted, 1, 100) <= 0) break;
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// The gateway's start line.
struct GatewayInfo {
  std::string url, user_id, user_token, anon_key, service_key, refresh_token;

  static Result<GatewayInfo> parse(const std::string& line) {
    try {
      auto info = nlohmann::json::parse(line);
      return GatewayInfo{
          info.at("url"),      info.at("user_id"),          info.at("user_token"),
          info.at("anon_key"), info.at("service_role_key"), info.at("refresh_token")};
    } catch (const std::exception& error) {
      return fail(std::string("unreadable gateway line: ") + error.what());
    }
  }
};

// The local backend, started once for the suite.
struct LocalBackend {
  std::string dir;
  base::PipedChild child;
  std::string failure;  // why it could not be started; empty when running
  GatewayInfo gateway;

  void start() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "keelhaven-backend-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      failure = "mkdtemp failed";
      return;
    }
    dir = pattern;
    std::string script = std::string(KEELHAVEN_SOURCE_DIR) + "/scripts/local_backend/start.sh";
    auto started = base::spawn_piped("bash", {script, "--data", dir, "--exit-on-stdin-close"});
    if (!started) {
      failure = "cannot start " + script + ": " + started.error();
      return;
    }
    child = std::move(*started);
    auto line = read_line(child.stdout_read.get(), std::chrono::seconds(120));
    if (!line) {
      failure = "the local backend did not start (" + line.error() + "):\n" +
                drain(child.stderr_read.get());
      return;
    }
    auto info = GatewayInfo::parse(*line);
    if (info)
      gateway = std::move(*info);
    else
      failure = info.error();
  }

  static void stop_child(base::PipedChild& process) {
    if (process.pid <= 0) return;
    process.stdin_write.reset();  // the gateway ends (and the script stops the database)
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
      ended = waitpid(process.pid, &status, WNOHANG) == process.pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended) {
      kill(process.pid, SIGTERM);
      waitpid(process.pid, &status, 0);
    }
    process.pid = -1;
  }

  void stop() {
    stop_child(child);
    if (!dir.empty()) {
      // Run as root, the cluster lives outside the data folder, which links to it.
      std::error_code error;
      const auto cluster = std::filesystem::read_symlink(dir + "/pgdata", error).parent_path();
      if (!error && !cluster.empty()) std::filesystem::remove_all(cluster, error);
      std::filesystem::remove_all(dir, error);
    }
  }

  // Runs psql as the database owner with `args`; rows on lines, columns split by "|".
  std::string psql(const std::vector<std::string>& args, const std::string& database) const {
    std::vector<std::string> all = {
        "-X", "-A",   "-t", "-q",       "-v", "ON_ERROR_STOP=1", "-h", dir + "/socket",
        "-p", "5432", "-U", "postgres", "-d", database};
    all.insert(all.end(), args.begin(), args.end());
    auto run = base::run_captured("psql", all);
    if (!run || !run->exited_normally || run->exit_code != 0) {
      ADD_FAILURE() << "psql failed: " << (run ? run->standard_error : run.error());
      return "";
    }
    return run->standard_output;
  }
  std::string query(const std::string& sql, const std::string& database = "keelhaven") const {
    return psql({"-c", sql}, database);
  }
};

// A suite on the local backend: started once for the suite and emptied before
// each test. Its tests are skipped where it cannot start (and fail in CI).
class LocalBackendSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = new LocalBackend();
    backend_->start();
  }
  static void TearDownTestSuite() {
    backend_->stop();
    delete backend_;
    backend_ = nullptr;
  }

  void SetUp() override {
    if (!backend_->failure.empty()) {
      if (in_ci()) FAIL() << backend_->failure;
      GTEST_SKIP() << "local backend unavailable: " << backend_->failure;
    }
    backend_->query("truncate local_messages, local_conversations, local_sync_status");
  }

  static inline LocalBackend* backend_ = nullptr;
};

}  // namespace keelhaven::supabase_sync
