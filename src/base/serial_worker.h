// SerialWorker: one thread that runs posted tasks one at a time, in the order
// they were posted. For work that must leave the caller's thread but keep its
// order (the Messages reads of the application's commands).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace keelhaven::base {

class SerialWorker {
 public:
  // Starts the thread, named `name` (at most 15 characters are kept).
  explicit SerialWorker(const std::string& name);
  // Refuses new tasks, drops the queued ones and waits for the running one.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues `task` after every task posted before it. Any thread. A task that
  // throws ends itself only.
  void post(std::function<void()> task);

  // True on the worker's own thread.
  bool on_worker_thread() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace keelhaven::base
