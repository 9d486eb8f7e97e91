// One HTTP/1.1 exchange written by hand on a loopback socket, for tests that
// send a Host header of their choosing and look at every header of the answer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace keelhaven::testing {

struct RawAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // chunked framing removed
  std::string whole;                           // everything received, as received

  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

// Sends `method target` to 127.0.0.1:`port` with `Host: host`, the extra
// headers and "Connection: close", and reads the answer to its end (at most
// ten seconds).
Result<RawAnswer> raw_request(std::uint16_t port, const std::string& method,
                              const std::string& target, const std::string& host,
                              const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace keelhaven::testing
