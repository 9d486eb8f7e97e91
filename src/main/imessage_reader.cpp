#include "main/imessage_reader.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "contacts/contacts.h"
#include "contacts/watcher.h"
#include "imessage/imessage.h"
#include "imessage/store_watcher.h"
#include "main/cloud_copy.h"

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

std::mutex contacts_mutex;  // guards contacts_watcher
std::unique_ptr<contacts::AddressBookWatcher> contacts_watcher;

}  // namespace

void watch_contacts(shell::AppHandle app) {
  // The home folder the Messages store is found in.
  const auto path = imessage::get_chat_db_path();
  std::lock_guard lock(contacts_mutex);
  contacts_watcher.reset();
  if (!path) return;
  const std::string home =
      path->substr(0, path->size() - std::string("Library/Messages/chat.db").size());
  contacts_watcher = std::make_unique<contacts::AddressBookWatcher>(
      home, contacts::locale_region(), imessage_reader(),
      [app] { (void)app.emit("imessage-contacts-changed", nullptr); });
}

bool contacts_watch_ready(std::chrono::milliseconds timeout) {
  std::lock_guard lock(contacts_mutex);
  return contacts_watcher != nullptr && contacts_watcher->wait_ready(timeout);
}

void watch_imessage_store(shell::AppHandle app, std::shared_ptr<CloudCopy> copy) {
  const auto path = imessage::get_chat_db_path();
  std::lock_guard lock(watcher_mutex);
  watcher.reset();
  if (!path) return;
  imessage::StoreWatcher::Options options;
  // The rows are read again at the next change; the log says why none came.
  options.on_error = [](const std::string& error) {
    std::fprintf(stderr, "Messages store watcher: %s\n", error.c_str());
  };
  // Both events carry { chatId, message }.
  auto emitter = [app, copy](const char* event, bool update) {
    return [app, copy, event, update](const imessage::NewMessage& news) {
      Json payload = Json::object();
      payload["chatId"] = news.chat_id;
      payload["message"] = news.message;
      (void)app.emit(event, payload);
      if (copy && update) copy->on_update(news);
      if (copy && !update) copy->on_new(news);
    };
  };
  options.on_update = emitter("imessage-message-updated", true);
  watcher = std::make_unique<imessage::StoreWatcher>(
      *path, imessage_reader(), emitter("imessage-new-message", false), std::move(options));
}

bool imessage_store_watch_ready(std::chrono::milliseconds timeout) {
  std::lock_guard lock(watcher_mutex);
  return watcher != nullptr && watcher->wait_ready(timeout);
}

}  // namespace keelhaven
