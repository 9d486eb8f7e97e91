// Helpers shared by the WhatsApp bridge tests: fixture paths, an event
// collector that relay threads fill, waits, and /proc counters.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "main/whatsapp.h"
#include "support/collector.h"

namespace keelhaven::whatsapp::testing {

inline std::string fixture_path(const std::string& name) {
  const char* root = std::getenv("KEELHAVEN_SOURCE_DIR");
  return std::string(root ? root : KEELHAVEN_SOURCE_DIR) + "/tests/main/whatsapp_fixtures/" + name;
}

inline std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

inline std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Polls `done` until it holds or 10 s have passed; returns its last answer.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct Event {
  std::string name;
  Json payload;
};

// Events received from relay threads, in order.
class EventLog {
 public:
  EventSink sink() {
    return [this](const std::string& name, const Json& payload) { events_.add({name, payload}); };
  }

  // Waits up to 10 s for at least `count` events and returns all received.
  std::vector<Event> wait_for(std::size_t count) {
    return events_.wait_for(count, std::chrono::seconds(10));
  }

  std::vector<Event> events() { return events_.items(); }

 private:
  keelhaven::testing::Collector<Event> events_;
};

inline std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

inline std::size_t open_descriptor_count() { return list_dir("/proc/self/fd").size() - 1; }

// The state letter of process `pid` ('Z' for a zombie), or 0 when it is gone.
inline char process_state(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0 && line.size() > 7) return line[7];
  }
  return 0;
}

inline pid_t parent_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("PPid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(5)));
  }
  return -1;
}

// Our children that have ended and were not reaped.
inline int zombie_children() {
  int count = 0;
  for (const std::string& name : list_dir("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (parent_of(pid) == ::getpid() && process_state(pid) == 'Z') ++count;
  }
  return count;
}

}  // namespace keelhaven::whatsapp::testing
