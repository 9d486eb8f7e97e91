#include "shell/testing.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "shell/core.h"

namespace keelhaven::shell::testing {
namespace {

class LoopEngine : public detail::Engine {
 public:
  LoopEngine() : thread_([this] { loop(); }) {}
  ~LoopEngine() override { stop(); }

  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    ready_.notify_one();
  }
  void deliver(const std::string&, const Json&) override {}
  void quit() override {}

  std::thread::id id() const { return thread_.get_id(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      ready_.notify_one();
    }
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
      }
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;  // guards queue_ and stopping_
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after the members above exist
};

}  // namespace

struct HeadlessApp::Impl {
  std::shared_ptr<detail::AppCore> core = std::make_shared<detail::AppCore>();
  std::shared_ptr<LoopEngine> engine = std::make_shared<LoopEngine>();
};

HeadlessApp::HeadlessApp(Context context) : impl_(std::make_unique<Impl>()) {
  impl_->core->context = std::move(context);
  impl_->core->attach(impl_->engine, impl_->engine->id());
}

HeadlessApp::~HeadlessApp() {
  impl_->core->runtime().stop(std::chrono::seconds(5));
  impl_->engine->stop();
  impl_->core->detach();
  impl_->core->set_event_observer(nullptr);
}

void HeadlessApp::manage_erased(std::type_index type, void* value, std::function<void()> deleter) {
  impl_->core->add_state(type, value, std::move(deleter));
}

void HeadlessApp::facility_erased(std::type_index type, std::shared_ptr<void> value) {
  impl_->core->add_facility(type, std::move(value));
}

void HeadlessApp::on_event(
    std::function<void(const std::string& event, const Json& payload)> sink) {
  impl_->core->set_event_observer(std::move(sink));
}

AppHandle HeadlessApp::handle() { return AppHandle(impl_->core); }

bool HeadlessApp::on_main_thread() const { return impl_->core->on_main_thread(); }

HeadlessApp::Answer HeadlessApp::invoke(const CommandHandler& handler, const std::string& command,
                                        Json args, std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  Responder responder([promise](bool ok, Json value) {
    promise->set_value(Answer{ok, std::move(value)});
  });
  auto core = impl_->core;
  core->dispatch([core, handler, command, args = std::move(args), responder]() mutable {
    Invocation invocation{command, std::move(args), AppHandle(core), responder};
    bool taken = false;
    try {
      taken = handler(invocation);
    } catch (const std::exception& error) {
      responder.reject(error.what());
      return;
    }
    if (!taken) responder.reject("Command " + command + " not found");
  });
  if (future.wait_for(timeout) != std::future_status::ready) {
    return Answer{false, Json("No answer within the timeout")};
  }
  return future.get();
}

class ScriptedDialogs::Handle : public ProgressDialog {
 public:
  Handle(ScriptedDialogs& owner, std::size_t index) : owner_(owner), index_(index) {}
  ~Handle() override {
    std::lock_guard lock(owner_.mutex_);
    owner_.progress_[index_].closed = true;
  }
  void update(double fraction, const std::string& detail) override {
    std::lock_guard lock(owner_.mutex_);
    Progress& progress = owner_.progress_[index_];
    progress.updates.emplace_back(fraction, detail);
    if (owner_.cancel_at_ > 0 && progress.updates.size() == std::size_t(owner_.cancel_at_))
      progress.cancelled = true;
  }
  bool cancelled() const override {
    std::lock_guard lock(owner_.mutex_);
    return owner_.progress_[index_].cancelled;
  }

 private:
  ScriptedDialogs& owner_;
  const std::size_t index_;
};

bool ScriptedDialogs::show(const MessageDialog& dialog) {
  std::lock_guard lock(mutex_);
  shown_.push_back(dialog);
  return answer_ok_;
}

std::unique_ptr<ProgressDialog> ScriptedDialogs::show_progress(const ProgressDialogTexts& texts) {
  std::lock_guard lock(mutex_);
  progress_.push_back(Progress{texts, {}, false, false});
  return std::make_unique<Handle>(*this, progress_.size() - 1);
}

void ScriptedDialogs::cancel_progress_at_update(int count) {
  std::lock_guard lock(mutex_);
  cancel_at_ = count;
}

std::vector<MessageDialog> ScriptedDialogs::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::vector<ScriptedDialogs::Progress> ScriptedDialogs::progress_shown() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

}  // namespace keelhaven::shell::testing
