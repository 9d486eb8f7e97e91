// The real application executable in a real window (under Xvfb in CI): it
// starts, loads the development page from 127.0.0.1:3000, and that page
// drives the command bridge end to end.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "support/http_server.h"

extern char** environ;

namespace keelhaven {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Application, StartsAndServesTheWebApplicationThroughTheBridge) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  const fs::path fixtures = fs::path(KEELHAVEN_SOURCE_DIR) / "tests/main/app_fixtures";
  const std::string page = read_file(fixtures / "page.html");

  std::mutex mutex;  // guards result
  std::condition_variable changed;
  std::string result;
  // The development frontend address is compiled in: 127.0.0.1:3000. The same
  // server plays the backend for the sync commands.
  std::unique_ptr<testing::HttpServer> server;
  try {
    server = std::make_unique<testing::HttpServer>(
        [&](const testing::RecordedRequest& request) -> testing::CannedResponse {
          if (request.method == "POST" && request.target == "/result") {
            std::lock_guard<std::mutex> lock(mutex);
            result = request.body;
            changed.notify_all();
            return {200, "", {}, ""};
          }
          if (request.target.rfind("/rest/v1/local_conversations?", 0) == 0)
            return {200, "", {}, "[]"};
          if (request.target.rfind("/rest/v1/", 0) == 0) return {201, "", {}, ""};
          return {200, "", {{"Content-Type", "text/html; charset=utf-8"}}, page};
        },
        "127.0.0.1", 3000);
  } catch (const std::exception& error) {
    GTEST_SKIP() << "port 3000 is taken: " << error.what();
  }

  // A home without a Messages database, and a working folder whose
  // sidecar/whatsapp-sync.mjs plays the bridge.
  const fs::path home = fs::temp_directory_path() / ("keelhaven-app-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "sidecar");
  fs::copy_file(fixtures / "whatsapp-sync.mjs", home / "sidecar/whatsapp-sync.mjs");

  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  {
    const std::string home_env = "HOME=" + home.string();
    std::vector<std::string> env_storage;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("HOME=", 0) != 0) env_storage.emplace_back(*e);
    }
    env_storage.push_back(home_env);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
    char* argv[] = {const_cast<char*>(KEELHAVEN_APP_EXE), nullptr};
    ASSERT_EQ(posix_spawn(&pid, KEELHAVEN_APP_EXE, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  std::string seen_text;
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return !result.empty(); });
    seen_text = result;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::remove_all(home);
  ASSERT_FALSE(seen_text.empty()) << "the page never reported (after " << seconds << " s)";

  const Json seen = Json::parse(seen_text);
  ASSERT_FALSE(seen.contains("failure")) << seen.dump();
  EXPECT_EQ(seen["status"], Json({{"ok", "stopped"}}));
  EXPECT_EQ(seen["runBefore"], Json({{"err", "Sync not configured. Call configure_sync first."}}));
  EXPECT_EQ(seen["offlineBefore"], Json({{"err", "Not configured"}}));
  EXPECT_EQ(seen["unknown"], Json({{"err", "Command Run_Sync not found"}}));
  EXPECT_EQ(seen["info"]["ok"]["name"], "Keelhaven");
  EXPECT_EQ(seen["info"]["ok"]["version"], "0.2.4");
  EXPECT_EQ(seen["info"]["ok"]["identifier"], "com.vantreo.keelhaven");
  EXPECT_EQ(seen["configure"], Json({{"ok", "Sync configured"}}));
  const Json synced = {{"ok", "Synced 0 conversations, 0 messages"}};
  EXPECT_EQ(seen["runs"], Json::array({synced, synced}));

  EXPECT_EQ(seen["start"], Json({{"ok", "WhatsApp sync started"}}));
  Json expected = Json::array();
  for (int i = 0; i < 100; ++i) expected.push_back(i);
  EXPECT_EQ(seen["statuses"], expected);
  EXPECT_EQ(seen["qr"],
            Json({{"url", "http://127.0.0.1:3000"}, {"key", "test-key"}, {"userId", "user-1"}}));
  EXPECT_EQ(seen["running"], Json({{"ok", "running"}}));
  EXPECT_EQ(seen["stop"], Json({{"ok", "WhatsApp sync stopped"}}));

  // The status upload of each run and nothing else reached the backend's status table.
  int status_uploads = 0;
  for (const auto& request : server->requests()) {
    if (request.target == "/rest/v1/local_sync_status") ++status_uploads;
  }
  EXPECT_EQ(status_uploads, 2);
}

}  // namespace
}  // namespace keelhaven
