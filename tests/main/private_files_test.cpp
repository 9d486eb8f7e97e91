// The real application executable in a real window (under Xvfb in CI), with
// a fresh home: whatever it and its web view create there (the page's
// localStorage, where the hosted app keeps its session, caches) is private to
// the user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/application_run.h"

namespace keelhaven {
namespace {

namespace fs = std::filesystem;

const char* const kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Keelhaven private files test page</title></head>
<body><script>
localStorage.setItem("session", JSON.stringify({ access_token: "secret-" + "x".repeat(2000) }));
fetch("/result", { method: "POST", body: localStorage.getItem("session") ? "stored" : "missing" });
</script></body></html>)HTML";

// Every path below `root` (not `root` itself), symbolic links not followed.
std::vector<fs::path> everything_below(const fs::path& root) {
  std::vector<fs::path> paths;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    paths.push_back(it->path());
  }
  return paths;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A file of the web view's local storage, once it is on disk.
bool local_storage_written(const fs::path& home) {
  for (const fs::path& path : everything_below(home)) {
    std::error_code error;
    if (lower(path.string()).find("localstorage") != std::string::npos &&
        fs::is_regular_file(path, error) && fs::file_size(path, error) > 0) {
      return true;
    }
  }
  return false;
}

TEST(PrivateFiles, WhatTheApplicationCreatesInTheHomeIsTheUsersAlone) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  // Everything per-user goes below the home.
  for (const char* name :
       {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
    ::unsetenv(name);
  }
  const fs::path home =
      fs::temp_directory_path() / ("keelhaven-private-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);

  auto page = testing::ReportingPage::serve(kPage);
  ASSERT_NE(page, nullptr) << "port 3000 stayed busy";
  const pid_t app = testing::spawn_application(KEELHAVEN_APP_EXE, home);
  ASSERT_GT(app, 0);
  const std::string stored = page->wait_for_report(std::chrono::seconds(90));
  // The web view writes its storage a moment after the page did.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool written = false;
  while (!stored.empty() && !(written = local_storage_written(home)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(app, SIGTERM);
  int status = 0;
  ::waitpid(app, &status, 0);
  ASSERT_EQ(stored, "stored") << "the page did not report";
  ASSERT_TRUE(written) << "no local storage file appeared under " << home;

  int checked = 0;
  const std::vector<fs::path> created = everything_below(home);
  for (const fs::path& path : created) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
    const mode_t mode = info.st_mode & 07777;
    if (S_ISDIR(info.st_mode)) {
      EXPECT_EQ(mode, 0700u) << path << " is a folder of mode 0" << std::oct << mode;
      ++checked;
    } else if (S_ISREG(info.st_mode)) {
      EXPECT_EQ(mode & 0177, 0u) << path << " is a file of mode 0" << std::oct << mode;
      ++checked;
    }
    // Sockets (the accessibility bus's, say) are reached only through their
    // folders, checked above.
  }
  EXPECT_GT(checked, 0);
  if (::testing::Test::HasFailure()) {
    for (const fs::path& path : created) std::printf("  %s\n", path.c_str());
  }
  fs::remove_all(home);
}

}  // namespace
}  // namespace keelhaven
