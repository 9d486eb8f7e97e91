// The development page server (scripts/serve_frontend.mjs) as a web page of
// another site would reach it through DNS rebinding (a foreign Host), and as a
// site that embeds or reads it across origins would.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/process.h"
#include "raw_http.h"
#include "support/files.h"

namespace keelhaven {
namespace {

namespace fs = std::filesystem;
using testing::raw_request;

const fs::path kSource = KEELHAVEN_SOURCE_DIR;

// Each test gets its own node process. The port is not known in advance: SetUp passes 0 and reads
// the real one from the line the server prints.
class PageServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // reuse the name, which TearDown has emptied by then.
    dir_ = fs::temp_directory_path() / ("keelhaven-page-server-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The word "publishable" doubles as a marker: the Host test searches refused answers for it to
    // see that no configuration leaked.
    testing::write_file(dir_ / "config.json",
                        R"({"supabaseUrl":"http://127.0.0.1:9","supabaseKey":"publishable"})");
    auto started = base::spawn_piped("node", {(kSource / "scripts/serve_frontend.mjs").string(),
                                              "0", "--config", (dir_ / "config.json").string()});
    ASSERT_TRUE(started) << started.error();
    // Stored in the member before anything below can fail, because TearDown also runs after a
    // failed assertion in SetUp and must find the child to stop it.
    child_ = std::move(*started);
    // "serving <folder> on http://127.0.0.1:<port>/"
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      // Waiting at most 200 ms at a time lets the loop recheck its deadline, and reading only
      // after poll reports something keeps read from blocking past it.
      pollfd wanted{.fd = child_.stdout_read.get(), .events = POLLIN, .revents = 0};
      if (::poll(&wanted, 1, 200) <= 0) continue;
      char c;
      // End of output means the server has quit; the check below then fails and shows whatever it
      // printed.
      if (::read(child_.stdout_read.get(), &c, 1) != 1) break;
      line.push_back(c);
    }
    std::smatch port;
    ASSERT_TRUE(std::regex_search(line, port, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/")))
        << "the page server did not start: " << line;
    port_ = static_cast<std::uint16_t>(std::stoi(port[1]));
  }

  void TearDown() override {
    // kill takes zero or a negative pid as a whole group of processes, so only a real child is
    // signalled. Waiting for it means it has ended before its folder is removed.
    if (child_.pid > 0) {
      ::kill(child_.pid, SIGTERM);
      ::waitpid(child_.pid, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  std::string own() const { return "127.0.0.1:" + std::to_string(port_); }

  fs::path dir_;
  base::PipedChild child_;
  std::uint16_t port_ = 0;
};

TEST_F(PageServer, AnswersOnlyToItsOwnNames) {
  const std::string port = std::to_string(port_);
  // The port is part of the name, so a bare "localhost" is refused, while letter case does not
  // matter. The entry ending in ".evil.example" would pass a check that only compared the
  // beginning.
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},
      {"evil.example", 403},
      {"evil.example:" + port, 403},
      {"rebind.attacker.example:" + port, 403},
      {"127.0.0.1", 403},
      {"localhost", 403},
      {"127.0.0.1:" + port + ".evil.example", 403},
      {"127.0.0.2:" + port, 403},
  };
  for (const auto& c : cases) {
    for (const char* target : {"/", "/demo-config.json", "/app.js", "/backend/rest/v1/x"}) {
      auto answer = raw_request(port_, "GET", target, c.host);
      ASSERT_TRUE(answer) << answer.error();
      if (c.status == 403) {
        EXPECT_EQ(answer->status, 403) << c.host << " " << target;
        EXPECT_EQ(answer->whole.find("publishable"), std::string::npos) << c.host << " " << target;
      } else if (std::string(target) != "/backend/rest/v1/x") {  // no backend listens there
        EXPECT_EQ(answer->status, 200) << c.host << " " << target;
      }
    }
  }
}

// The Host is the server's own here, so the answers are not refused for their name and the
// protection has to come from the response headers. "/missing" extends this to a path that should
// not exist, and OPTIONS is what browsers send as a cross-origin preflight.
TEST_F(PageServer, OtherSitesCanNeitherReadNorFrameItsAnswers) {
  const std::vector<std::pair<std::string, std::string>> from_elsewhere = {
      {"Origin", "http://evil.example"}};
  for (const char* target : {"/", "/index.html", "/app.js", "/demo-config.json", "/missing"}) {
    for (const char* method : {"GET", "OPTIONS"}) {
      auto answer = raw_request(port_, method, target, own(), from_elsewhere);
      ASSERT_TRUE(answer) << answer.error();
      const std::string what = std::string(method) + " " + target;
      EXPECT_EQ(answer->header("cross-origin-resource-policy"), "same-origin") << what;
      EXPECT_EQ(answer->header("x-frame-options"), "DENY") << what;
      EXPECT_EQ(answer->header("content-security-policy"), "frame-ancestors 'none'") << what;
      for (const auto& [name, value] : answer->headers) {
        // rfind with position 0 tests only the start of the name, so 0 means a cross-origin
        // permission was sent. Names arrive in lower case from raw_request.
        EXPECT_NE(name.rfind("access-control-", 0), 0u) << what << ": " << name << ": " << value;
      }
    }
  }
}

}  // namespace
}  // namespace keelhaven
