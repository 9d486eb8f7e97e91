// The Contacts reader on a 20,000-card address book (one to three numbers a
// card, most with an address, the first cards naming a Messages store's
// handles in the forms people type): reading the whole book, which happens
// once at start and once per burst of changes, and resolving handles, which
// every conversation and message read does.
//
// After the timings it prints the memory of the book: the heap the snapshot
// holds once read, and the peak resident memory of a fresh process that
// reads it, beside one that only readies the phone number library.
//
// Usage: keelhaven_contacts_bench [benchmark flags]
//   KEELHAVEN_BENCH_HOME overrides the folder whose Library/Application
//   Support/AddressBook holds the book (generated there when missing).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_book.h"
#include "contacts/contacts.h"

namespace {

using keelhaven::contacts::AddressBook;
using keelhaven::contacts::read_address_books;

std::string g_home;

// The handles of the generated Messages store of the iMessage benchmarks.
std::vector<std::string> store_handles() {
  std::vector<std::string> handles;
  for (int i = 0; i < 2000; ++i) {
    if (i % 7 == 3) continue;  // groups
    handles.push_back(i % 5 == 4 ? "contact" + std::to_string(i) + "@example.com"
                                 : "+1555" + std::to_string(1000000 + i));
  }
  return handles;
}

void BM_ReadBook(benchmark::State& state) {
  std::size_t keys = 0;
  for (auto _ : state) {
    const AddressBook book = read_address_books(g_home, "US");
    keys = book.keys();
  }
  state.counters["keys"] = static_cast<double>(keys);
}

void BM_FindHandle(benchmark::State& state) {
  const AddressBook book = read_address_books(g_home, "US");
  const auto handles = store_handles();
  std::size_t i = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    found += book.find(handles[i++ % handles.size()]) != nullptr;
  }
  state.counters["found"] = static_cast<double>(found);
}

// A fresh process: "nothing" readies the phone number library alone, "book"
// reads the book and keeps it. Prints the peak resident set (KiB), the heap
// in use (bytes) and the numbers of people and keys.
int measure(const std::string& which) {
  const std::size_t heap_before = mallinfo2().uordblks;
  (void)keelhaven::contacts::handle_key("+14155550101", "US");
  const std::size_t heap_ready = mallinfo2().uordblks;
  std::size_t people = 0;
  std::size_t keys = 0;
  std::size_t held = 0;
  if (which == "book") {
    static const AddressBook book = read_address_books(g_home, "US");
    people = book.people();
    keys = book.keys();
    malloc_trim(0);
    held = mallinfo2().uordblks - heap_ready;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%ld %zu %zu %zu %zu\n", usage.ru_maxrss, heap_ready - heap_before, held, people,
              keys);
  return 0;
}

std::string run_self(const std::string& which) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl("/proc/self/exe", "keelhaven_contacts_bench", "--measure", which.c_str(), nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buffer[256];
  ssize_t got = 0;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, got);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

void report_memory() {
  long idle_rss = 0;
  long book_rss = 0;
  std::size_t library_heap = 0;
  std::size_t held = 0;
  std::size_t people = 0;
  std::size_t keys = 0;
  std::size_t unused = 0;
  std::sscanf(run_self("nothing").c_str(), "%ld %zu", &idle_rss, &library_heap);
  std::sscanf(run_self("book").c_str(), "%ld %zu %zu %zu %zu", &book_rss, &unused, &held, &people,
              &keys);
  std::printf("\nMemory of the %d-card book (%zu people named, %zu keys):\n",
              keelhaven::bench::kBookCards, people, keys);
  std::printf("  heap held by the snapshot once read        %8.2f MiB\n", held / 1048576.0);
  std::printf("  phone number library's own data            %8.2f MiB\n", library_heap / 1048576.0);
  std::printf("  peak resident, process that reads the book %8.2f MiB\n", book_rss / 1024.0);
  std::printf("  peak resident, process that reads nothing  %8.2f MiB\n", idle_rss / 1024.0);
  std::printf("  peak added by reading the book             %8.2f MiB\n",
              (book_rss - idle_rss) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const char* home_env = std::getenv("KEELHAVEN_BENCH_HOME");
  g_home = home_env != nullptr ? home_env : KEELHAVEN_BENCH_HOME;
  if (argc == 3 && std::strcmp(argv[1], "--measure") == 0) return measure(argv[2]);
  if (keelhaven::bench::ensure_bench_book(g_home, store_handles()).empty()) return 1;

  benchmark::RegisterBenchmark("ReadBook20000", BM_ReadBook)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("FindHandle", BM_FindHandle);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report_memory();
  return 0;
}
