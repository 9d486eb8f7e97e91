/*
 * Runs an application's work on a pool of detached worker threads and hands over to the main
 * thread what must happen there. Main-thread work goes through dispatch, which posts it to the
 * attached engine or keeps it until attach if there has been none yet. Emitted events and quit
 * travel the same way and look the engine up again when they run. The maps of states and
 * facilities carry no lock, so they must be filled before other threads read them.
 */
#include "shell/core.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace keelhaven::shell {

// ---- Responder ----

struct Responder::State {
  std::atomic<bool> answered{false};
  std::function<void(bool, Json)> sink;
};

Responder::Responder(std::function<void(bool ok, Json value)> sink)
    : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

void Responder::resolve(Json value) const {
  // The atomic exchange lets the first answer win, also when two threads answer at once; later
  // calls of resolve or reject do nothing.
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(true, std::move(value));
}

void Responder::reject(std::string error) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(false, Json(std::move(error)));
}

// ---- AppHandle ----

Result<void> AppHandle::emit(const std::string& event, const Json& payload) const {
  if (!core_) return fail("The application is not running");
  return core_->emit(event, payload);
}

void AppHandle::dispatch(std::function<void()> task) const {
  if (core_) core_->dispatch(std::move(task));
}

void AppHandle::spawn(std::function<void()> task) const {
  if (core_) core_->spawn(std::move(task));
}

// Needs a handle with a core, as state_by_type does: a returned reference leaves no way to report
// that there is none.
const Context& AppHandle::context() const { return core_->context; }

void AppHandle::quit() const {
  if (core_) core_->quit();
}

void* AppHandle::state_by_type(std::type_index type) const { return core_->state(type); }

std::shared_ptr<void> AppHandle::facility_by_type(std::type_index type) const {
  return core_ ? core_->facility(type) : nullptr;
}

namespace detail {

// ---- Runtime ----

struct Runtime::Shared {
  explicit Shared(std::chrono::milliseconds limit) : idle_limit(limit) {}

  const std::chrono::milliseconds idle_limit;
  std::mutex mutex;  // guards every member below
  std::condition_variable work;
  std::condition_variable finished;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  int workers = 0;  // live worker threads
  int idle = 0;     // workers waiting for a task
  int busy = 0;     // workers running a task
};

// One worker: takes tasks until the runtime stops, or until it has waited
// the idle limit in vain while more than the kept number of workers live.
void Runtime::run_worker(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    // Counted under the lock, so spawn sees how many workers can still take a task. A notified
    // worker stays counted until it holds the lock again, and its task stays queued just as long.
    ++shared->idle;
    const bool woken = shared->work.wait_for(
        lock, shared->idle_limit, [&] { return shared->stopping || !shared->queue.empty(); });
    --shared->idle;
    if (shared->stopping) break;
    if (!woken) {
      if (shared->workers > kKeptWorkers) break;
      continue;
    }
    auto next = std::move(shared->queue.front());
    shared->queue.pop_front();
    ++shared->busy;
    lock.unlock();
    try {
      next();
    } catch (...) {
      // A task's failure ends the task only.
    }
    // Destroys what the task captured while the lock is free, since a destructor that calls spawn
    // would otherwise deadlock. It also comes before busy drops, so stop does not count the task
    // as finished too early.
    next = nullptr;
    lock.lock();
    --shared->busy;
    if (shared->busy == 0) shared->finished.notify_all();
  }
  --shared->workers;
  shared->finished.notify_all();
}

Runtime::Runtime(std::chrono::milliseconds idle_limit)
    : shared_(std::make_shared<Shared>(idle_limit)) {}

Runtime::~Runtime() { stop(std::chrono::milliseconds(0)); }

void Runtime::spawn(std::function<void()> task) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->stopping) return;
  shared_->queue.push_back(std::move(task));
  // Below four workers each task starts a new one, even if others are idle. Above that the idle
  // ones must cover the queue: with five workers, one idle and two tasks queued, 1 < 2 starts a
  // sixth, up to 64.
  const bool need_worker =
      shared_->workers < kKeptWorkers ||
      (shared_->idle < static_cast<int>(shared_->queue.size()) && shared_->workers < kMaxWorkers);
  if (!need_worker) {
    shared_->work.notify_one();
    return;
  }
  // Counted before the lock is released, so that concurrent calls cannot together start more than
  // the maximum.
  ++shared_->workers;
  lock.unlock();
  try {
    // The thread holds its own reference to the shared data, because a detached worker may outlive
    // the Runtime.
    std::thread([shared = shared_] { run_worker(shared); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the task waits for a worker that is there.
    lock.lock();
    --shared_->workers;
    shared_->work.notify_one();
  }
}

void Runtime::stop(std::chrono::milliseconds wait) {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  shared_->queue.clear();
  shared_->work.notify_all();
  if (wait.count() > 0) {
    shared_->finished.wait_for(lock, wait, [&] { return shared_->busy == 0; });
  }
}

// ---- AppCore ----

AppCore::~AppCore() {
  runtime_.stop(std::chrono::milliseconds(0));
  // Deleters run in the map's type order, not in the order of registration, so one must not rely
  // on another state still being there.
  for (auto& [type, record] : states_) {
    if (record.deleter) record.deleter();
  }
}

// A second value for the same type aborts the process, whereas add_facility replaces the earlier
// one.
void AppCore::add_state(std::type_index type, void* value, std::function<void()> deleter) {
  if (states_.count(type) != 0) {
    std::fprintf(stderr, "state for type %s is already managed\n", type.name());
    std::abort();
  }
  states_.emplace(type, StateRecord{value, std::move(deleter)});
}

void* AppCore::state(std::type_index type) const {
  auto found = states_.find(type);
  if (found == states_.end()) {
    std::fprintf(stderr, "state for type %s is not managed\n", type.name());
    std::abort();
  }
  return found->second.value;
}

void AppCore::add_facility(std::type_index type, std::shared_ptr<void> value) {
  facilities_[type] = std::move(value);
}

std::shared_ptr<void> AppCore::facility(std::type_index type) const {
  auto found = facilities_.find(type);
  return found == facilities_.end() ? nullptr : found->second;
}

void AppCore::attach(std::shared_ptr<Engine> engine, std::thread::id main) {
  std::vector<std::function<void()>> pending;
  {
    std::lock_guard lock(engine_mutex_);
    engine_ = engine;
    main_thread_ = main;
    detached_ = false;
    pending.swap(pending_);
  }
  // Posted after the lock is released, so the engine's own code never runs under engine_mutex_.
  for (auto& task : pending) engine->post(std::move(task));
}

void AppCore::detach() {
  std::lock_guard lock(engine_mutex_);
  engine_.reset();
  pending_.clear();
  // Tells dispatch that the engine is gone rather than not yet there: tasks are now dropped
  // instead of kept for a later attach.
  detached_ = true;
}

void AppCore::dispatch(std::function<void()> task) {
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(engine_mutex_);
    if (!engine_) {
      if (!detached_) pending_.push_back(std::move(task));
      return;
    }
    // The copy keeps the engine alive through post, even if detach runs on another thread
    // meanwhile.
    engine = engine_;
  }
  engine->post(std::move(task));
}

bool AppCore::on_main_thread() const {
  std::lock_guard lock(engine_mutex_);
  // False while no engine is attached, so run_on_main then queues its task whichever thread calls
  // it.
  return engine_ && main_thread_ == std::this_thread::get_id();
}

void AppCore::run_on_main(std::function<void()> task) {
  if (on_main_thread()) {
    task();
  } else {
    dispatch(std::move(task));
  }
}

// Success means that the event was accepted, not that the page got it. The observer runs under
// emit_mutex_, so it must not call emit or set_event_observer itself.
Result<void> AppCore::emit(const std::string& event, const Json& payload) {
  if (event.empty()) return fail("Event name must not be empty");
  std::lock_guard lock(emit_mutex_);
  if (observer_) observer_(event, payload);
  // Posting under the emission lock keeps the main thread's order equal to
  // the emission order.
  dispatch([self = shared_from_this(), event, payload] {
    std::shared_ptr<Engine> engine;
    {
      std::lock_guard lock(self->engine_mutex_);
      engine = self->engine_;
    }
    if (engine) engine->deliver(event, payload);
  });
  return {};
}

void AppCore::quit() {
  // Going through the queue lets events posted earlier reach the page before the loop ends.
  dispatch([self = shared_from_this()] {
    std::shared_ptr<Engine> engine;
    {
      std::lock_guard lock(self->engine_mutex_);
      engine = self->engine_;
    }
    if (engine) engine->quit();
  });
}

void AppCore::set_event_observer(EventObserver observer) {
  std::lock_guard lock(emit_mutex_);
  observer_ = std::move(observer);
}

}  // namespace detail
}  // namespace keelhaven::shell
