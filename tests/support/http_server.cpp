/*
 * Answers HTTP requests for tests from background threads and keeps a copy of each request. One
 * thread accepts connections and starts a worker for each; the worker reads a request, records it
 * and sends what the handler returns. One mutex covers the handler and the recorded requests, the
 * other the client sockets and their workers. Client sockets stay open until the destructor, which
 * ends the accept loop first, then wakes and joins the workers, and closes the sockets last.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace keelhaven::testing {
namespace {

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A code without a case here, such as 304, gets the phrase "Status" unless the handler sets
// `reason`.
std::string reason_for(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
    // has gone away into an error result instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return "";
}

std::vector<std::pair<std::string, std::string>> RecordedRequest::headers_named(
    const std::vector<std::string>& names) const {
  std::vector<std::pair<std::string, std::string>> result;
  for (const auto& entry : headers) {
    for (const auto& name : names) {
      if (iequals(entry.first, name)) result.push_back(entry);
    }
  }
  return result;
}

HttpServer::HttpServer(Handler handler, const std::string& host, std::uint16_t port)
    : host_(host), handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("bad host " + host);
  }
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 128) != 0) {
    ::close(listener_);
    throw std::runtime_error(std::string("bind/listen failed: ") + std::strerror(errno));
  }
  // With port 0 the system picks the port at bind, so the real one has to be read back for port()
  // and url().
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  // The accept thread is joined before clients_ is walked, so no new connection can be missed.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  std::lock_guard<std::mutex> lock(clients_mutex_);
  // Shutdown makes a worker blocked in recv return. The descriptors are closed only after the
  // joins, so that no worker can touch a number the system has given out again. Workers never take
  // clients_mutex_, so joining under it cannot deadlock.
  for (int client : clients_) ::shutdown(client, SHUT_RDWR);
  for (std::thread& worker : workers_) worker.join();
  for (int client : clients_) ::close(client);
}

void HttpServer::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::string HttpServer::url() const { return "http://" + host_ + ":" + std::to_string(port_); }

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void HttpServer::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

void HttpServer::serve() {
  while (!stopping_) {
    pollfd pfd{listener_, POLLIN, 0};
    // The 100 ms limit lets the loop look at stopping_ even when nobody connects.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++connections_;
    // Each connection has a thread of its own, so that an idle connection
    // (a browser's preconnect) never holds up the others.
    std::lock_guard<std::mutex> lock(clients_mutex_);
    clients_.push_back(client);
    workers_.emplace_back([this, client] { handle(client); });
  }
}

void HttpServer::handle(int client) {
  // Bytes read beyond one request wait here for the next serve_one call.
  std::string data;
  char buffer[65536];
  while (!stopping_) {
    if (!serve_one(client, data, buffer, sizeof buffer)) return;
  }
}

bool HttpServer::serve_one(int client, std::string& data, char* buffer, std::size_t capacity) {
  std::size_t header_end = std::string::npos;
  // The head may arrive in several pieces, or already lie in `data` from the previous read.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(client, buffer, capacity, 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  RecordedRequest request;
  const std::string head = data.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  request.method = request_line.substr(0, first_space);
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // 4.
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  std::size_t content_length = 0;
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t next = head.find("\r\n", line_end + 2);
    const std::string line =
        head.substr(line_end + 2, (next == std::string::npos ? head.size() : next) - line_end - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // For a value of blanks alone the search gives npos, and erase then empties the string.
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(line.substr(0, colon), value);
      if (iequals(line.substr(0, colon), "Content-Length")) content_length = std::stoul(value);
    }
    line_end = next;
  }
  request.body = data.substr(header_end + 4);
  data.clear();
  while (request.body.size() < content_length) {
    const ssize_t n = ::recv(client, buffer, capacity, 0);
    if (n <= 0) break;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  // Read once, so that the Connection header and the return value agree even if the setting
  // changes meanwhile.
  const bool keep_alive = keep_alive_;
  if (keep_alive && request.body.size() > content_length) {
    // The start of the next request.
    data = request.body.substr(content_length);
    request.body.resize(content_length);
  }

  Handler handler;
  {
    // The handler is copied and called outside the lock, so it may itself call requests() or
    // set_handler().
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    handler = handler_;
  }
  CannedResponse response = handler ? handler(request) : CannedResponse{};
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                    (response.reason.empty() ? reason_for(response.status) : response.reason) +
                    "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  if (response.status != 204 && response.status != 304) {
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  out += keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
  // A HEAD answer still states the length of the body it leaves out.
  if (request.method != "HEAD") out += response.body;
  send_all(client, out);
  if (keep_alive) return true;
  ::shutdown(client, SHUT_WR);
  return false;
}

}  // namespace keelhaven::testing
