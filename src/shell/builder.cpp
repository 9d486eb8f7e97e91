/*
 * Gathers the application's records, facilities, handler and startup hook in one shared core, then
 * hands that core to the platform, which runs the event loop.
 */
#include "shell/core.h"
#include "shell/platform.h"

namespace keelhaven::shell {

Builder::Builder() : core_(std::make_shared<detail::AppCore>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

void Builder::manage_erased(std::type_index type, void* value, std::function<void()> deleter) {
  core_->add_state(type, value, std::move(deleter));
}

void Builder::facility_erased(std::type_index type, std::shared_ptr<void> value) {
  core_->add_facility(type, std::move(value));
}

Builder& Builder::command_handler(CommandHandler handler) {
  core_->handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(StartupHook hook) {
  core_->startup = std::move(hook);
  return *this;
}

Result<void> Builder::run(Context context) {
  // The context must be in place before the platform starts, because the window is created from it
  // and the bridge reads its permissions from the core.
  core_->context = std::move(context);
  return detail::run_platform(core_);
}

}  // namespace keelhaven::shell
