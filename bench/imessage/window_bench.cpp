// The Messages features in the real window: the keelhaven executable started
// with a HOME that holds a Messages store, its page served on 127.0.0.1:3000,
// measurements taken in the page.
//
// 1. Round trips while reading the whole store: on the generated store
//    (300,000 messages), the page measures emit->listen round trips idle,
//    then again while it reads every conversation and every message of every
//    chat (no limits) through get_imessage_conversations and
//    get_imessage_messages.
// 2. Live events: on a demo store, this program commits 1,000 single-row
//    transactions through a writer connection it keeps open (as Messages
//    does), then 200 reactions to those messages one commit each, then a
//    burst of 10,000 rows in one transaction. The page stamps each
//    imessage-new-message and imessage-message-updated event on arrival
//    (wall clock); the latency is arrival minus the end of the commit. The
//    application's resident memory is sampled around the burst.
//
// Usage (needs a display: run under xvfb-run -a -s "-screen 0 1920x1080x24"):
//   keelhaven_imessage_window_bench [rounds-only|events-only]
//   KEELHAVEN_BENCH_HOME overrides the folder of the generated store.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bench_store.h"
#include "imessage/imessage.h"
#include "support/demo_store.h"
#include "support/http_server.h"
#include "support/messages_db.h"

// Starts the application against a prepared home folder, serves it a page of script, and prints
// figures from what the page posts back. Window owns the HTTP server and the child process; the
// server's handler files each posted report in a shared Reports, where the program waits for it by
// name. round_trips leaves the timing of round trips to the page, while events writes to the store
// itself and matches its commit times with the page's arrival times by message id. Both windows
// use the same port, so the two parts run in turn and each Window is gone before the next is made.
extern char** environ;

namespace {

using keelhaven::Json;
namespace fs = std::filesystem;

// Milliseconds since the Unix epoch, with a fraction. The page's now() is on the same scale, which
// is what lets a commit time taken here be subtracted from an arrival time taken there; a
// monotonic clock would share no origin with the page.
double wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Reads one figure from the process's status file. `field` must include the colon: for "VmRSS:"
// the line "VmRSS:   1234 kB" gives 1234, as atol skips the blanks and stops at the unit. The
// result is -1 when the file or the field is not there, as after the process has gone.
long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

// The page posts JSON reports to /report/<name>; they are kept here.
struct Reports {
  std::mutex mutex;  // guards by_name
  // Signalled on each report whatever its name, so a waiter has to check for its own.
  std::condition_variable arrived;
  std::map<std::string, Json> by_name;

  // Returns a copy and leaves the report in the map, so a later wait for the same name succeeds at
  // once. A timeout gives a null Json, and a timeout of zero makes this a poll.
  Json wait(const std::string& name, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, timeout, [&] { return by_name.count(name) != 0; });
    auto found = by_name.find(name);
    return found == by_name.end() ? Json(nullptr) : found->second;
  }
};

// The application with its page, until destroyed.
class Window {
 public:
  // The server is created before the application is spawned, so the page is there to be fetched
  // when the window first loads it.
  Window(const std::string& page, const fs::path& home) : reports_(std::make_shared<Reports>()) {
    // The handler captures this pointer by value and so shares ownership of the reports; it does
    // not depend on the Window object itself.
    auto reports = reports_;
    const keelhaven::testing::HttpServer::Handler handler =
        [reports, page](const keelhaven::testing::RecordedRequest& request)
        -> keelhaven::testing::CannedResponse {
      // The name is what follows the eight characters of "/report/": a post to /report/rounds is
      // kept as "rounds". A second post under one name replaces the first.
      if (request.method == "POST" && request.target.rfind("/report/", 0) == 0) {
        std::lock_guard lock(reports->mutex);
        reports->by_name[request.target.substr(8)] = Json::parse(request.body, nullptr, false);
        reports->arrived.notify_all();
        return {200, "", {}, ""};
      }
      // Whatever is not a report gets the page, whichever path was asked for.
      return {200, "", {{"Content-Type", "text/html; charset=utf-8"}}, page};
    };
    server_ = std::make_unique<keelhaven::testing::HttpServer>(handler, "127.0.0.1", 3000);

    // The child gets this process's environment, DISPLAY included, with the inherited HOME left
    // out so that the one added below is the sole entry of that name.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("HOME=", 0) != 0) env.emplace_back(*e);
    }
    env.push_back("HOME=" + home.string());
    // These pointers refer to the strings in `env`, which must not change between here and the
    // spawn. The list ends with a null pointer, as posix_spawn requires.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Changes the working directory of the child alone; this process stays where it is.
    posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
    char* argv[] = {const_cast<char*>(KEELHAVEN_APP_EXE), nullptr};
    posix_spawn(&pid_, KEELHAVEN_APP_EXE, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
  }
  // Asks the application to end and blocks until it has, which also reaps it. The members are
  // destroyed after this body, so the server can still answer while the application shuts down.
  ~Window() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Json wait(const std::string& report, std::chrono::seconds timeout) {
    return reports_->wait(report, timeout);
  }
  pid_t pid() const { return pid_; }

 private:
  std::shared_ptr<Reports> reports_;
  std::unique_ptr<keelhaven::testing::HttpServer> server_;
  // Stays -1 until a child is spawned; the destructor signals positive values only, since kill()
  // gives -1 the meaning of many processes.
  pid_t pid_ = -1;
};

// Placed ahead of each page's own script. now() gives epoch milliseconds to match wall_ms(), and
// quantile picks the same element as the C++ function below, except that an empty list gives null.
constexpr char kCommonScript[] = R"js(
const k = window.keelhaven;
const report = (name, value) =>
  fetch("/report/" + name, { method: "POST", body: JSON.stringify(value) });
const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : null;
};
)js";

// Each ping carries a random id, and the listener resolves the promise stored under it, so an
// answer cannot be credited to another ping. The next ping starts 5 ms after the last was
// answered, so one at most is under way in a series. During a pass the pinger runs beside the
// reads; clearing `reading` and then awaiting it lets the last ping finish and be counted before
// the quantiles are taken.
constexpr char kRoundTripPage[] = R"js(
const waiting = new Map();
async function ping() {
  const id = Math.random().toString(36).slice(2);
  const answered = new Promise((resolve) => waiting.set(id, resolve));
  const t0 = performance.now();
  await k.emit("bench-ping", { id });
  await answered;
  return performance.now() - t0;
}
async function main() {
  await k.listen("bench-ping", (e) => {
    const resolve = waiting.get(e.payload.id);
    if (resolve) { waiting.delete(e.payload.id); resolve(); }
  });
  // The reference, on the same machine in the same run: as long a series of
  // round trips with nothing being read.
  const idle = [];
  const idleUntil = performance.now() + 20000;
  while (performance.now() < idleUntil) { idle.push(await ping()); await sleep(5); }

  // One pass over the whole store: every conversation, then every chat's
  // messages up to `perChat` (no limit: 2^63).
  async function pass(perChat) {
    let reading = true;
    const during = [];
    const pinger = (async () => {
      while (reading) { during.push(await ping()); await sleep(5); }
    })();
    const started = performance.now();
    const chats = await k.invoke("get_imessage_conversations", { limit: 2 ** 63 });
    let messages = 0;
    let largest = 0;
    let largestPage = [];
    for (const chat of chats) {
      const page = await k.invoke("get_imessage_messages", { chatId: chat.chat_id, limit: perChat });
      messages += page.length;
      if (page.length > largest) { largest = page.length; largestPage = page; }
    }
    const readMs = performance.now() - started;
    reading = false;
    await pinger;
    // What the page alone spends taking in its largest answer: the parse of
    // its text, during which the page's own script cannot run.
    const text = JSON.stringify(largestPage);
    const parseStarted = performance.now();
    JSON.parse(text);
    const parseMs = performance.now() - parseStarted;
    return {
      page_parse_ms: parseMs,
      count: during.length, p50: quantile(during, 0.5), p99: quantile(during, 0.99),
      max: Math.max(...during),
      conversations: chats.length, messages, largest, read_ms: readMs,
    };
  }
  const whole = await pass(2 ** 63);
  const capped = await pass(2000);
  await report("rounds", {
    idle_count: idle.length, idle_p50: quantile(idle, 0.5), idle_p99: quantile(idle, 0.99),
    idle_max: Math.max(...idle), whole, capped,
  });
}
main().catch((e) => report("rounds", { failure: String(e) }));
)js";

// "ready" is posted once both listeners are registered, so commits made after it can be observed.
// `arrivals` and `updates` are keyed by message id, while `count` and `updated` grow with each
// event; a repeated event therefore shows up as a count larger than the number of ids.
constexpr char kEventsPage[] = R"js(
const arrivals = {};
const updates = {};
let count = 0;
let updated = 0;
let finished = false;
async function main() {
  await k.listen("imessage-new-message", (e) => {
    arrivals[e.payload.message.id] = now();
    count += 1;
    // The program's last message ends the collection.
    if (e.payload.message.content === "done") finished = true;
  });
  // The first update of each message (a reaction added to it).
  await k.listen("imessage-message-updated", (e) => {
    if (!(e.payload.message.id in updates)) updates[e.payload.message.id] = now();
    updated += 1;
  });
  await report("ready", {});
  while (!finished) await sleep(200);
  await report("events", { arrivals, count, updates, updated });
}
main().catch((e) => report("events", { failure: String(e) }));
)js";

// Both scripts go into one script element, so the page's code sees the shared constants.
std::string page_of(const char* script) {
  return std::string("<!doctype html><meta charset=utf-8><title>bench</title><script>") +
         kCommonScript + script + "</script>";
}

// Sorts its own copy and takes the element at floor(q * n), capped at the last index. With 1,000
// values, 0.5 takes index 500 and 0.99 index 990; an empty list gives 0.
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
}

// Returns 1 when the store or the page's report cannot be had. Missing the 50 ms goal is printed
// but leaves the result at 0.
int round_trips(const std::string& bench_home) {
  if (keelhaven::bench::ensure_bench_store(bench_home).empty()) return 1;
  // Lives until the function returns, so the application is still running while this process does
  // its own timed read further down.
  Window window(page_of(kRoundTripPage), bench_home);
  const Json seen = window.wait("rounds", std::chrono::seconds(900));
  // The page posts a script error under the same name with a `failure` field, which ends the wait
  // early instead of letting it run to the timeout.
  if (seen.is_null() || seen.contains("failure")) {
    std::printf("round trips: no result (%s)\n", seen.dump().c_str());
    return 1;
  }
  std::printf(
      "Emit->listen round trip in the window (ms):\n"
      "  nothing read (20 s): p50 %.2f, p99 %.2f, worst %.2f over %d round trips\n",
      seen["idle_p50"].get<double>(), seen["idle_p99"].get<double>(),
      seen["idle_max"].get<double>(), seen["idle_count"].get<int>());
  for (const char* which : {"whole", "capped"}) {
    const Json& pass = seen[which];
    std::printf(
        "  while reading %s: p50 %.2f, p99 %.2f, worst %.2f over %d round trips\n"
        "    the read: %d conversations, %d messages (largest answer %d messages) in %.1f s;\n"
        "    the page's own parse of its largest answer: %.0f ms\n",
        std::string(which) == "whole" ? "the whole store (no limits)"
                                      : "every chat's newest 2,000 messages",
        pass["p50"].get<double>(), pass["p99"].get<double>(), pass["max"].get<double>(),
        pass["count"].get<int>(), pass["conversations"].get<int>(), pass["messages"].get<int>(),
        pass["largest"].get<int>(), pass["read_ms"].get<double>() / 1e3,
        pass["page_parse_ms"].get<double>());
  }
  std::printf("  goal: worst round trip under 50 ms while reading the whole store: %s\n",
              seen["whole"]["max"].get<double>() < 50 ? "met" : "NOT met");

  // What answering the largest read costs: the reader builds the records on
  // its worker, and the text of the answer is written on the same thread
  // before only the text goes to the main thread.
  setenv("HOME", bench_home.c_str(), 1);
  const auto busiest =
      keelhaven::testing::busiest_chat_identifier(bench_home + "/Library/Messages/chat.db");
  if (busiest) {
    const auto t0 = std::chrono::steady_clock::now();
    // The limit is 2^63, the same as the page's unlimited pass. The shift is done on a 64-bit
    // unsigned value because an int could not hold the result.
    auto page = keelhaven::imessage::read_messages(*busiest, std::uint64_t{1} << 63);
    const auto t1 = std::chrono::steady_clock::now();
    const Json answer = page ? Json(*page) : Json();
    const auto t2 = std::chrono::steady_clock::now();
    const std::string text = answer.dump();
    const auto t3 = std::chrono::steady_clock::now();
    auto ms = [](auto a, auto b) {
      return std::chrono::duration<double, std::milli>(b - a).count();
    };
    std::printf(
        "  largest answer (%zu messages, %.1f MB of JSON): read %.0f ms and records to JSON "
        "%.0f ms on the reader worker; JSON to text %.0f ms on the answering thread\n",
        page ? page->size() : 0, static_cast<double>(text.size()) / 1e6, ms(t0, t1), ms(t1, t2),
        ms(t2, t3));
  }
  return 0;
}

int events() {
  // The process id gives each run its own folder, and a leftover from an earlier process with the
  // same id is cleared before the store is created.
  const fs::path home =
      fs::temp_directory_path() / ("keelhaven-events-bench-" + std::to_string(getpid()));
  fs::remove_all(home);
  const std::string db_path = (home / "Library/Messages/chat.db").string();
  if (auto created = keelhaven::testing::create_demo_store(db_path); !created) {
    std::printf("demo store: %s\n", created.error().c_str());
    return 1;
  }
  // Declared outside the block because the Window must be destroyed, and the application with it,
  // before the home folder is removed at the end.
  int status = 0;
  {
    Window window(page_of(kEventsPage), home);
    // Committing before the listeners are registered would lose events and make the final counts
    // fall short.
    if (window.wait("ready", std::chrono::seconds(60)).is_null()) {
      std::printf("events: the page never got ready\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the watcher's first look
    auto opened = keelhaven::testing::MessagesDb::open(db_path);
    if (!opened) {
      std::printf("events: %s\n", opened.error().c_str());
      return 1;
    }
    auto& db = *opened;
    const std::int64_t chat = 1;
    std::map<std::int64_t, double> committed;  // ROWID -> commit end (wall ms)
    // The pause spreads the commits over at least 15 seconds (1,000 times 15 ms), so they reach
    // the watcher as separate changes and not as one burst.
    for (int i = 0; i < 1000; ++i) {
      const auto rowid = db.add_message(
          {.chat = chat,
           .handle_id = 1,
           .text = nullptr,
           .date = keelhaven::testing::messages_clock_now(),
           .is_read = 0,
           .attributed_body = keelhaven::testing::body("latency probe " + std::to_string(i))});
      // Stamped after the call returns, so the cost of the write is not part of the latency. An
      // event that overtakes the stamp would give a slightly negative figure.
      committed[rowid] = wall_ms();
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    // Reactions to 200 of those messages, one commit each: each is an
    // update of its target.
    std::map<std::int64_t, double> reacted;  // target ROWID -> commit end (wall ms)
    // The map is ordered by ROWID, so the oldest probes are taken first. A reaction that fails to
    // commit is not recorded, and the loop goes on to a later message until 200 have succeeded.
    for (auto it = committed.begin(); it != committed.end() && reacted.size() < 200; ++it) {
      // The reaction names its target by guid, as 'p:0/' followed by the target's guid, and not by
      // ROWID.
      const std::int64_t target = it->first;
      // The reaction row and its chat join in one commit, as Messages writes them.
      if (!db.exec(
              "BEGIN; INSERT INTO message (guid, handle_id, date, associated_message_type, "
              "associated_message_guid, is_from_me, is_read) SELECT 'reaction-' || guid, 1, " +
              std::to_string(keelhaven::testing::messages_clock_now()) +
              ", 2000, 'p:0/' || guid, 0, 0 FROM message WHERE ROWID = " + std::to_string(target) +
              "; INSERT INTO chat_message_join (chat_id, message_id, message_date) "
              "SELECT 1, last_insert_rowid(), date FROM message WHERE ROWID = "
              "last_insert_rowid(); COMMIT")) {
        (void)db.exec("ROLLBACK");
        // The failure may have come after BEGIN, so the rollback above closes the transaction
        // before the next attempt opens its own.
        continue;
      }
      // Keyed by the target and not by the reaction's own row, because the update event is looked
      // up under the target's message id.
      reacted[target] = wall_ms();
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    // Lets the remaining events drain, so that the memory figures taken next describe the
    // application before the burst.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // VmRSS is the resident size at this moment; VmHWM is the highest it has been since the
    // process started.
    const long rss_before = status_kib(window.pid(), "VmRSS:");
    const long hwm_before = status_kib(window.pid(), "VmHWM:");
    (void)db.exec("BEGIN");
    // These rows sit in one open transaction, so other connections see none of them until the
    // COMMIT and then see them together. They get no stamps of their own; the one after the commit
    // serves for the whole burst.
    for (int i = 0; i < 10000; ++i) {
      db.add_message({.chat = chat,
                      .handle_id = 1,
                      .text = nullptr,
                      .date = keelhaven::testing::messages_clock_now(),
                      .attributed_body = keelhaven::testing::body("burst " + std::to_string(i))});
    }
    (void)db.exec("COMMIT");
    const double burst_committed = wall_ms();
    // The marker: its event ends the page's collection.
    const auto marker = db.add_message({.chat = chat, .text = "done"});
    // Sample the resident set while the burst is delivered.
    long rss_peak = rss_before;
    Json seen;
    // Up to 600 rounds of 100 ms, about a minute. The zero timeout makes each wait a poll, so
    // memory is sampled on every round; a sample of -1 from a process that has gone cannot raise
    // the peak.
    for (int waited = 0; waited < 600; ++waited) {
      rss_peak = std::max(rss_peak, status_kib(window.pid(), "VmRSS:"));
      seen = window.wait("events", std::chrono::seconds(0));
      if (!seen.is_null()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The kernel's own peak also covers spikes that fall between two samples.
    const long hwm_after = status_kib(window.pid(), "VmHWM:");
    if (seen.is_null() || seen.contains("failure")) {
      std::printf("events: no result (%s)\n", seen.dump().c_str());
      return 1;
    }
    std::vector<double> latencies;
    int missing = 0;
    // Ids are "imsg_" and the ROWID, so row 42 is looked up as "imsg_42". A commit without an
    // arrival is counted as missing and kept out of the latencies.
    for (const auto& [rowid, at] : committed) {
      const std::string id = "imsg_" + std::to_string(rowid);
      if (!seen["arrivals"].contains(id)) {
        ++missing;
        continue;
      }
      latencies.push_back(seen["arrivals"][id].get<double>() - at);
    }
    double burst_last = 0;
    int burst_seen = 0;
    // The burst's ROWIDs were not kept, so its rows are found by exclusion: not one of the stamped
    // probes, and below the marker. Adding 5 skips "imsg_". A reaction row delivered as a new
    // message would also be counted here and push the total past 10,000.
    for (const auto& [id, at] : seen["arrivals"].items()) {
      const auto rowid = std::atoll(id.c_str() + 5);
      if (committed.count(rowid) == 0 && rowid < marker) {
        ++burst_seen;
        burst_last = std::max(burst_last, at.get<double>());
      }
    }
    std::vector<double> update_latencies;
    int updates_missing = 0;
    // The same match for updates, against the first update seen for each target.
    for (const auto& [rowid, at] : reacted) {
      const std::string id = "imsg_" + std::to_string(rowid);
      if (!seen["updates"].contains(id)) {
        ++updates_missing;
        continue;
      }
      update_latencies.push_back(seen["updates"][id].get<double>() - at);
    }
    std::printf(
        "Updates, reaction commit -> page listener (ms) over %zu reactions:\n"
        "  p50 %.1f  p99 %.1f  max %.1f  (missing %d, %d update events in all, "
        "%d new-message events in all)\n",
        reacted.size(), quantile(update_latencies, 0.5), quantile(update_latencies, 0.99),
        update_latencies.empty()
            ? 0
            : *std::max_element(update_latencies.begin(), update_latencies.end()),
        updates_missing, seen["updated"].get<int>(), seen["count"].get<int>());
    std::printf(
        "Live events, commit -> page listener (ms) over %zu single-row commits:\n"
        "  p50 %.1f  p99 %.1f  max %.1f  (missing %d)\n"
        "Burst of 10,000 rows in one commit: %d events, the last %.0f ms after the commit\n"
        "  application resident memory: before %ld KiB, highest while delivering %ld KiB "
        "(+%ld KiB); peak over the run %ld -> %ld KiB\n",
        committed.size(), quantile(latencies, 0.5), quantile(latencies, 0.99),
        latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end()), missing,
        burst_seen, burst_last - burst_committed, rss_before, rss_peak, rss_peak - rss_before,
        hwm_before, hwm_after);
    // Success depends on completeness, not on speed. The new-message count must equal the probes
    // plus 10,001, the burst and the marker: 11,001 for 1,000 probes. Updates must equal the
    // reactions exactly, so a duplicate or stray event fails the run just as a lost one does.
    status = missing == 0 && burst_seen == 10000 && updates_missing == 0 &&
                     seen["updated"].get<int>() == static_cast<int>(reacted.size()) &&
                     seen["count"].get<int>() == static_cast<int>(committed.size()) + 10001
                 ? 0
                 : 1;
  }
  fs::remove_all(home);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before anything is generated or spawned, with a status of its own: 2 here, 1 for a
  // failed measurement.
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "needs a display (run under xvfb-run)\n");
    return 2;
  }
  const char* home_env = std::getenv("KEELHAVEN_BENCH_HOME");
  const std::string bench_home = home_env != nullptr ? home_env : KEELHAVEN_BENCH_HOME;
  // An argument other than the two known words excludes neither part, so both run.
  const std::string only = argc > 1 ? argv[1] : "";
  int status = 0;
  // Statuses are combined with OR, so a failure in the first part does not stop the second and is
  // still reported at exit.
  if (only != "events-only") status |= round_trips(bench_home);
  if (only != "rounds-only") status |= events();
  return status;
}
