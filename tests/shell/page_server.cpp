#include "page_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace keelhaven::shell::test {

PageServer::PageServer(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  fd_ = fd;
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd waiting{fd_, POLLIN, 0};
      int ready = ::poll(&waiting, 1, 100);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      if (ready <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      timeval limit{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      {
        std::lock_guard lock(mutex_);
        ++active_;
      }
      std::thread([this, client] {
        serve(client);
        std::lock_guard lock(mutex_);
        --active_;
        reported_.notify_all();
      }).detach();
    }
  });
}

PageServer::~PageServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (acceptor_.joinable()) acceptor_.join();
  if (fd_ >= 0) ::close(fd_);
  std::unique_lock lock(mutex_);
  reported_.wait_for(lock, std::chrono::seconds(10), [&] { return active_ == 0; });
}

void PageServer::page(const std::string& path, std::string html) {
  std::lock_guard lock(mutex_);
  pages_[path] = std::move(html);
}

void PageServer::redirect(const std::string& path, std::string location) {
  std::lock_guard lock(mutex_);
  redirects_[path] = std::move(location);
}

std::vector<std::string> PageServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> PageServer::wait_reports(std::size_t count, std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  reported_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
  return reports_;
}

void PageServer::serve(int client) {
  std::string request;
  char buffer[8192];
  std::size_t header_end = std::string::npos;
  std::size_t content_length = 0;
  for (;;) {
    ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<std::size_t>(got));
    if (header_end == std::string::npos) {
      header_end = request.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string lower = request.substr(0, header_end);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = lower.find("content-length:");
        if (at != std::string::npos) content_length = std::stoul(lower.substr(at + 15));
      }
    }
    if (header_end != std::string::npos && request.size() >= header_end + 4 + content_length) {
      break;
    }
  }
  std::string method = request.substr(0, request.find(' '));
  std::string path;
  if (auto start = request.find(' '); start != std::string::npos) {
    path = request.substr(start + 1, request.find(' ', start + 1) - start - 1);
  }
  if (!method.empty()) {
    std::lock_guard lock(mutex_);
    requests_.push_back(method + " " + path);
  }
  if (auto query = path.find('?'); query != std::string::npos) path.resize(query);
  int status = 404;
  std::string body = "not found";
  std::string type = "text/plain";
  std::string location;
  if (method == "POST" && path == "/report" && header_end != std::string::npos) {
    std::lock_guard lock(mutex_);
    reports_.push_back(request.substr(header_end + 4, content_length));
    reported_.notify_all();
    status = 204;
    body.clear();
  } else {
    std::lock_guard lock(mutex_);
    if (auto found = pages_.find(path); found != pages_.end()) {
      status = 200;
      body = found->second;
      type = "text/html; charset=utf-8";
    } else if (auto moved = redirects_.find(path); moved != redirects_.end()) {
      status = 302;
      body.clear();
      location = "Location: " + moved->second + "\r\n";
    }
  }
  std::string response = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + location +
                         "Content-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < response.size()) {
    ssize_t wrote = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  ::close(client);
}

}  // namespace keelhaven::shell::test
