#!/usr/bin/env bash
# Window benchmark. Usage: bench/shell/run.sh [build-dir] [runs]
# Needs a display: runs itself under xvfb-run when DISPLAY is unset.
# Prints each run's JSON line, then the summary with the goals.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
runs=${2:-5}

if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a "$0" "$build" "$runs"
fi

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
bench="$build/bench/shell/keelhaven_shell_bench"
cmake --build "$build" --target keelhaven_shell_bench -j2 >/dev/null

size_line="null"
if cmake --build "$build" --target keelhaven -j2 >/dev/null 2>&1; then
  exe=$(find "$build" -type f -name keelhaven -perm -u+x | head -n 1)
  if [[ -n "$exe" ]]; then
    copy=$(mktemp)
    cp "$exe" "$copy"
    strip "$copy"
    size_line=$(stat -c %s "$copy")
    rm -f "$copy"
  fi
fi

results=()
for ((i = 1; i <= runs; i++)); do
  line=$(KEELHAVEN_BENCH_T0=$(date +%s%N) "$bench" 2>/dev/null | tail -n 1)
  echo "$line"
  results+=("$line")
done

printf '%s\n' "${results[@]}" | node -e '
const lines = require("fs").readFileSync(0, "utf8").trim().split("\n").map(JSON.parse);
const size = Number(process.argv[1]);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const pick = (k) => median(lines.map((l) => l[k]).filter((v) => typeof v === "number"));
const row = (name, value, unit, goal, ok) =>
  console.log(`${name.padEnd(34)} ${String(value).padStart(10)} ${unit.padEnd(3)} goal ${goal.padEnd(10)} ${ok ? "met" : "NOT met"}`);
const loaded = pick("page_loaded_s");
const pss = median(lines.map((l) => l.memory && l.memory.pss_mib).filter(Boolean));
const p50 = pick("invoke_p50_ms"), p99 = pick("invoke_p99_ms"), conc = pick("concurrent_1000_ms");
const events = pick("events_ms");
const lost = lines.some((l) => l.events_received !== 1000 || !l.events_in_order || !l.concurrent_all_answered);
console.log(`median of ${lines.length} runs`);
row("page loaded after process start", loaded.toFixed(3), "s", "<= 0.3 s", loaded <= 0.3);
row("PSS, application + WebKit", pss.toFixed(1), "MiB", "<= 150 MB", pss <= 150);
if (size) row("stripped keelhaven executable", (size / 1048576).toFixed(2), "MiB", "<= 2 MB", size <= 2 * 1048576);
else console.log("stripped keelhaven executable: not built");
row("invoke round trip p50", p50.toFixed(3), "ms", "<= 0.2 ms", p50 <= 0.2);
row("invoke round trip p99", p99.toFixed(3), "ms", "-", true);
row("1,000 concurrent invokes", conc.toFixed(1), "ms", "<= 100 ms", conc <= 100);
row("1,000 events delivered", events.toFixed(1), "ms", "-", true);
console.log(`events lost or reordered: ${lost ? "YES" : "none"}`);
' "$size_line"
