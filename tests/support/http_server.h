// A small HTTP/1.1 server on 127.0.0.1 for tests: it records every request and
// answers each through a handler. One connection per request (the server
// answers with "Connection: close"), unless keep-alive is turned on: then a
// connection serves requests until the client closes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace keelhaven::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The value of the first header named `name` (case-insensitive), or "".
  std::string header(const std::string& name) const;
  // The headers named in `names`, in the order received (case-insensitive).
  std::vector<std::pair<std::string, std::string>> headers_named(
      const std::vector<std::string>& names) const;
};

struct CannedResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase for the status
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
};

class HttpServer {
 public:
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  // Starts listening on `port` (0: a free port) of 127.0.0.1 (or `host`, for
  // other loopback addresses); throws when it cannot. Without a handler every request gets 200 and
  // "".
  explicit HttpServer(Handler handler = nullptr, const std::string& host = "127.0.0.1",
                      std::uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void set_handler(Handler handler);
  std::uint16_t port() const { return port_; }
  // "http://HOST:PORT"
  std::string url() const;
  std::vector<RecordedRequest> requests() const;
  void clear();
  // Keeps connections open after each answer (set before the requests).
  void set_keep_alive(bool keep_alive) { keep_alive_ = keep_alive; }
  // Connections accepted so far.
  std::size_t connections() const { return connections_; }

 private:
  void serve();
  void handle(int client);
  // Reads one request from `client` (after what `data` holds of it) and
  // answers it; false once the connection is done.
  bool serve_one(int client, std::string& data, char* buffer, std::size_t capacity);

  std::string host_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> keep_alive_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
  std::mutex clients_mutex_;  // guards clients_ and workers_
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;  // guards handler_ and requests_
  Handler handler_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace keelhaven::testing
