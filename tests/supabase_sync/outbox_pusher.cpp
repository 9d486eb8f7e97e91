// A process that pushes entries into an outbox while it sends them, for the
// test that kills it at random points: outbox_pusher FOLDER URL KEY USER
// TOKEN FIRST LAST. Entry i is message "m<i/2>" of conversation "k<i%3>" with
// the text "v<i>" (so every message is pushed twice, the second time
// changed); "<i>" is printed once its push returned.
#include <cstdio>
#include <string>
#include <thread>

#include "supabase_sync/outbox.h"

using namespace keelhaven::supabase_sync;

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: outbox_pusher FOLDER URL KEY USER TOKEN FIRST LAST\n");
    return 2;
  }
  const std::string user = argv[4];
  OutboxOptions options;
  options.first_retry = std::chrono::milliseconds(20);
  options.last_retry = std::chrono::milliseconds(200);
  options.batch_entries = 7;
  auto outbox = Outbox::open(argv[1], "imessage", options);
  if (!outbox) {
    std::fprintf(stderr, "%s\n", outbox.error().c_str());
    return 1;
  }
  (*outbox)->set_settings(SupabaseConfig{
      .url = argv[2], .key = argv[3], .user_id = user, .access_token = std::string(argv[5])});
  const int first = std::stoi(argv[6]);
  const int last = std::stoi(argv[7]);
  for (int i = first; i < last; ++i) {
    OutboxEntry entry;
    entry.contact_id = "k" + std::to_string(i % 3);
    // Half of the entries carry their conversation's row.
    if (i % 2 == 0) {
      entry.conversation = {{"user_id", user},
                            {"platform", "imessage"},
                            {"contact_id", entry.contact_id},
                            {"unread_count", i}};
    }
    char time[40];
    std::snprintf(time, sizeof time, "2024-01-01T%02d:%02d:00Z", (i / 2) / 60 % 24, (i / 2) % 60);
    entry.messages = nlohmann::json::array({{{"user_id", user},
                                             {"platform", "imessage"},
                                             {"external_id", "m" + std::to_string(i / 2)},
                                             {"timestamp", time},
                                             {"is_from_me", false},
                                             {"content", "v" + std::to_string(i)},
                                             {"status", "read"}}});
    auto pushed = (*outbox)->push({entry});
    if (!pushed) {
      std::fprintf(stderr, "%s\n", pushed.error().c_str());
      return 1;
    }
    std::printf("%d\n", i);
    std::fflush(stdout);
  }
  (*outbox)->wait_idle(std::chrono::minutes(1));
  return 0;
}
