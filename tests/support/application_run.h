// Running the real application executable in a real window (under Xvfb in
// CI) against a page served on the address a development build loads,
// 127.0.0.1:3000.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace keelhaven::testing {

// Starts `executable` with HOME and the working directory set to `home`, the
// rest of this process's environment, and `extra_env` ("NAME=value") added.
// Returns its process id, or -1 when it cannot be started.
pid_t spawn_application(const std::string& executable, const std::filesystem::path& home,
                        const std::vector<std::string>& extra_env = {});

// Serves `page` on 127.0.0.1:3000 at every path but two kinds: the backend's
// (/rest/v1/...), answered as an empty backend answers, and POST /result,
// where the page posts its report.
class ReportingPage {
 public:
  // Waits up to 3 minutes for the port, which the window tests share. Null
  // when it stayed busy.
  static std::unique_ptr<ReportingPage> serve(std::string page);

  // The page's report once it came, waiting up to `limit`; "" when none did.
  std::string wait_for_report(std::chrono::seconds limit);

  std::vector<RecordedRequest> requests() const { return server_->requests(); }

 private:
  // Shared with the server's threads.
  struct Report {
    std::mutex mutex;  // guards body
    std::condition_variable changed;
    std::string body;
  };

  ReportingPage() = default;

  std::shared_ptr<Report> report_ = std::make_shared<Report>();
  std::unique_ptr<HttpServer> server_;
};

}  // namespace keelhaven::testing
