// Mutex<T>: a lock together with the one value it guards. The value is reached
// only through a guard, so every access is made under the lock.
#pragma once

#include <mutex>
#include <utility>

namespace keelhaven {

template <class T>
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  class Guard {
   public:
    explicit Guard(Mutex& owner) : lock_(owner.mutex_), value_(owner.value_) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;  // guards value_
  T value_{};
};

}  // namespace keelhaven
