// The iMessage cloud copy on a heavy user's store (2,000 chats, 300,000
// messages) into the local backend (real PostgreSQL behind the loopback
// gateway, scripts/local_backend):
// - the history upload: messages per second, beside the same rows posted in
//   the same pages by a plain script (post_pages.mjs) into the same backend
//   (ratio); the application's CPU time over the upload's wall time; the
//   growth of resident memory during it (sampled every 20 ms);
// - then new messages committed to the store one at a time: commit -> row
//   readable through the backend, p50 and p99.
//
// Usage: keelhaven_cloud_copy_bench [messages committed, default 100]
//   KEELHAVEN_BENCH_HOME overrides the folder that holds the generated store
//   (Library/Messages/chat.db, generated there when missing); the benchmark
//   works on a copy of it.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/supabase_sync/local_backend.h"
#include "../imessage/bench_store.h"
#include "base/http.h"
#include "base/process.h"
#include "imessage/imessage.h"
#include "imessage/store_watcher.h"
#include "main/cloud_copy.h"
#include "support/messages_db.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using keelhaven::supabase_sync::LocalBackend;

// The second number in statm is the resident size in pages, so it is multiplied by the page size
// in KiB: with 4096-byte pages, 25,000 pages give 100,000 KiB. If the file cannot be read, the
// result is 0.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// User and system time of the whole process, summed over its threads. Child processes are not
// counted, but the sampler thread and the polling in main are.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace keelhaven;
  // Text that is not a number becomes 0; then no message is committed and both latency percentiles
  // print as 0.
  const int committed = argc > 1 ? std::atoi(argv[1]) : 100;
  const char* bench_home = std::getenv("KEELHAVEN_BENCH_HOME");
  const std::string source_home =
      bench_home != nullptr ? bench_home : (fs::temp_directory_path() / "keelhaven-bench").string();
  const std::string source = bench::ensure_bench_store(source_home);
  if (source.empty()) return 1;

  // A copy of the store, written to below.
  const fs::path home =
      fs::temp_directory_path() / ("keelhaven-cloud-bench-" + std::to_string(getpid()));
  fs::create_directories(home / "Library/Messages");
  fs::copy_file(source, home / "Library/Messages/chat.db");
  // In WAL mode, committed transactions can still sit in the -wal file alone, so a copy of chat.db
  // without it could miss messages.
  if (fs::exists(source + "-wal"))
    fs::copy_file(source + "-wal", home / "Library/Messages/chat.db-wal");
  // Set before the backend, the worker and the sampler exist, because setenv must not race with a
  // getenv in another thread.
  setenv("HOME", home.c_str(), 1);

  LocalBackend backend;
  backend.start();
  if (!backend.failure.empty()) {
    std::fprintf(stderr, "local backend: %s\n", backend.failure.c_str());
    return 1;
  }
  const supabase_sync::SupabaseConfig settings{.url = backend.gateway.url,
                                               .key = backend.gateway.anon_key,
                                               .user_id = backend.gateway.user_id,
                                               .access_token = backend.gateway.user_token};

  // ---- history ----
  std::atomic<std::uint64_t> done{0}, total{0};
  // Progress arrives through this callback and is read by the polling loop below, hence the
  // atomics. Events without a phase, or with one other than history, change nothing.
  CloudCopy copy(home / "data", [&](const char*, const Json& payload) {
    if (payload.value("phase", "") != "history") return;
    done = payload["done"].get<std::uint64_t>();
    total = payload["total"].get<std::uint64_t>();
  });
  base::SerialWorker reader("bench-reader");
  imessage::StoreWatcher::Options watch;
  watch.on_update = [&copy](const imessage::NewMessage& news) { copy.on_update(news); };
  // The callbacks hold a reference to copy, and the watcher is given reader. Declared last, it is
  // destroyed first, before the two objects it uses.
  imessage::StoreWatcher watcher((home / "Library/Messages/chat.db").string(), reader,
                                 [&copy](const imessage::NewMessage& news) { copy.on_new(news); },
                                 watch);
  // Waiting here keeps the watcher's start-up out of the upload's wall time, its CPU time and the
  // memory baseline.
  watcher.wait_ready(std::chrono::seconds(60));

  const long rss_before = resident_kib();
  std::atomic<long> rss_peak{rss_before};
  std::atomic<bool> sampling{true};
  // After this point only this thread writes rss_peak, so a separate load and store lose no
  // update. The peak starts at the baseline, so the growth cannot be negative; a spike shorter
  // than the 20 ms pause can be missed.
  std::thread sampler([&] {
    while (sampling) {
      rss_peak = std::max(rss_peak.load(), resident_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const double cpu_before = cpu_seconds();
  const auto started = Clock::now();
  copy.configure(settings);
  auto answer = copy.run(settings);
  std::fprintf(stderr, "run: %s\n", answer ? answer->c_str() : answer.error().c_str());
  // A total of 0 means that no history event has arrived yet. Without that test, 0 < 0 would be
  // false and the loop would end at once. The one-hour limit ends a run that makes no progress.
  while (total == 0 || done < total) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (seconds_since(started) > 3600) break;
  }
  // Rows still queued when the last progress event arrives belong to the upload, so the clock
  // stops and the rows are counted only after this wait.
  copy.outbox()->wait_idle(std::chrono::minutes(5));
  const double wall = seconds_since(started);
  const double cpu = cpu_seconds() - cpu_before;
  sampling = false;
  sampler.join();
  const std::string stored = backend.query("select count(*) from local_messages");
  const double rate = static_cast<double>(total.load()) / wall;

  // ---- the same rows, posted by a plain script ----
  const fs::path pages = home / "pages.jsonl";
  {
    // Writes one JSON array per line with up to 500 rows. The division is between integers: rows 1
    // to 500 give page 0 and row 501 gives page 1, so 300,000 rows make 600 lines. The helper
    // column page is removed again from each object.
    const std::string export_sql =
        "copy (select json_agg(to_jsonb(m) - 'row_id' - 'created_at' - 'page' order by row_id) "
        "from "
        "(select *, (row_number() over (order by row_id) - 1) / 500 as page from "
        "local_messages) m group by page order by page) to stdout";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the script reads it.
    std::ofstream(pages) << backend.query(export_sql);
  }
  // Must follow the export, which reads this table. Emptying it makes the second count cover the
  // script's rows alone.
  backend.query("truncate local_messages");
  const std::string script = std::string(KEELHAVEN_SOURCE_DIR) + "/bench/main/post_pages.mjs";
  // bash is needed for the input redirection. The arguments after the command text become $0, $1
  // and $2, so the URL, key and token reach node as quoted parameters.
  auto posted = base::run_captured(
      "bash", {"-c", "node '" + script + "' \"$0\" \"$1\" \"$2\" < '" + pages.string() + "'",
               settings.url, settings.key, *settings.access_token});
  // The script prints its duration in seconds. A value of 0 stands for no measurement, and the
  // rate and the ratio then print as 0 instead of dividing by zero.
  double reference = 0;
  if (posted && posted->exit_code == 0)
    reference = std::atof(posted->standard_output.c_str());
  else
    std::fprintf(stderr, "the script failed: %s\n", posted ? posted->standard_error.c_str() : "");
  const std::string reposted = backend.query("select count(*) from local_messages");
  const double reference_rate = reference > 0 ? static_cast<double>(total.load()) / reference : 0;

  // ---- commit -> row ----
  auto db = keelhaven::testing::MessagesDb::open((home / "Library/Messages/chat.db").string());
  std::vector<double> latencies;
  if (db) {
    auto chat = db->query_integer("SELECT ROWID FROM chat ORDER BY ROWID LIMIT 1");
    // Both levels of the result are tested before **chat is read; if either is empty, nothing is
    // committed and the latencies stay empty.
    for (int i = 0; i < committed && chat && *chat; ++i) {
      const std::string guid = "BENCH-" + std::to_string(i);
      // Taken before the insert, so the time of the commit itself is part of the latency.
      const auto commit = Clock::now();
      db->add_message({.chat = **chat,
                       .text = "bench " + std::to_string(i),
                       .date = keelhaven::testing::messages_clock_now(),
                       .guid = guid});
      while (true) {
        base::HttpRequest request;
        // The filter matches the whole identifier. A looser search for BENCH-1 would also be
        // satisfied by BENCH-10.
        request.url =
            settings.url + "/rest/v1/local_messages?select=external_id&external_id=eq." + guid;
        request.headers = {{"apikey", settings.key},
                           {"Authorization", "Bearer " + *settings.access_token}};
        auto found = base::http_send(request);
        // A failed request counts as not found yet and is tried again.
        if (found && found->body.find(guid) != std::string::npos) break;
        // A message that never shows up is still recorded, at about 60,000 ms, so it raises the
        // percentiles instead of disappearing from them.
        if (seconds_since(commit) > 60) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      latencies.push_back(seconds_since(commit) * 1000);
    }
  }
  std::sort(latencies.begin(), latencies.end());
  // Needs the sorted list. With 100 values, p50 reads index 50 and p99 index 99, the largest; the
  // min keeps the index in range for p = 1.
  auto percentile = [&](double p) {
    if (latencies.empty()) return 0.0;
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(p * static_cast<double>(latencies.size())))];
  };

  std::printf("history: %llu messages in %.1f s = %.0f messages/s (rows stored: %s)\n",
              static_cast<unsigned long long>(total.load()), wall, rate, stored.c_str());
  std::printf("plain script, same rows and pages: %.1f s = %.0f messages/s (rows stored: %s)\n",
              reference, reference_rate, reposted.c_str());
  std::printf("ratio cloud copy / script: %.2f\n", reference_rate > 0 ? rate / reference_rate : 0);
  std::printf("application CPU during the upload: %.1f s = %.0f%% of one core\n", cpu,
              100 * cpu / wall);
  std::printf("resident memory growth during the upload: %.1f MB (peak %.1f MB)\n",
              static_cast<double>(rss_peak - rss_before) / 1024,
              static_cast<double>(rss_peak.load()) / 1024);
  std::printf("commit -> row, %zu messages: p50 %.0f ms, p99 %.0f ms\n", latencies.size(),
              percentile(0.5), percentile(0.99));

  // The copy stops while the backend is still up, and its data folder lies under home, so the
  // folder is removed last.
  copy.stop();
  backend.stop();
  fs::remove_all(home);
  return 0;
}
