// A small blocking HTTP client over libcurl. An HTTP status is data; only a
// transport failure (no response) is an error.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace keelhaven::base {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  Headers headers;                  // sent in this order, each once
  std::optional<std::string> body;  // sent as is when present
  // Limits; zero means none.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  // Follows redirections (at most 10, HTTPS never downgraded to HTTP).
  bool follow_redirects = false;
  // Limits the body that is kept in memory; zero means none.
  std::size_t max_body_bytes = 0;
};

struct HttpResponse {
  long status = 0;
  std::string reason;  // the status line's reason phrase, e.g. "Not Found"
  std::string body;
};

// Sends the request on a new client of its own and waits for the whole
// response. Fails, before anything is sent, when a header name or value holds
// a character that HTTP does not allow (CR, LF, NUL or another control
// character), and when the address does not parse; fails with the client's
// description when no response is obtained.
Result<HttpResponse> http_send(const HttpRequest& request);

}  // namespace keelhaven::base
