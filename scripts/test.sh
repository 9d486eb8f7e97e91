#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the C++
# suites (window tests under Xvfb when there is no display) and the WhatsApp
# bridge script's own tests; then the C++ suites again, built by clang with
# AddressSanitizer and UndefinedBehaviorSanitizer, and every fuzz target of
# tests/fuzz over its seed corpus and on new inputs for FUZZ_SECONDS (10) more.
# Prints each stage's wall-clock and CPU time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
fuzz_seconds=${FUZZ_SECONDS:-10}
jobs=$(nproc)

# CPU seconds (user and system) used so far by this script's finished
# children, into $cpu_now. `times` must run in this shell, not in a subshell.
times_file=$(mktemp)
cpu_now=0
read_cpu() {
  times >"$times_file"
  cpu_now=$(awk 'NR == 2 {
    n = split($0, t, /[ ms]+/); total = 0
    for (i = 1; i + 1 <= n; i += 2) total += t[i] * 60 + t[i + 1]
    printf "%.0f", total }' "$times_file")
}
stage_name=""
stage_started=0
stage_cpu=0
stage() {
  end_stage
  stage_name=$1
  stage_started=$SECONDS
  read_cpu
  stage_cpu=$cpu_now
  echo "=== ${stage_name}"
}
end_stage() {
  if [ -n "$stage_name" ]; then
    read_cpu
    echo "=== ${stage_name}: $((SECONDS - stage_started)) s, CPU $((cpu_now - stage_cpu)) s"
  fi
  stage_name=""
}
trap 'end_stage; rm -f "$times_file"' EXIT

# GTK's accessibility bridge stays off: the first window on the test display
# would start the accessibility bus in its test's private home, and every
# later window would try to reach it after that home is gone (a failure path
# inside GLib that LeakSanitizer reports as a leak).
export NO_AT_BRIDGE=1
run_display() {
  if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; fi
}
status=0

stage "set-up"
scripts/setup.sh

stage "build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEELHAVEN_DEV=ON -DKEELHAVEN_WERROR=ON \
  >/dev/null
cmake --build build -j"$jobs"
cmake --install build --prefix build/install >/dev/null

# The bridge's script tests run beside the C++ tests: both spend most of
# their time waiting for processes and servers, so together they use the
# machine's cores; the scripts' report is printed after the C++ one.
stage "tests (C++, and the bridge script tests beside them)"
bridge_log=$(mktemp)
bridge_pid=""
if [ -d sidecar/node_modules ]; then
  (cd sidecar && npm test) >"$bridge_log" 2>&1 &
  bridge_pid=$!
else
  echo "warning: the WhatsApp bridge's tests were not run (it needs Node.js 20 or later)" >&2
fi
(cd build && run_display ctest --output-on-failure -j2 --timeout 300) || status=1
if [ -n "$bridge_pid" ]; then
  bridge_status=0
  wait "$bridge_pid" || bridge_status=$?
  echo "--- bridge script tests"
  cat "$bridge_log"
  if [ "$bridge_status" -ne 0 ]; then
    echo "bridge script tests: FAILED"
    status=1
  fi
fi
rm -f "$bridge_log"

stage "page API types"
# The page API's declarations (frontend/keelhaven.d.ts) against API.md.
(cd frontend && npm test) || status=1

# One more tree: clang, AddressSanitizer and UndefinedBehaviorSanitizer on
# everything, with the libraries instrumented for the fuzz targets too.
stage "sanitizer build"
sanitizer_flags="-O1 -gline-tables-only -DNDEBUG"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEELHAVEN_DEV=ON \
  -DKEELHAVEN_WERROR=ON -DKEELHAVEN_BENCH=OFF -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DKEELHAVEN_SANITIZE=address,undefined -DKEELHAVEN_FUZZ=ON \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$sanitizer_flags" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$sanitizer_flags" >/dev/null
cmake --build build-asan -j"$jobs"
cmake --install build-asan --prefix build-asan/install >/dev/null

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer || true)
export ASAN_SYMBOLIZER_PATH

stage "sanitizer tests"
# Three at a time: under the sanitizers most tests wait on processes and
# servers, and two keep the machine's two cores only half busy.
(cd build-asan && run_display ctest --output-on-failure -j3 --timeout 600) || status=1

# Each target: its seed corpus first, then new inputs, two targets at a time.
# New inputs go to build-asan/fuzz-corpus/<name>, never into the repository.
stage "fuzzing"
fuzz_one() {
  local name=$1 exe=$2 seeds=$3
  local work="build-asan/fuzz-corpus/$name" log="build-asan/fuzz-$name.log"
  mkdir -p "$work" "$seeds"
  if "$exe" -max_total_time="$fuzz_seconds" -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="build-asan/fuzz-$name-" "$work" "$seeds" \
    >"$log" 2>&1; then
    local runs cov
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "fuzz $name: passed, ${runs:-?} runs, ${cov:-cov: ?}"
  else
    echo "fuzz $name: FAILED (log: $log)"
    tail -40 "$log"
    return 1
  fi
}
pids=()
while read -r name exe seeds; do
  [ -n "$name" ] || continue
  fuzz_one "$name" "$exe" "$seeds" &
  pids+=($!)
  if [ ${#pids[@]} -ge 2 ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done <build-asan/fuzz-targets.txt
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

end_stage
exit $status
