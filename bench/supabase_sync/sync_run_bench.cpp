// A full sync run, 100 conversations of 20 messages (103 requests), against a
// loopback backend that answers at once (instant_backend.mjs, a process of its
// own, so that neither its CPU time nor its memory is counted here).
//
// Reported per run: wall time, the CPU time of the thread doing the run (the
// application's own work: reading the Messages database, building rows,
// writing JSON, the HTTP client with its system calls) and that CPU time
// divided by the 103 requests; the growth of resident memory from the end of
// the first run to the end of the last. BM_ReadsOnly is the Messages database
// part of a run alone, BM_BuildRunBodies the JSON part alone.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/process.h"
#include "supabase_sync/supabase_sync.h"
#include "support/messages_db.h"

namespace {

using keelhaven::supabase_sync::SupabaseConfig;

constexpr int kChats = 100;
constexpr int kMessages = 20;
constexpr double kRequests = 103;  // 2 conversation slices, 100 message uploads, 1 status

std::string chat_identifier(int chat) {
  char text[32];
  std::snprintf(text, sizeof text, "+1555000%04d", chat);
  return text;
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

bool write_db(const keelhaven::testing::TempHome& home) {
  auto db = keelhaven::testing::MessagesDb::create(home.chat_db_path());
  if (!db) return false;
  for (int i = 1; i <= kChats; ++i) {
    auto chat = db->add_chat({.chat_identifier = chat_identifier(i)});
    auto handle = db->add_handle({.id = chat_identifier(i)});
    for (int j = 1; j <= kMessages; ++j) {
      bool mine = j % 3 == 0;
      db->add_message({.chat = chat,
                       .handle_id = mine ? 0 : handle,
                       .text = "message " + std::to_string(j) + " of a conversation, not long",
                       .is_from_me = mine ? 1 : 0,
                       .date = (700'000'000LL + i * 100 + j) * 1'000'000'000LL,
                       .is_read = j % 5 == 0 ? 0 : 1});
    }
  }
  return db->analyze().has_value();
}

void BM_FullSyncRun(benchmark::State& state) {
  keelhaven::testing::TempHome home;
  if (!write_db(home)) {
    state.SkipWithError("cannot write the Messages database");
    return;
  }
  std::string script =
      std::string(KEELHAVEN_SOURCE_DIR) + "/bench/supabase_sync/instant_backend.mjs";
  auto backend = keelhaven::base::spawn_piped("node", {script});
  if (!backend) {
    state.SkipWithError(("cannot start node: " + backend.error()).c_str());
    return;
  }
  std::string port;
  char c;
  while (read(backend->stdout_read.get(), &c, 1) == 1 && c != '\n') port.push_back(c);
  if (port.empty()) {
    state.SkipWithError("the backend stand-in did not start");
    return;
  }
  SupabaseConfig settings{.url = "http://127.0.0.1:" + port,
                          .key = "bench-key",
                          .user_id = "bench-user",
                          .access_token = "bench-token"};

  double cpu = 0;
  long first_rss = 0;
  long runs = 0;
  for (auto _ : state) {
    double started = thread_cpu_seconds();
    auto answer = keelhaven::supabase_sync::run_imessage_sync(settings);
    cpu += thread_cpu_seconds() - started;
    if (!answer || *answer != "Synced 100 conversations, 2000 messages") {
      state.SkipWithError(answer ? answer->c_str() : answer.error().c_str());
      break;
    }
    if (++runs == 1) first_rss = resident_kib();
  }
  state.counters["app_cpu_ms_per_run"] = cpu * 1e3 / static_cast<double>(runs);
  state.counters["app_cpu_us_per_request"] = cpu * 1e6 / (static_cast<double>(runs) * kRequests);
  state.counters["rss_growth_kib"] = static_cast<double>(resident_kib() - first_rss);
  state.counters["runs"] = static_cast<double>(runs);
  backend->stdin_write.reset();  // the stand-in ends
  ::waitpid(backend->pid, nullptr, 0);
}
BENCHMARK(BM_FullSyncRun)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The rows and bodies of one run without any request: the JSON part of the
// application's time.
void BM_BuildRunBodies(benchmark::State& state) {
  std::vector<keelhaven::imessage::IMessageConversation> chats;
  std::vector<keelhaven::imessage::IMessageMessage> messages;
  for (int i = 1; i <= kChats; ++i)
    chats.push_back({.chat_id = chat_identifier(i),
                     .display_name = chat_identifier(i),
                     .contact_id = chat_identifier(i),
                     .last_message = "last message text",
                     .last_message_at = "2024-03-05T14:07:09+00:00"});
  for (int j = 1; j <= kMessages; ++j)
    messages.push_back({.id = "imsg_" + std::to_string(j),
                        .chat_id = chat_identifier(1),
                        .sender = chat_identifier(1),
                        .content = "message " + std::to_string(j) + " of a conversation, not long",
                        .content_type = "text",
                        .timestamp = "2024-03-05T14:07:09+00:00"});
  for (auto _ : state) {
    std::size_t bytes = 0;
    nlohmann::json rows = nlohmann::json::array();
    for (auto& chat : chats)
      rows.push_back(keelhaven::supabase_sync::conversation_row(chat, "u", "imessage"));
    bytes += rows.dump().size();
    for (int i = 0; i < kChats; ++i) {
      nlohmann::json slice = nlohmann::json::array();
      for (auto& message : messages)
        slice.push_back(keelhaven::supabase_sync::message_row(message, "id", "u", "imessage"));
      bytes += slice.dump().size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BuildRunBodies)->Unit(benchmark::kMillisecond);

void BM_ReadsOnly(benchmark::State& state) {
  keelhaven::testing::TempHome home;
  if (!write_db(home)) {
    state.SkipWithError("cannot write the Messages database");
    return;
  }
  for (auto _ : state) {
    auto chats = keelhaven::imessage::read_conversations(100);
    if (!chats || chats->size() != kChats) {
      state.SkipWithError("cannot read the conversations");
      break;
    }
    for (auto& chat : *chats)
      benchmark::DoNotOptimize(keelhaven::imessage::read_messages(chat.chat_id, kMessages));
  }
}
BENCHMARK(BM_ReadsOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
