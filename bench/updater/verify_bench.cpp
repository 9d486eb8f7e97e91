// Verifying a 100 MB update archive in memory against `minisign -V` on the
// same file. The verification's own memory is reported as the growth of the
// peak resident size while it runs (the archive is already in memory).
//
//   build-*/bench/updater/keelhaven_updater_bench --benchmark_min_time=2s

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <random>

#include "updater/minisign.h"
#include "updater/release_kit.h"

namespace {

using keelhaven::testing::base64;
using keelhaven::testing::ScratchDir;
using keelhaven::testing::SigningKey;

// The size is a multiple of 8, so the fill loop in Release, which writes 8 bytes a step, reaches
// the last byte.
constexpr std::size_t kArchiveBytes = 100u * 1000 * 1000;

struct Release {
  ScratchDir dir;
  std::filesystem::path archive_file;
  std::string archive;
  SigningKey key;
  std::string signature_text;  // the .minisig file
  bool legacy;

  explicit Release(bool legacy_form) : legacy(legacy_form) {
    archive.resize(kArchiveBytes);
    // The fixed seed gives the same archive bytes in each run and in both releases, so their
    // timings compare like with like.
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= archive.size(); i += 8) {
      std::uint64_t v = random();
      std::memcpy(archive.data() + i, &v, 8);
    }
    archive_file = dir / "Keelhaven.app.tar.gz";
    // The temporary stream is closed at the end of this statement, so the whole archive is on disk
    // before sign_file reads it.
    std::ofstream(archive_file, std::ios::binary).write(archive.data(), archive.size());
    key = SigningKey::make(dir.path(), "release");
    signature_text = key.sign_file(archive_file, legacy);
  }
};

// The first call builds both releases, whichever is asked for. Both archives then stay in memory,
// which is why BM_VerifyInMemory measures growth from a baseline and not a plain peak.
Release& release(bool legacy) {
  static Release prehashed(false);
  static Release legacy_form(true);
  return legacy ? legacy_form : prehashed;
}

// The field is given with its colon, as in "VmRSS:". std::stol skips the blanks after it and stops
// at the unit. Gives -1 when no line starts with the field.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// User plus system time of the children that have ended and been waited for; one still running is
// not counted yet.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_VerifyInMemory(benchmark::State& state) {
  Release& r = release(state.range(0) != 0);
  std::string signature = base64(r.signature_text);
  // Resets the peak resident size to the current one.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Read after the release and its base64 signature exist, so neither counts as memory of the
  // verification.
  long rss_before = status_kib("VmRSS:");
  for (auto _ : state) {
    auto result =
        keelhaven::updater::verify_signature(r.archive, signature, r.key.public_key_base64);
    if (!result) state.SkipWithError(result.error().c_str());
  }
  state.counters["extra_peak_KiB"] = static_cast<double>(status_kib("VmHWM:") - rss_before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveBytes));
}
BENCHMARK(BM_VerifyInMemory)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("legacy")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MinisignVerifyCommand(benchmark::State& state) {
  Release& r = release(state.range(0) != 0);
  auto pub = r.dir / "release.pub";
  auto sig = r.archive_file.string() + ".minisig";
  // The command takes the signature as a file, while Release keeps it as text.
  std::ofstream(sig, std::ios::binary) << r.signature_text;
  // The total covers all children of the process so far, so only the difference belongs to this
  // loop.
  double cpu_before = children_cpu_seconds();
  for (auto _ : state) {
    auto run = keelhaven::base::run_captured(
        "minisign", {"-V", "-q", "-p", pub.string(), "-m", r.archive_file.string(), "-x", sig});
    // A minisign ended by a signal fails here too, since run_captured then reports exit code -1.
    if (!run || run->exit_code != 0) state.SkipWithError("minisign -V failed");
  }
  // The CPU time of the minisign processes themselves, per run, in ms.
  state.counters["child_cpu_ms"] =
      (children_cpu_seconds() - cpu_before) * 1000.0 / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveBytes));
}
BENCHMARK(BM_MinisignVerifyCommand)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("legacy")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
