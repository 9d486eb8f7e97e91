// A small blocking HTTP client over libcurl. An HTTP status is data; only a
// transport failure (no response) is an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace keelhaven::base {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", or another method ("PATCH", "DELETE", ...)
  std::string url;
  Headers headers;                  // sent in this order, each once
  std::optional<std::string> body;  // sent as is when present
  // Limits; zero means none.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  // Follows redirections (at most 10, HTTPS never downgraded to HTTP).
  bool follow_redirects = false;
  // Limits the body received (kept in memory or handed to `body_sink`); zero
  // means none. A response announced as larger is refused before its body.
  std::size_t max_body_bytes = 0;
  // Ends the transfer when fewer than `low_speed_bytes` per second arrive
  // during `low_speed_time` (a server that stops sending, or never answers);
  // zero means no such limit.
  std::size_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // When set, the body is handed over piece by piece as it arrives instead
  // of being kept in the response; an error ends the transfer with that error.
  std::function<Result<void>(std::string_view chunk)> body_sink{};
  // When set, called now and then while the transfer runs (about once a
  // second at least, also while nothing arrives) with the body bytes received
  // so far and the size the server announced (0 when unknown); returning
  // false ends the transfer with the error "the transfer was stopped".
  std::function<bool(std::uint64_t received, std::uint64_t expected)> progress{};
};

struct HttpResponse {
  long status = 0;
  std::string reason;  // the status line's reason phrase, e.g. "Not Found"
  std::string body;    // empty when the request had a body_sink
};

// Why no response was obtained, for callers that treat a silent server
// apart from other failures.
enum class HttpFailure {
  kTimedOut,  // a time limit or the low-speed limit ended the transfer
  kOther,
};

// Sends the request on a new client of its own and waits for the whole
// response. Fails, before anything is sent, when a header name or value holds
// a character that HTTP does not allow (CR, LF, NUL or another control
// character), and when the address does not parse; fails with the client's
// description when no response is obtained. On failure, `failure` (when
// given) tells which kind it was.
Result<HttpResponse> http_send(const HttpRequest& request, HttpFailure* failure = nullptr);

// A client that keeps its connections open between requests (HTTP
// keep-alive): the requests of one client to one server reuse one connection
// while the server keeps it. For one thread at a time; movable, not copyable.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // As http_send, on this client's connections.
  Result<HttpResponse> send(const HttpRequest& request, HttpFailure* failure = nullptr);
  // Closes the open connections; the next request opens a new one.
  void close();

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// The scheme and host of an absolute address, in lower case; an IPv6 host
// keeps its brackets ("[::1]"). Fails when the address does not parse.
struct UrlParts {
  std::string scheme;
  std::string host;
};
Result<UrlParts> parse_url(const std::string& url);

// "512 MiB", "1 KiB" or "1000 bytes": a size for descriptions.
std::string describe_size(std::size_t bytes);

}  // namespace keelhaven::base
