// The real application executable in a real window (under Xvfb in CI): a
// running bridge ends with the application when it is asked to quit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "support/application_run.h"
#include "support/files.h"
#include "whatsapp_test_util.h"

namespace keelhaven::whatsapp {
namespace {

namespace fs = std::filesystem;

using keelhaven::testing::read_file;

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
  auto page =
      keelhaven::testing::ReportingPage::serve(read_file(testing::fixture_path("quit_page.html")));
  ASSERT_NE(page, nullptr) << "port 3000 stayed busy";

  const fs::path marker = home_ / "marker";
  const pid_t app = keelhaven::testing::spawn_application(
      KEELHAVEN_APP_EXE, home_,
      {"KEELHAVEN_BRIDGE_MODE=" + mode, "KEELHAVEN_BRIDGE_MARKER=" + marker.string()});
  ASSERT_GT(app, 0);

  const std::string seen = page->wait_for_report(std::chrono::seconds(90));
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
