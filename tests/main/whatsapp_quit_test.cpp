// The real application executable in a real window (under Xvfb in CI): a
// running bridge ends with the application when it is asked to quit.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/http_server.h"
#include "whatsapp_test_util.h"

extern char** environ;

namespace keelhaven::whatsapp {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the page reported, shared with the server's threads.
struct Report {
  std::mutex mutex;  // guards body
  std::condition_variable changed;
  std::string body;
};

// Serves `page` on the compiled-in development address (127.0.0.1:3000),
// waiting for the port while another application test holds it.
std::unique_ptr<keelhaven::testing::HttpServer> serve(const std::string& page,
                                                      std::shared_ptr<Report> report) {
  const keelhaven::testing::HttpServer::Handler handler =
      [report, page](const keelhaven::testing::RecordedRequest& request) {
        keelhaven::testing::CannedResponse response;
        if (request.method == "POST" && request.target == "/result") {
          std::lock_guard lock(report->mutex);
          report->body = request.body;
          report->changed.notify_all();
        } else {
          response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
          response.body = page;
        }
        return response;
      };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  for (;;) {
    try {
      return std::make_unique<keelhaven::testing::HttpServer>(handler, "127.0.0.1", 3000);
    } catch (const std::exception&) {
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

// Waits up to `limit` for child `pid` to end; kills it when it does not.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

class ApplicationQuit : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    home_ = fs::temp_directory_path() / ("keelhaven-quit-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "sidecar");
    fs::copy_file(testing::fixture_path("bridge.mjs"), home_ / "sidecar/whatsapp-sync.mjs");
  }
  void TearDown() override {
    if (bridge_ > 0 && alive(bridge_)) ::kill(bridge_, SIGKILL);  // left behind: the test failed
    if (!home_.empty()) fs::remove_all(home_);
  }

  fs::path home_;
  pid_t bridge_ = -1;
};

// "eof": the bridge ends by itself 300 ms after its input closes, leaving a
// marker. "stubborn": it ignores that (and SIGTERM), so only the kill after
// the grace period ends it.
TEST_P(ApplicationQuit, SigtermEndsTheRunningBridgeBeforeTheApplicationExits) {
  const std::string mode = GetParam();
  auto report = std::make_shared<Report>();
  auto server = serve(read_file(testing::fixture_path("quit_page.html")), report);
  ASSERT_NE(server, nullptr) << "port 3000 stayed busy";

  const fs::path marker = home_ / "marker";
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("HOME=", 0) != 0) env_storage.emplace_back(*e);
  }
  env_storage.push_back("HOME=" + home_.string());
  env_storage.push_back("KEELHAVEN_BRIDGE_MODE=" + mode);
  env_storage.push_back("KEELHAVEN_BRIDGE_MARKER=" + marker.string());
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, home_.c_str());
  const std::string executable = KEELHAVEN_APP_EXE;
  char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
  pid_t app = -1;
  ASSERT_EQ(posix_spawn(&app, executable.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  std::string seen;
  {
    std::unique_lock lock(report->mutex);
    report->changed.wait_for(lock, std::chrono::seconds(90), [&] { return !report->body.empty(); });
    seen = report->body;
  }
  const Json result = Json::parse(seen, nullptr, false);
  if (result.is_object() && result["pid"].is_number_integer()) bridge_ = result["pid"].get<pid_t>();
  if (bridge_ <= 0) {
    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    FAIL() << "the page reported " << seen;
  }
  ASSERT_TRUE(alive(bridge_));

  ::kill(app, SIGTERM);
  const auto status = wait_for_exit(app, std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "the application did not quit";
  // It quit through its event loop, not by the signal's default action.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // The bridge was gone before the application ended.
  EXPECT_FALSE(alive(bridge_)) << mode;
  if (mode == "eof") {
    EXPECT_EQ(read_file(marker), "clean");
  } else {
    EXPECT_FALSE(fs::exists(marker));
  }
}

INSTANTIATE_TEST_SUITE_P(Bridges, ApplicationQuit, ::testing::Values("eof", "stubborn"));

}  // namespace
}  // namespace keelhaven::whatsapp
