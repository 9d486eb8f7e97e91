// Window benchmark: loads the development page (frontend/) in the real window
// from a loopback server and measures, from inside that page, the time to
// load, the invoke round trip, concurrent invokes and event delivery; then
// the memory of the application with its WebKit processes. Prints one JSON
// line. Run by bench/shell/run.sh.
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/origin.h"
#include "support/http_server.h"

namespace {

using keelhaven::Json;

// Wall-clock time, because the launcher's start time counts from the epoch too; a steady clock
// could not be compared with it. A double holds such values in steps of 256 ns, fine enough for a
// load time in seconds.
double now_ns_realtime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Process start: given by the launcher (nanoseconds since the epoch, taken
// just before exec), else taken from the kernel's record.
double process_start_ns() {
  if (const char* given = std::getenv("KEELHAVEN_BENCH_T0")) return std::atof(given);
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The process name stands in parentheses and may itself contain spaces or a closing one, so
  // parsing starts after the last ')'. Skipping two characters lands on field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  // The empty body is intended: each pass overwrites field, which ends up holding field 22, the
  // start time in clock ticks since boot.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  const double ticks = std::atof(field.c_str());
  timespec boot{};
  // This clock includes time spent suspended, as the kernel's start time does, so the two can be
  // subtracted.
  clock_gettime(CLOCK_BOOTTIME, &boot);
  const double since_boot_ns = static_cast<double>(boot.tv_sec) * 1e9 + boot.tv_nsec;
  const double start_since_boot_ns = ticks * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
  // Current time minus the age of the process. At 100 ticks per second, 12,345 ticks are 123.45 s
  // after boot; if the machine has been up for 130 s, the process started 6.55 s ago.
  return now_ns_realtime() - (since_boot_ns - start_since_boot_ns);
}

// A missing file and an empty one both give an empty string. The page server turns that into a
// 404, and the /proc readers below treat it as a process that is gone.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Gives -1 when the process ended between the directory listing and this read, which stops the
// walk in memory_of_tree.
int parent_of(int pid) {
  std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  int ppid = -1;
  fields >> state >> ppid;
  return ppid;
}

// PSS divides each shared page among the processes that map it: a page shared by four counts a
// quarter in each. The sum over the tree therefore does not count shared libraries several times.
// An unreadable file counts as 0.
long pss_kib(int pid) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  while (std::getline(lines, line)) {
    // The colon in the prefix keeps out the more detailed lines such as Pss_Anon.
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  }
  return 0;
}

// PSS of this process and every process descended from it (the WebKit web
// and network processes).
Json memory_of_tree() {
  std::map<int, int> parents;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      int pid = std::atoi(entry->d_name);
      // Entries that are not processes, such as self, convert to 0 and are skipped.
      if (pid > 0) parents[pid] = parent_of(pid);
    }
    closedir(proc);
  }
  const int self = getpid();
  long total = 0;
  Json processes = Json::array();
  for (auto [pid, ppid] : parents) {
    // Climbs from parent to parent until it meets this process, reaches process 1 or finds no
    // known parent. This process itself passes without a step, so it is counted as well.
    int at = pid;
    while (at > 1 && at != self) at = parents.count(at) ? parents[at] : -1;
    if (at != self) continue;
    const long kib = pss_kib(pid);
    total += kib;
    std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    processes.push_back(Json{{"pid", pid}, {"name", name}, {"pss_kib", kib}});
  }
  return Json{{"pss_mib", static_cast<double>(total) / 1024.0}, {"processes", processes}};
}

// Runs inside the page. After 200 untimed calls come 2,000 sequential ones marked seq, then 1,000
// at once, where each answer must equal the number sent, then 1,000 events, awaited for at most 10
// s. A failure is reported as an error, so the application quits then too.
const char* const kBenchScript = R"JS(<script>
window.addEventListener('load', function () {
  var k = window.keelhaven;
  k.invoke('bench_loaded').then(async function () {
    // Give the page's own start (app info, five listens) time to settle.
    await new Promise(function (r) { setTimeout(r, 300); });
    var out = {};
    for (var w = 0; w < 200; w++) await k.invoke('bench_noop');
    var times = [];
    for (var i = 0; i < 2000; i++) {
      var t = performance.now();
      await k.invoke('bench_noop', { i: i, seq: true });
      times.push(performance.now() - t);
    }
    times.sort(function (a, b) { return a - b; });
    out.invoke_p50_ms = times[Math.floor(times.length * 0.5)];
    out.invoke_p99_ms = times[Math.floor(times.length * 0.99)];
    var started = performance.now();
    var all = [];
    for (var j = 0; j < 1000; j++) all.push(k.invoke('bench_noop', { i: j }));
    var answers = await Promise.all(all);
    out.concurrent_1000_ms = performance.now() - started;
    out.concurrent_all_answered = answers.every(function (v, n) { return v === n; });
    var got = [];
    var unlisten = await k.listen('bench-tick', function (e) { got.push(e.payload); });
    started = performance.now();
    await k.invoke('bench_events', { count: 1000 });
    await new Promise(function (resolve) {
      (function wait() {
        if (got.length >= 1000 || performance.now() - started > 10000) return resolve();
        setTimeout(wait, 1);
      })();
    });
    out.events_ms = performance.now() - started;
    out.events_received = got.length;
    out.events_in_order = got.every(function (v, n) { return v === n; });
    await unlisten();
    // What the development page itself shows, as a check that it works.
    out.dev_page = [document.getElementById('info').textContent,
                    document.getElementById('listening').textContent];
    await k.invoke('bench_report', out);
  }).catch(function (e) { k.invoke('bench_report', { error: String(e) }); });
});
</script>)JS";

}  // namespace

int main() {
  const double t0 = process_start_ns();
  const std::string frontend = std::string(KEELHAVEN_SOURCE_DIR) + "/frontend";
  keelhaven::testing::HttpServer server([&](const keelhaven::testing::RecordedRequest& request) {
    std::string path = request.target.substr(0, request.target.find('?'));
    if (path == "/") path = "/index.html";
    keelhaven::testing::CannedResponse response;
    if (path.find("..") != std::string::npos) {
      response.status = 404;
      return response;
    }
    response.body = read_file(frontend + path);
    std::string type = "text/plain";
    if (path.ends_with(".html")) {
      type = "text/html; charset=utf-8";
      auto head = response.body.find("</head>");
      // Inserted ahead of the closing tag, so the load listener is registered before the load
      // event fires.
      if (head != std::string::npos) response.body.insert(head, kBenchScript);
    } else if (path.ends_with(".js")) {
      type = "text/javascript";
    } else if (path.ends_with(".css")) {
      type = "text/css";
    }
    // read_file cannot tell a missing file from an empty one, so both are answered with 404.
    if (response.body.empty()) response.status = 404;
    response.headers = {{"Content-Type", type}, {"Cache-Control", "no-store"}};
    return response;
  });

  Json result;
  // Arrival times of the sequential calls (main thread only): each gap is one
  // whole round trip, answer to the page and the page's next request.
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  // Room for the 2,000 timed calls, so that the vector does not reallocate while they are
  // measured.
  arrivals.reserve(2100);
  keelhaven::shell::Context context;
  context.product_name = "Keelhaven";
  context.version = "0.2.4";
  context.identifier = "com.vantreo.keelhaven";
  context.frontend_url = server.url() + "/";
  context.window.title = "Keelhaven";
  context.window.width = 1280;
  context.window.height = 800;
  context.permissions = keelhaven::shell::default_permissions("");

  keelhaven::shell::Builder builder;
  builder.command_handler([&](const keelhaven::shell::Invocation& call) {
    if (call.command == "bench_noop") {
      // The warm-up and concurrent calls carry no seq; their arrivals would distort the gaps.
      if (call.args.contains("seq")) arrivals.push_back(std::chrono::steady_clock::now());
      call.responder.resolve(call.args.contains("i") ? call.args["i"] : Json(nullptr));
    } else if (call.command == "bench_loaded") {
      result["page_loaded_s"] = (now_ns_realtime() - t0) / 1e9;
      call.responder.resolve(nullptr);
    } else if (call.command == "bench_events") {
      const int count = call.args.value("count", 0);
      // Emitting from a separate thread lets the handler answer at once. The thread can outlive
      // the call, so it holds its own copies of the handle and the count. The page may get the
      // answer before the last event, which is why it polls for all of them.
      std::thread([app = call.app, count] {
        for (int i = 0; i < count; ++i) (void)app.emit("bench-tick", i);
      }).detach();
      call.responder.resolve(nullptr);
    } else if (call.command == "bench_report") {
      // The page's figures go in first, so the percentiles computed here from the arrivals replace
      // the page's own under the same names.
      for (auto& [key, value] : call.args.items()) result[key] = value;
      std::vector<double> gaps;
      // 2,000 arrivals give 1,999 gaps; p50 then reads index 999 and p99 index 1979. With fewer
      // than two arrivals there are no gaps and the page's values stay.
      for (std::size_t i = 1; i < arrivals.size(); ++i) {
        gaps.push_back(
            std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
      }
      std::sort(gaps.begin(), gaps.end());
      if (!gaps.empty()) {
        result["invoke_p50_ms"] = gaps[gaps.size() / 2];
        result["invoke_p99_ms"] = gaps[gaps.size() * 99 / 100];
      }
      // Measured before quitting, while the window and its WebKit processes are still running.
      result["memory"] = memory_of_tree();
      call.responder.resolve(nullptr);
      call.app.quit();
    } else {
      return false;
    }
    return true;
  });
  builder.setup([](keelhaven::shell::AppHandle app) -> keelhaven::Result<void> {
    // A run that hangs still ends.
    std::thread([app] {
      // Detached, since nothing waits for it: after a normal run the process ends while this
      // thread is still asleep.
      std::this_thread::sleep_for(std::chrono::seconds(60));
      app.quit();
    }).detach();
    return {};
  });
  auto ran = builder.run(std::move(context));
  if (!ran) {
    std::fprintf(stderr, "bench: %s\n", ran.error().c_str());
    return 1;
  }
  std::printf("%s\n", result.dump().c_str());
  // _Exit does not flush stdio buffers, so without this call the JSON line could be lost when the
  // output is a pipe or file. It also skips destructors, so nothing is torn down under the
  // detached threads.
  std::fflush(stdout);
  std::_Exit(0);
}
