// The real application executable in a real window (under Xvfb in CI): it
// starts, loads the development page from 127.0.0.1:3000, and that page
// drives the command bridge end to end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "base/json.h"
#include "support/application_run.h"
#include "support/files.h"

namespace keelhaven {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

// Serves `page` on the compiled-in development address (see ReportingPage),
// runs `executable` with HOME and the working directory set to `home`, and
// returns what the page posts to /result ("" when it never does). `server`
// keeps the recorded requests.
std::string run_application(const std::string& executable, const std::string& page,
                            const fs::path& home, std::unique_ptr<testing::ReportingPage>& server,
                            const std::vector<std::string>& extra_env = {}) {
  server = testing::ReportingPage::serve(page);
  if (!server) return "";
  const pid_t pid = testing::spawn_application(executable, home, extra_env);
  if (pid < 0) return "";
  const std::string seen = server->wait_for_report(std::chrono::seconds(90));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return seen;
}

class Application : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    home_ = fs::temp_directory_path() / ("keelhaven-app-" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override {
    if (!home_.empty()) fs::remove_all(home_);
  }

  const fs::path fixtures_ = fs::path(KEELHAVEN_SOURCE_DIR) / "tests/main/app_fixtures";
  fs::path home_;
  std::unique_ptr<testing::ReportingPage> server_;
};

TEST_F(Application, StartsAndServesTheWebApplicationThroughTheBridge) {
  // A home without a Messages database, and a working folder whose
  // sidecar/whatsapp-sync.mjs plays the bridge. The update check finds no
  // network and stays silent.
  fs::create_directories(home_ / "sidecar");
  fs::copy_file(fixtures_ / "whatsapp-sync.mjs", home_ / "sidecar/whatsapp-sync.mjs");
  const std::string seen_text =
      run_application(KEELHAVEN_APP_EXE, read_file(fixtures_ / "page.html"), home_, server_);
  ASSERT_FALSE(seen_text.empty()) << "the page never reported";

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
  // Without a Messages store the runs answer the read's error.
  const Json unread = {{"err", "chat.db not found. Grant Full Disk Access to Keelhaven."}};
  EXPECT_EQ(seen["runs"], Json::array({unread, unread}));

  EXPECT_EQ(seen["start"], Json({{"ok", "WhatsApp sync started"}}));
  Json expected = Json::array();
  for (int i = 0; i < 100; ++i) expected.push_back(i);
  EXPECT_EQ(seen["statuses"], expected);
  EXPECT_EQ(seen["qr"],
            Json({{"url", "http://127.0.0.1:3000"}, {"key", "test-key"}, {"userId", "user-1"}}));
  EXPECT_EQ(seen["running"], Json({{"ok", "running"}}));
  EXPECT_EQ(seen["stop"], Json({{"ok", "WhatsApp sync stopped"}}));

  // Runs that read nothing write nothing, the status record included.
  for (const auto& request : server_->requests())
    EXPECT_EQ(request.target.rfind("/rest/v1/", 0), std::string::npos) << request.target;
}

}  // namespace
}  // namespace keelhaven

namespace keelhaven {
namespace {

TEST_F(Application, InstalledBundleStartsItsOwnBridge) {
  const fs::path bundle_exe =
      fs::path(KEELHAVEN_BINARY_DIR) / "install/Keelhaven.app/Contents/MacOS/keelhaven";
  if (!fs::exists(bundle_exe)) GTEST_SKIP() << "no installed bundle at " << bundle_exe;
  if (!fs::exists(bundle_exe.parent_path() / "../Resources/sidecar/node_modules")) {
    GTEST_SKIP() << "the bundle's bridge has no node_modules (run npm ci in sidecar/)";
  }
  // The shipped script and its packages run; only the WhatsApp connection
  // itself is replaced, so that nothing leaves this machine.
  const std::string seen_text = run_application(
      bundle_exe.string(), read_file(fixtures_ / "bundle_page.html"), home_, server_,
      {"KEELHAVEN_WA_PROTOCOL_MODULE=" + (fixtures_ / "protocol-stand-in.mjs").string()});
  ASSERT_FALSE(seen_text.empty()) << "the page never reported";
  const Json seen = Json::parse(seen_text);
  EXPECT_EQ(seen["start"], Json({{"ok", "WhatsApp sync started"}}));
  ASSERT_FALSE(seen["statuses"].empty()) << seen.dump();
  EXPECT_EQ(seen["statuses"][0]["status"], "connecting") << seen.dump();
  EXPECT_EQ(seen["qr"]["qr"], "stand-in-qr-code") << seen.dump();
  EXPECT_EQ(seen["stop"], Json({{"ok", "WhatsApp sync stopped"}}));
}

}  // namespace
}  // namespace keelhaven
