// The Messages readers on a heavy user's database (2,000 chats, 300,000
// messages, 60% of the bodies only in attributedBody, the newest rows in the
// write-ahead log), each beside the reference statements on the same file:
// through SQLite's C API (open, prepare, bind, step, read every column,
// close), through the readers' reference path (the same statements with
// the body column, and the records built) and through the sqlite3
// command-line tool. Compare the CPU column: the tool's figure is the
// child's user + system time (process start included), taken as the
// benchmark's manual time.
//
// The readers name conversations and senders from a 20,000-card address book
// (written beside the store on first run, its first cards naming the store's
// people), as they do for a user with a large Contacts.
//
// After the timings it prints the ratios of the readers' times to the
// reference statements' (medians of interleaved runs), with the book and
// without, then the peak resident memory of one read in a fresh process,
// ours and the tool's.
//
// Usage: keelhaven_imessage_bench [benchmark flags]
//   KEELHAVEN_BENCH_HOME overrides the folder that holds
//   Library/Messages/chat.db (generated there when missing).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../contacts/bench_book.h"
#include "bench_store.h"
#include "contacts/contacts.h"
#include "imessage/fast_reads.h"
#include "imessage/imessage.h"
#include "imessage/message_changes.h"
#include "imessage/new_messages.h"
#include "imessage/queries.h"
#include "support/messages_db.h"

namespace {

namespace detail = keelhaven::imessage::detail;
using detail::kConversationsQuery;
using detail::kMessagesQuery;
using detail::ReadPath;
using keelhaven::imessage::read_conversations;
using keelhaven::imessage::read_messages;

std::string g_db_path;
std::string g_busiest_chat;

// The reference statement once through SQLite's C API, the same work as the
// reader minus the records: open, prepare, bind, every column of every row
// fetched in its stored form, close. The number of rows, or nothing when the
// store cannot be opened.
std::optional<std::size_t> run_statement(const char* sql, const std::string* chat,
                                         std::int64_t limit) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(g_db_path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return std::nullopt;
  }
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  int index = 1;
  if (chat != nullptr) {
    sqlite3_bind_text(stmt, index++, chat->data(), static_cast<int>(chat->size()), SQLITE_STATIC);
  }
  sqlite3_bind_int64(stmt, index, limit);
  std::size_t rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const int columns = sqlite3_column_count(stmt);
    for (int column = 0; column < columns; ++column) {
      switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_TEXT:
          benchmark::DoNotOptimize(sqlite3_column_text(stmt, column));
          benchmark::DoNotOptimize(sqlite3_column_bytes(stmt, column));
          break;
        case SQLITE_FLOAT:
          benchmark::DoNotOptimize(sqlite3_column_double(stmt, column));
          break;
        default:
          benchmark::DoNotOptimize(sqlite3_column_int64(stmt, column));
      }
    }
    ++rows;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

void raw_sqlite(const char* sql, const std::string* chat, std::int64_t limit,
                benchmark::State& state) {
  const auto rows = run_statement(sql, chat, limit);
  if (!rows) {
    state.SkipWithError("open failed");
    return;
  }
  state.counters["rows"] = static_cast<double>(*rows);
}

std::vector<std::string> cli_arguments(const char* sql, const std::string* chat,
                                       std::int64_t limit) {
  std::vector<std::string> args = {"-readonly"};
  int index = 1;
  if (chat != nullptr) {
    args.push_back("-cmd");
    args.push_back(".parameter set ?" + std::to_string(index++) + " \"'" + *chat + "'\"");
  }
  args.push_back("-cmd");
  args.push_back(".parameter set ?" + std::to_string(index) + " " + std::to_string(limit));
  args.push_back(g_db_path);
  args.push_back(sql);
  return args;
}

struct ChildRun {
  int status = -1;
  long peak_rss_kib = -1;
  double cpu_seconds = 0;  // user + system time of the child
};

// Runs `arguments` (looked up on PATH) with its standard output collected
// into `output` (or dropped) and returns its exit status and resource usage.
ChildRun run_child(const std::vector<std::string>& arguments, std::string* output) {
  ChildRun result;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  char buffer[65536];
  ssize_t got = 0;
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    if (output != nullptr) output->append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_fds[0]);
  rusage usage{};
  wait4(pid, &result.status, 0, &usage);
  result.peak_rss_kib = usage.ru_maxrss;
  result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return result;
}

// The tool's own CPU time (process start included) is the manual time, to be
// compared with the CPU column of the reader.
void sqlite_cli(const char* sql, const std::string* chat, std::int64_t limit,
                benchmark::State& state) {
  auto args = cli_arguments(sql, chat, limit);
  args.insert(args.begin(), "sqlite3");
  std::string output;
  const ChildRun run = run_child(args, &output);
  if (run.status != 0) {
    state.SkipWithError("sqlite3 failed");
    return;
  }
  state.SetIterationTime(run.cpu_seconds);
  benchmark::DoNotOptimize(output.data());
}

void BM_ReadConversations(benchmark::State& state) {
  std::size_t rows = 0;
  for (auto _ : state) {
    auto result = read_conversations(static_cast<std::uint64_t>(state.range(0)));
    if (!result) state.SkipWithError(result.error().c_str());
    rows = result ? result->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_ReadMessagesBusiestChat(benchmark::State& state) {
  std::size_t rows = 0;
  for (auto _ : state) {
    auto result = read_messages(g_busiest_chat, static_cast<std::uint64_t>(state.range(0)));
    if (!result) state.SkipWithError(result.error().c_str());
    rows = result ? result->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_ReferenceConversations(benchmark::State& state) {
  for (auto _ : state) {
    auto result =
        detail::read_conversations(static_cast<std::uint64_t>(state.range(0)), ReadPath::reference);
    if (!result) state.SkipWithError(result.error().c_str());
  }
}

void BM_ReferenceMessagesBusiestChat(benchmark::State& state) {
  for (auto _ : state) {
    auto result = detail::read_messages(g_busiest_chat, static_cast<std::uint64_t>(state.range(0)),
                                        ReadPath::reference);
    if (!result) state.SkipWithError(result.error().c_str());
  }
}

void BM_SqliteApiConversations(benchmark::State& state) {
  for (auto _ : state) {
    raw_sqlite(kConversationsQuery, nullptr, state.range(0), state);
  }
}

void BM_SqliteApiMessagesBusiestChat(benchmark::State& state) {
  for (auto _ : state) {
    raw_sqlite(kMessagesQuery, &g_busiest_chat, state.range(0), state);
  }
}

void BM_SqliteCliConversations(benchmark::State& state) {
  for (auto _ : state) {
    sqlite_cli(kConversationsQuery, nullptr, state.range(0), state);
  }
}

void BM_SqliteCliMessagesBusiestChat(benchmark::State& state) {
  for (auto _ : state) {
    sqlite_cli(kMessagesQuery, &g_busiest_chat, state.range(0), state);
  }
}

double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Medians of interleaved runs of each read and of the reference statement
// it replaces, and their ratio.
void report_ratios() {
  struct Pair {
    const char* name;
    bool messages;  // of the largest chat, else the conversation list
    std::uint64_t limit;
  };
  const Pair pairs[] = {
      {"get_imessage_conversations {limit: 50}", false, 50},
      {"get_imessage_messages {limit: 50}, largest chat", true, 50},
      {"sync run's read: conversations {limit: 100}", false, 100},
      {"sync run's read: messages {limit: 20}, largest chat", true, 20},
  };
  const auto book = keelhaven::contacts::current();
  std::printf(
      "\nReads against the reference statements on the same file (medians), names from "
      "a book of %zu people (%zu keys):\n",
      book->people(), book->keys());
  for (const Pair& pair : pairs) {
    std::vector<double> ours;
    std::vector<double> theirs;
    ReadPath used = ReadPath::reference;
    bool ok = true;
    for (int round = 0; round < 7; ++round) {
      theirs.push_back(seconds_of([&] {
        run_statement(pair.messages ? kMessagesQuery : kConversationsQuery,
                      pair.messages ? &g_busiest_chat : nullptr,
                      static_cast<std::int64_t>(pair.limit));
      }));
      for (int i = 0; i < 5; ++i) {
        ours.push_back(seconds_of([&] {
          ok = ok &&
               (pair.messages
                    ? detail::read_messages(g_busiest_chat, pair.limit, ReadPath::fastest, &used)
                          .has_value()
                    : detail::read_conversations(pair.limit, ReadPath::fastest, &used).has_value());
        }));
      }
    }
    const double a = median(ours) * 1e3;
    const double b = median(theirs) * 1e3;
    std::printf("  %-52s reader %8.3f ms (%s path)  reference statement %9.3f ms  ratio 1/%.0f\n",
                pair.name, a, used == ReadPath::fastest ? "index" : "reference", b, b / a);
    if (!ok) std::printf("    (the read failed)\n");
  }
}

// The same pairs without the address book, and back.
void report_ratios_without_book() {
  const auto book = keelhaven::contacts::current();
  keelhaven::contacts::publish(std::make_shared<const keelhaven::contacts::AddressBook>());
  std::printf("\nWithout an address book:");
  report_ratios();
  keelhaven::contacts::publish(book);
}

// The store's handles, for the book to name.
std::vector<std::string> store_handles() {
  std::vector<std::string> handles;
  sqlite3* db = nullptr;
  sqlite3_open_v2(g_db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT id FROM handle ORDER BY ROWID", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    handles.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return handles;
}

// What the store watcher spends per look for changes to existing messages
// (the newest rows' marks, failures and reactions), beside a look for new
// rows, with nothing changed: medians of repeated looks.
void report_change_looks() {
  keelhaven::imessage::MessageChanges changes;
  auto last = keelhaven::imessage::newest_position(g_db_path);
  if (!last || !changes.baseline(g_db_path, last->rowid)) {
    std::printf("\nChange looks: the store cannot be read\n");
    return;
  }
  std::vector<double> looks;
  std::vector<double> new_rows;
  for (int i = 0; i < 21; ++i) {
    looks.push_back(seconds_of([&] { (void)changes.read(g_db_path, last->rowid, last->rowid); }));
    new_rows.push_back(
        seconds_of([&] { (void)keelhaven::imessage::read_messages_after(g_db_path, *last, 200); }));
  }
  std::printf(
      "\nStore watcher, per look with nothing new (medians): changes to existing messages "
      "%.3f ms, new rows %.3f ms\n",
      median(looks) * 1e3, median(new_rows) * 1e3);
}

// Runs in a fresh process: one read, then the peak resident set in KiB.
int measure_one_read(const std::string& which) {
  std::size_t rows = 0;
  if (which == "conversations100") {
    if (auto r = read_conversations(100)) rows = r->size();
  } else if (which == "conversations50") {
    if (auto r = read_conversations(50)) rows = r->size();
  } else if (which == "messages20") {
    if (auto r = read_messages(g_busiest_chat, 20)) rows = r->size();
  } else if (which == "nothing") {
    rows = 0;
  } else {
    return 2;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%zu %ld\n", rows, usage.ru_maxrss);
  return 0;
}

void report_memory(const std::string& self) {
  std::printf("\nPeak resident memory of one read in a fresh process (KiB):\n");
  std::string idle;
  run_child({self, "--one-read", "nothing"}, &idle);
  std::printf("  %-34s %s", "process doing no read (rows KiB)", idle.c_str());
  struct Case {
    const char* name;
    const char* sql;
    bool chat;
    int limit;
  };
  const Case cases[] = {
      {"conversations100", kConversationsQuery, false, 100},
      {"conversations50", kConversationsQuery, false, 50},
      {"messages20", kMessagesQuery, true, 20},
  };
  for (const Case& c : cases) {
    std::string ours;
    run_child({self, "--one-read", c.name}, &ours);
    std::printf("  %-34s %s", (std::string("reader ") + c.name + " (rows KiB)").c_str(),
                ours.c_str());
    auto args = cli_arguments(c.sql, c.chat ? &g_busiest_chat : nullptr, c.limit);
    args.insert(args.begin(), "sqlite3");
    const long tool = run_child(args, nullptr).peak_rss_kib;
    std::printf("  %-34s %ld\n", (std::string("sqlite3 tool ") + c.name + " (KiB)").c_str(), tool);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* home_env = std::getenv("KEELHAVEN_BENCH_HOME");
  const std::string home = home_env != nullptr ? home_env : KEELHAVEN_BENCH_HOME;
  g_db_path = home + "/Library/Messages/chat.db";
  setenv("HOME", home.c_str(), 1);

  if (keelhaven::bench::ensure_bench_store(home).empty()) return 1;
  auto busiest = keelhaven::testing::busiest_chat_identifier(g_db_path);
  if (!busiest) {
    std::fprintf(stderr, "cannot find the busiest chat: %s\n", busiest.error().c_str());
    return 1;
  }
  g_busiest_chat = *busiest;
  // Messages keeps the file open while it runs, and so the log's index in
  // chat.db-shm stays valid between reads; without a holder every
  // connection would rebuild it from the whole log.
  sqlite3* holder = nullptr;
  sqlite3_open_v2(g_db_path.c_str(), &holder, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_exec(holder, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);

  if (keelhaven::bench::ensure_bench_book(home, store_handles()).empty()) return 1;
  // Numbers in the book are written as in the US, where the store's are.
  keelhaven::contacts::publish(std::make_shared<const keelhaven::contacts::AddressBook>(
      keelhaven::contacts::read_address_books(home, "US")));

  if (argc == 3 && std::strcmp(argv[1], "--one-read") == 0) return measure_one_read(argv[2]);

  benchmark::RegisterBenchmark("ReadConversations", BM_ReadConversations)->Arg(100)->Arg(50);
  benchmark::RegisterBenchmark("ReferenceConversations", BM_ReferenceConversations)
      ->Arg(100)
      ->Arg(50);
  benchmark::RegisterBenchmark("SqliteApiConversations", BM_SqliteApiConversations)
      ->Arg(100)
      ->Arg(50);
  benchmark::RegisterBenchmark("SqliteCliConversations", BM_SqliteCliConversations)
      ->Arg(100)
      ->Arg(50)
      ->UseManualTime();
  benchmark::RegisterBenchmark("ReadMessagesBusiestChat", BM_ReadMessagesBusiestChat)
      ->Arg(20)
      ->Arg(50);
  benchmark::RegisterBenchmark("ReferenceMessagesBusiestChat", BM_ReferenceMessagesBusiestChat)
      ->Arg(20)
      ->Arg(50);
  benchmark::RegisterBenchmark("SqliteApiMessagesBusiestChat", BM_SqliteApiMessagesBusiestChat)
      ->Arg(20)
      ->Arg(50);
  benchmark::RegisterBenchmark("SqliteCliMessagesBusiestChat", BM_SqliteCliMessagesBusiestChat)
      ->Arg(20)
      ->UseManualTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("busiest chat: %s\n", g_busiest_chat.c_str());
  report_ratios();
  report_ratios_without_book();
  report_change_looks();
  report_memory("/proc/self/exe");
  sqlite3_close(holder);
  return 0;
}
