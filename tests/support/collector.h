// Items handed over by other threads (a watcher's sink, an event listener),
// kept in arrival order, with a bounded wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace keelhaven::testing {

template <class T>
class Collector {
 public:
  void add(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    changed_.notify_all();
  }

  // Waits (up to `timeout`) until at least `count` have arrived; returns
  // them all.
  std::vector<T> wait_for(std::size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
    return items_;
  }

  std::vector<T> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;  // guards items_
  std::condition_variable changed_;
  std::vector<T> items_;
};

}  // namespace keelhaven::testing
