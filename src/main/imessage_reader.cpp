#include "main/imessage_reader.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "imessage/imessage.h"
#include "imessage/store_watcher.h"

namespace keelhaven {

base::SerialWorker& imessage_reader() {
  // Never destroyed: a read still running at exit must not hold the exit up.
  static auto* worker = new base::SerialWorker("imessage-reader");
  return *worker;
}

base::SerialWorker& imessage_sender() {
  // Never destroyed, for the same reason.
  static auto* worker = new base::SerialWorker("imessage-sender");
  return *worker;
}

namespace {

std::mutex watcher_mutex;  // guards watcher
std::unique_ptr<imessage::StoreWatcher> watcher;

}  // namespace

void watch_imessage_store(shell::AppHandle app) {
  const auto path = imessage::get_chat_db_path();
  std::lock_guard lock(watcher_mutex);
  watcher.reset();
  if (!path) return;
  imessage::StoreWatcher::Options options;
  // The rows are read again at the next change; the log says why none came.
  options.on_error = [](const std::string& error) {
    std::fprintf(stderr, "Messages store watcher: %s\n", error.c_str());
  };
  watcher = std::make_unique<imessage::StoreWatcher>(
      *path, imessage_reader(),
      [app](const imessage::NewMessage& added) {
        Json payload = Json::object();
        payload["chatId"] = added.chat_id;
        payload["message"] = added.message;
        (void)app.emit("imessage-new-message", payload);
      },
      std::move(options));
}

bool imessage_store_watch_ready(std::chrono::milliseconds timeout) {
  std::lock_guard lock(watcher_mutex);
  return watcher != nullptr && watcher->wait_ready(timeout);
}

}  // namespace keelhaven
