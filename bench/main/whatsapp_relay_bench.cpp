// The bridge's output relay fed by a real node child (bench_emit.mjs):
//   RelayEvents  1,000,000 small event lines into a counting sink (events/s;
//                goal at least 200,000)
//   RelayLongLine one event line of 100 MB (growth of the peak resident size,
//                as a multiple of the line; goal a small multiple)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <string>

#include "main/whatsapp.h"

namespace keelhaven::whatsapp {
namespace {

const std::string kScript = std::string(KEELHAVEN_BENCH_DIR) + "/bench_emit.mjs";

double peak_rss_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Relays one run of bench_emit.mjs; returns the number of events emitted.
std::size_t relay_run(const std::string& mode, std::size_t count, benchmark::State& state) {
  auto child = base::spawn_piped("node", {kScript, mode, std::to_string(count)});
  if (!child) {
    state.SkipWithError(("cannot start node: " + child.error()).c_str());
    return 0;
  }
  child->stdin_write.reset();
  child->stderr_read.reset();
  std::size_t events = 0;
  std::size_t payload_bytes = 0;
  run_output_relay(std::move(child->stdout_read), [&](const std::string&, const Json& payload) {
    ++events;
    if (payload.is_string()) payload_bytes += payload.get_ref<const std::string&>().size();
  });
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  benchmark::DoNotOptimize(payload_bytes);
  return events;
}

void RelayEvents(benchmark::State& state) {
  const std::size_t count = 1'000'000;
  for (auto _ : state) {
    const double cpu_before = thread_cpu_seconds();
    const std::size_t events = relay_run("events", count, state);
    state.counters["relay_cpu_s"] = thread_cpu_seconds() - cpu_before;
    if (events != count) state.SkipWithError("events were lost");
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void RelayLongLine(benchmark::State& state) {
  const std::size_t line = 100 * 1000 * 1000;
  const double before = peak_rss_bytes();
  for (auto _ : state) {
    if (relay_run("line", line, state) != 1) state.SkipWithError("the line was not relayed");
  }
  const double growth = peak_rss_bytes() - before;
  state.counters["line_MB"] = static_cast<double>(line) / 1e6;
  state.counters["peak_rss_growth_MB"] = growth / 1e6;
  state.counters["growth_per_line"] = growth / static_cast<double>(line);
}

// The long line runs first, so that the peak it leaves is its own.
BENCHMARK(RelayLongLine)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RelayEvents)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace keelhaven::whatsapp

BENCHMARK_MAIN();
