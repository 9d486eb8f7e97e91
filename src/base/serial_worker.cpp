/*
 * Runs posted closures on one thread, first in, first out. Callers and the thread meet in Shared,
 * whose mutex is free while a task runs, so a task may itself post. Destruction sets stopping,
 * wakes the thread and joins it.
 */
#include "base/serial_worker.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace keelhaven::base {

struct SerialWorker::Shared {
  std::mutex mutex;  // guards queue and stopping
  std::condition_variable work;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
};

SerialWorker::SerialWorker(const std::string& name) : shared_(std::make_shared<Shared>()) {
  thread_ = std::thread([shared = shared_] {
    std::unique_lock lock(shared->mutex);
    for (;;) {
      shared->work.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
      if (shared->stopping) return;
      auto task = std::move(shared->queue.front());
      shared->queue.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // The task's failure ends the task only.
      }
      // Destroys the captures while unlocked: a destructor among them may call post, which takes
      // the same mutex.
      task = nullptr;
      lock.lock();
    }
  });
  // Linux rejects a name over 15 bytes instead of cutting it.
  pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
}

SerialWorker::~SerialWorker() {
  // Declared outside the locked block, so the dropped tasks are destroyed with the mutex free.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    dropped.swap(shared_->queue);
  }
  shared_->work.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialWorker::post(std::function<void()> task) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->queue.push_back(std::move(task));
  }
  shared_->work.notify_one();
}

bool SerialWorker::on_worker_thread() const {
  return std::this_thread::get_id() == thread_.get_id();
}

}  // namespace keelhaven::base
