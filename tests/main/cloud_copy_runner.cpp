// A process that runs the iMessage cloud copy as the application does (its
// outbox and history in a folder, the store watcher feeding it), for tests
// that kill it at any moment:
//
//   keelhaven_cloud_copy_runner <folder> <url> <anon key> <user id> <token> [page]
//
// HOME names the store. Does configure_sync then run_sync, writes the run's
// answer and each progress event as a line on standard output, then runs
// until killed or its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "base/serial_worker.h"
#include "imessage/imessage.h"
#include "imessage/store_watcher.h"
#include "main/cloud_copy.h"

int main(int argc, char** argv) {
  using namespace keelhaven;
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s folder url key user token [page]\n", argv[0]);
    return 2;
  }
  CloudCopy::Options options;
  options.outbox.first_retry = std::chrono::milliseconds(50);
  options.outbox.last_retry = std::chrono::milliseconds(500);
  options.outbox.background_poll = std::chrono::milliseconds(200);
  if (argc > 6) options.history.page_messages = std::stoul(argv[6]);
  auto copy = std::make_shared<CloudCopy>(
      argv[1],
      [](const char* event, const Json& payload) {
        std::printf("%s %s\n", event, payload.dump().c_str());
        std::fflush(stdout);
      },
      options);
  const auto path = imessage::get_chat_db_path();
  if (!path) return 1;
  base::SerialWorker reader("runner-reader");
  imessage::StoreWatcher::Options watch;
  watch.on_update = [copy](const imessage::NewMessage& news) { copy->on_update(news); };
  imessage::StoreWatcher watcher(
      *path, reader, [copy](const imessage::NewMessage& news) { copy->on_new(news); }, watch);
  watcher.wait_ready(std::chrono::seconds(30));

  supabase_sync::SupabaseConfig settings{
      .url = argv[2], .key = argv[3], .user_id = argv[4], .access_token = std::string(argv[5])};
  copy->configure(settings);
  auto answer = copy->run(settings);
  std::printf("run %s\n", answer ? answer->c_str() : ("failed: " + answer.error()).c_str());
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}
