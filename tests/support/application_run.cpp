/*
 * Starts a program with posix_spawn and plays the web server it loads its page from.
 * ReportingPage::serve retries until the port can be bound; the server's threads then hand the
 * posted report to the waiting test through one shared Report. Call serve before
 * spawn_application, or the first load may find nobody listening.
 */
#include "support/application_run.h"

#include <spawn.h>

#include <exception>
#include <thread>
#include <utility>

extern char** environ;

namespace keelhaven::testing {

pid_t spawn_application(const std::string& executable, const std::filesystem::path& home,
                        const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_storage;
  // The inherited HOME is left out, since with two entries of one name getenv would usually find
  // the old one.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("HOME=", 0) != 0) env_storage.emplace_back(*e);
  }
  env_storage.push_back("HOME=" + home.string());
  env_storage.insert(env_storage.end(), extra_env.begin(), extra_env.end());
  // Pointers are taken once env_storage is complete, because a later insertion could move the
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
  std::string program = executable;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

std::unique_ptr<ReportingPage> ReportingPage::serve(std::string page) {
  std::unique_ptr<ReportingPage> served(new ReportingPage());
  // The handler holds its own reference to the Report, not to the page object.
  const HttpServer::Handler handler = [report = served->report_,
                                       page = std::move(page)](const RecordedRequest& request) {
    if (request.method == "POST" && request.target == "/result") {
      std::lock_guard lock(report->mutex);
      report->body = request.body;
      report->changed.notify_all();
      return CannedResponse{200, "", {}, ""};
    }
    if (request.target.rfind("/rest/v1/local_conversations?", 0) == 0) {
      return CannedResponse{200, "", {}, "[]"};
    }
    if (request.target.rfind("/rest/v1/", 0) == 0) return CannedResponse{201, "", {}, ""};
    return CannedResponse{200, "", {{"Content-Type", "text/html; charset=utf-8"}}, page};
  };
  // A failed bind throws, so the loop sleeps 200 ms and tries again until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (;;) {
    try {
      served->server_ = std::make_unique<HttpServer>(handler, "127.0.0.1", 3000);
      return served;
    } catch (const std::exception&) {
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

std::string ReportingPage::wait_for_report(std::chrono::seconds limit) {
  std::unique_lock lock(report_->mutex);
  // The predicate is tested before sleeping, so a report that came earlier returns at once.
  report_->changed.wait_for(lock, limit, [&] { return !report_->body.empty(); });
  return report_->body;
}

}  // namespace keelhaven::testing
