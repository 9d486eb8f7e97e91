// The platform-independent core of an application: state registry,
// facilities, the asynchronous runtime, event fan-out and the hand-off of work
// to the main thread through a platform engine. Shared by the real window
// shell and the headless test application.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/app.h"
#include "shell/context.h"

namespace keelhaven::shell::detail {

// What a platform provides to the core. `post` may be called from any thread;
// `deliver` and `quit` are called on the main thread only.
class Engine {
 public:
  virtual ~Engine() = default;
  // Queues `task` for the main thread, after everything posted before it.
  virtual void post(std::function<void()> task) = 0;
  // Hands one emitted event to the page's listeners.
  virtual void deliver(const std::string& event, const Json& payload) = 0;
  // Ends the main loop.
  virtual void quit() = 0;
};

// A pool of detached worker threads for tasks that nobody waits for. Workers
// are started on demand (up to four kept, more when all are busy) and never
// keep the process from exiting. A worker beyond the four kept ones that has
// waited `idle_limit` without a task ends.
class Runtime {
 public:
  static constexpr int kKeptWorkers = 4;
  static constexpr int kMaxWorkers = 64;

  explicit Runtime(std::chrono::milliseconds idle_limit = std::chrono::minutes(1));
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  // Refuses new tasks, drops queued ones, and waits up to `wait` for running
  // ones to finish. Workers still busy after that are left to end on their own.
  void stop(std::chrono::milliseconds wait);

 private:
  struct Shared;
  static void run_worker(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
};

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppCore() = default;
  ~AppCore();
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  // Registry, filled before the run starts.
  void add_state(std::type_index type, void* value, std::function<void()> deleter);
  void* state(std::type_index type) const;
  void add_facility(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> facility(std::type_index type) const;

  CommandHandler handler;
  StartupHook startup;
  Context context;

  // Connects the platform engine; `main` is the thread that runs its loop.
  // Tasks dispatched before this run once it is attached, in order.
  void attach(std::shared_ptr<Engine> engine, std::thread::id main);
  // Disconnects the engine; later dispatches are dropped.
  void detach();

  void dispatch(std::function<void()> task);
  // Runs `task` now when called on the main thread, else dispatches it.
  void run_on_main(std::function<void()> task);
  bool on_main_thread() const;
  void spawn(std::function<void()> task) { runtime_.spawn(std::move(task)); }
  Runtime& runtime() { return runtime_; }
  Result<void> emit(const std::string& event, const Json& payload);
  void quit();

  // Sees every emitted event on the emitting thread, serialised, in order.
  using EventObserver = std::function<void(const std::string&, const Json&)>;
  void set_event_observer(EventObserver observer);

 private:
  struct StateRecord {
    void* value;
    std::function<void()> deleter;
  };
  std::map<std::type_index, StateRecord> states_;                // written before the run only
  std::map<std::type_index, std::shared_ptr<void>> facilities_;  // likewise

  mutable std::mutex engine_mutex_;  // guards engine_, main_thread_, pending_, detached_
  std::shared_ptr<Engine> engine_;
  std::thread::id main_thread_;
  std::vector<std::function<void()>> pending_;
  bool detached_ = false;

  std::mutex emit_mutex_;  // serialises emissions and guards observer_
  EventObserver observer_;

  Runtime runtime_;
};

}  // namespace keelhaven::shell::detail
