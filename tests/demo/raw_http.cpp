/*
 * Sends one HTTP/1.1 request to a loopback port and parses the answer into status, headers and
 * body. The Host header is independent of the address connected to, so a caller can claim any
 * name. The answer is read until the server closes the connection, and only then split at the
 * blank line. Header names are stored in lower case, and a chunked body is decoded while the raw
 * bytes stay in whole.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace keelhaven::testing {
namespace {

std::string lower(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// For "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, the data starts at 3, and at moves
// to 10, where size 0 ends the body as "hello". Anything after the zero chunk is ignored.
Result<std::string> unchunk(const std::string& framed) {
  std::string body;
  std::size_t at = 0;
  while (true) {
    const auto line_end = framed.find("\r\n", at);
    if (line_end == std::string::npos) return fail("chunked body cut short");
    const std::size_t size = std::stoul(framed.substr(at, line_end - at), nullptr, 16);
    at = line_end + 2;
    if (size == 0) return body;
    // substr would quietly return a shorter piece, so a truncated chunk has to be caught here.
    if (at + size > framed.size()) return fail("chunked body cut short");
    body += framed.substr(at, size);
    at += size + 2;
  }
}

}  // namespace

Result<RawAnswer> raw_request(std::uint16_t port, const std::string& method,
                              const std::string& target, const std::string& host,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fail("socket failed");
  // Closes the socket on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail("cannot connect to port " + std::to_string(port));
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // Asking the server to close is what ends the read loop; a connection kept open would run into
  // the deadline.
  request += "Connection: close\r\n\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill
    // the test process. A partial send continues from sent.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return fail("send failed");
    sent += static_cast<std::size_t>(n);
  }

  RawAnswer answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[16384];
  while (true) {
    // Recomputed each round, so the ten seconds cover the whole answer and not each read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("no complete answer within ten seconds");
    pollfd wanted{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) return fail("recv failed");
    if (n == 0) break;
    answer.whole.append(buffer, static_cast<std::size_t>(n));
  }

  const auto head_end = answer.whole.find("\r\n\r\n");
  if (head_end == std::string::npos) return fail("no header block in: " + answer.whole);
  const std::string head = answer.whole.substr(0, head_end);
  std::size_t at = head.find("\r\n");
  const std::string status_line = head.substr(0, at);
  // "HTTP/1.1 200" is exactly 12 characters, with the code at index 9, so the length check keeps
  // the substr below in range.
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) {
    return fail("not a status line: " + status_line);
  }
  answer.status = std::stoi(status_line.substr(9, 3));
  // at marks the line break before the next header. The last header has none after it, so find
  // returns npos and the loop ends once that line is stored. A repeated name keeps its last value.
  while (at != std::string::npos) {
    const auto start = at + 2;
    at = head.find("\r\n", start);
    const std::string line =
        head.substr(start, at == std::string::npos ? std::string::npos : at - start);
    const auto colon = line.find(':');
    if (colon != std::string::npos)
      answer.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }
  answer.body = answer.whole.substr(head_end + 4);
  if (lower(answer.header("transfer-encoding")) == "chunked") {
    auto body = unchunk(answer.body);
    if (!body) return fail(body.error());
    answer.body = std::move(*body);
  }
  return answer;
}

}  // namespace keelhaven::testing
