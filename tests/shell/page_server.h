// A tiny HTTP/1.1 server on a loopback address for the window tests: serves
// fixed pages and redirects, keeps the request line of everything it was
// asked, and collects the reports that pages POST to /report.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keelhaven::shell::test {

class PageServer {
 public:
  // Listens on `address` (a 127.x.x.x address) and `port` (0: chosen by the
  // system). Check ok() afterwards: a fixed port may be taken.
  explicit PageServer(const std::string& address = "127.0.0.1", int port = 0);
  ~PageServer();
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

  // Answers `path` (any method, any query) with `html`.
  void page(const std::string& path, std::string html);
  // Answers `path` with a 302 to `location`.
  void redirect(const std::string& path, std::string location);
  // "METHOD target" of every request so far, in arrival order.
  std::vector<std::string> requests();
  // Waits until `count` reports have arrived; returns those there are.
  std::vector<std::string> wait_reports(std::size_t count, std::chrono::seconds timeout);

 private:
  void serve(int client);

  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;  // guards pages_, redirects_, requests_, reports_, stopping_ and active_
  std::condition_variable reported_;
  std::map<std::string, std::string> pages_;
  std::map<std::string, std::string> redirects_;
  std::vector<std::string> requests_;
  std::vector<std::string> reports_;
  bool stopping_ = false;
  int active_ = 0;  // connections being served
  std::thread acceptor_;
};

}  // namespace keelhaven::shell::test
