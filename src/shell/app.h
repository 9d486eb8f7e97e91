// The webview window shell: an application builder with a state registry by
// type, facilities, one command handler and a startup hook; a copyable
// application handle that emits events and posts work to the main thread from
// any thread; and an asynchronous runtime for detached tasks.
//
// Threads: the main thread owns the window and runs the command handler.
// Other threads reach the window only through AppHandle::dispatch (and emit,
// which uses it). Everything else on AppHandle is thread-safe as documented.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <typeindex>

#include "base/json.h"
#include "base/result.h"
#include "shell/context.h"

namespace keelhaven::shell {

namespace detail {
class AppCore;
}

// Answers one invocation, exactly once. Copyable; may be used from any thread
// (the answer is handed to the main thread). Later answers are ignored.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(bool ok, Json value)> sink);
  void resolve(Json value) const;        // success value (null for none)
  void reject(std::string error) const;  // error text, sent as a JSON string

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  // Emits `event` with `payload` to every listener that the web application
  // registered through an accepted listen, in emission order. Any thread.
  Result<void> emit(const std::string& event, const Json& payload) const;

  // Runs `task` on the main thread, after what is queued before it. Any thread.
  void dispatch(std::function<void()> task) const;

  // Runs `task` on a worker thread of the asynchronous runtime; nothing waits
  // for it. Any thread.
  void spawn(std::function<void()> task) const;

  // The compiled-in context the application runs with.
  const Context& context() const;

  // The state record of type T registered on the builder. T must have been
  // registered; the record lives as long as the application.
  template <class T>
  T& state() const {
    return *static_cast<T*>(state_by_type(typeid(T)));
  }

  // The facility of type T registered on the builder, or null.
  template <class T>
  std::shared_ptr<T> facility() const {
    return std::static_pointer_cast<T>(facility_by_type(typeid(T)));
  }

  // Ends the event loop.
  void quit() const;

  bool valid() const { return core_ != nullptr; }

 private:
  void* state_by_type(std::type_index type) const;
  std::shared_ptr<void> facility_by_type(std::type_index type) const;
  std::shared_ptr<detail::AppCore> core_;
};

// One invocation of an application command, as the handler receives it.
struct Invocation {
  std::string command;
  Json args;  // the argument object (an empty object when none was given)
  AppHandle app;
  Responder responder;
};

// Returns false when it does not take the command; the shell then answers
// "Command NAME not found".
using CommandHandler = std::function<bool(const Invocation&)>;
using StartupHook = std::function<Result<void>(AppHandle)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Registers a state record by type. Registering a second record of the same
  // type is a programming error: the process stops.
  template <class T>
  Builder& manage(std::unique_ptr<T> state) {
    T* raw = state.get();
    manage_erased(typeid(T), raw, [p = state.release()] { delete p; });
    return *this;
  }

  // Registers a facility (native dialogs, the updater) by type.
  template <class T>
  Builder& facility(std::shared_ptr<T> value) {
    facility_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    return *this;
  }

  Builder& command_handler(CommandHandler handler);
  Builder& setup(StartupHook hook);

  // Creates the window of the context when the event loop is ready, calls the
  // startup hook, and runs the loop until the application quits. Returns an
  // error when the platform cannot be started.
  Result<void> run(Context context);

 private:
  void manage_erased(std::type_index type, void* value, std::function<void()> deleter);
  void facility_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace keelhaven::shell
