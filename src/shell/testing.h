// A headless application for tests: the same core as the window shell (state
// registry, facilities, runtime, event fan-out) with a loop thread of its own
// standing in for the main thread. Needs no display.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/json.h"
#include "shell/app.h"
#include "shell/context.h"
#include "shell/dialogs.h"

namespace keelhaven::shell::testing {

class HeadlessApp {
 public:
  explicit HeadlessApp(Context context = {});
  ~HeadlessApp();  // stops its loop thread and worker pool
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  template <class T>
  void manage(std::unique_ptr<T> state) {
    T* raw = state.get();
    manage_erased(typeid(T), raw, [p = state.release()] { delete p; });
  }

  template <class T>
  void facility(std::shared_ptr<T> value) {
    facility_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }

  // Every emitted event, in emission order (called on the emitting thread,
  // serialised).
  void on_event(std::function<void(const std::string& event, const Json& payload)> sink);

  AppHandle handle();

  // Runs `handler` on the headless "main" thread as the bridge would for
  // local content and waits (up to `timeout`) for the one answer. Unknown
  // command (handler returns false) gives {false, "Command NAME not found"}.
  // No answer in time gives {false, "No answer within the timeout"}.
  struct Answer {
    bool ok;
    Json value;
  };
  Answer invoke(const CommandHandler& handler, const std::string& command,
                Json args = Json::object(),
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // True when the caller runs on the headless "main" thread.
  bool on_main_thread() const;

 private:
  void manage_erased(std::type_index type, void* value, std::function<void()> deleter);
  void facility_erased(std::type_index type, std::shared_ptr<void> value);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Dialogs stood in for by a script: every message dialog is recorded and
// answered OK or Cancel as told; every progress dialog is recorded with its
// updates, and the user's Cancel can be pressed at a given update.
// Thread-safe.
class ScriptedDialogs : public Dialogs {
 public:
  explicit ScriptedDialogs(bool answer_ok = true) : answer_ok_(answer_ok) {}

  bool show(const MessageDialog& dialog) override;
  std::unique_ptr<ProgressDialog> show_progress(const ProgressDialogTexts& texts) override;

  // Presses Cancel in each progress dialog as its `count`-th update arrives
  // (0: never).
  void cancel_progress_at_update(int count);

  struct Progress {
    ProgressDialogTexts texts;
    std::vector<std::pair<double, std::string>> updates;  // fraction, detail
    bool cancelled = false;
    bool closed = false;
  };
  std::vector<MessageDialog> shown() const;
  std::vector<Progress> progress_shown() const;

 private:
  class Handle;
  const bool answer_ok_;
  mutable std::mutex mutex_;  // guards the members below
  int cancel_at_ = 0;
  std::vector<MessageDialog> shown_;
  std::vector<Progress> progress_;
};

}  // namespace keelhaven::shell::testing
