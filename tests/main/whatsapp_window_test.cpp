// The bridge driven by a page in the real window: commands through the command
// bridge, and the bridge's events reaching the page's listeners in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "main/commands.h"
#include "main/whatsapp.h"
#include "shell/app.h"
#include "shell/origin.h"
#include "support/http_server.h"
#include "whatsapp_test_util.h"

namespace keelhaven::whatsapp {
namespace {

namespace fs = std::filesystem;

// Written into the page in place of the word BURST, so the page's wait and the checks below agree
// on one number.
constexpr int kBurst = 200;

// The page adds its five listeners before it starts the sync, so an event sent at startup already
// has someone to receive it. until() resolves on timeout too, so missing events show up as a wrong
// count in the report instead of a page that hangs. The last send is expected to fail and has its
// own try, which puts the error in afterStop and not in error.
const char* const kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><script>
function until(check, ms) {
  return new Promise(function (resolve) {
    var start = Date.now();
    (function again() {
      if (check() || Date.now() - start > ms) return resolve();
      setTimeout(again, 5);
    })();
  });
}
(async function () {
  var k = window.keelhaven, out = {}, events = [];
  try {
    var names = ['whatsapp-qr', 'whatsapp-status', 'whatsapp-new-message', 'whatsapp-sync-done',
                 'whatsapp-error'];
    for (var i = 0; i < names.length; i++) {
      await k.listen(names[i], function (e) { events.push([e.event, e.payload]); });
    }
    out.before = await k.invoke('get_whatsapp_status');
    await k.invoke('configure_sync', { supabaseUrl: 'https://b.example', supabaseKey: 'anon',
                                       userId: 'u-1' });
    out.started = await k.invoke('start_whatsapp_sync');
    out.running = await k.invoke('get_whatsapp_status');
    await until(function () { return events.length >= 1; }, 10000);
    out.sent = await k.invoke('send_whatsapp_message', { to: '+1', message: 'burst:BURST' });
    await until(function () { return events.length >= 2 + BURST; }, 10000);
    out.stopped = await k.invoke('stop_whatsapp_sync');
    try { await k.invoke('send_whatsapp_message', { to: '+1', message: 'x' }); }
    catch (e) { out.afterStop = e; }
  } catch (e) { out.error = String(e); }
  out.events = events;
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
})();
</script></head><body></body></html>)HTML";

TEST(WhatsAppWindowTest, PageStartsTheBridgeAndReceivesItsEventsInOrder) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  ::signal(SIGPIPE, SIG_IGN);
  // The working directory belongs to the whole process, so it is kept here and put back before the
  // first ASSERT, which would leave the test early.
  const fs::path old_cwd = fs::current_path();
  const fs::path dir =
      fs::temp_directory_path() / ("keelhaven-wa-window-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sidecar");
  fs::copy_file(testing::fixture_path("bridge.mjs"), dir / "sidecar" / "whatsapp-sync.mjs",
                fs::copy_options::overwrite_existing);
  fs::current_path(dir);

  std::string page = kPage;
  // The search is case-sensitive and the digits put in never contain BURST, so the loop ends:
  // 'burst:BURST' becomes 'burst:200' and 2 + BURST becomes 2 + 200.
  for (std::size_t at; (at = page.find("BURST")) != std::string::npos;) {
    page.replace(at, 5, std::to_string(kBurst));
  }
  // POST /report gets the default response; its body is read later from the server's recorded
  // requests.
  keelhaven::testing::HttpServer server([&](const keelhaven::testing::RecordedRequest& request) {
    keelhaven::testing::CannedResponse response;
    if (request.method == "GET" && request.target == "/") {
      response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
      response.body = page;
    }
    return response;
  });

  shell::Context context;
  context.product_name = "Keelhaven";
  context.version = "0.2.4";
  context.identifier = "com.example.keelhaven";
  context.frontend_url = server.url() + "/";
  context.window.title = "Keelhaven";
  context.permissions = shell::default_permissions("");

  // Waits (up to a minute: the web view may start slowly) for the page's report.
  Json report;
  // Lives outside the setup lambda so that it can be joined after run returns. Only the waiter
  // writes report, and the test reads it after the join, so no lock is needed.
  std::thread waiter;
  shell::Builder builder;
  builder.manage(std::make_unique<AppState>());
  builder.command_handler(handle_command);
  builder.setup([&](shell::AppHandle app) -> Result<void> {
    waiter = std::thread([&server, &report, app] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      // A body that isn't JSON parses to a discarded value, which is not null: the loop ends and
      // the is_object check fails.
      while (report.is_null() && std::chrono::steady_clock::now() < deadline) {
        for (const auto& request : server.requests()) {
          if (request.target == "/report") report = Json::parse(request.body, nullptr, false);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      app.quit();
    });
    return {};
  });
  const auto ran = builder.run(std::move(context));
  // No thread exists if run failed before setup, and joining then would throw.
  if (waiter.joinable()) waiter.join();
  fs::current_path(old_cwd);
  fs::remove_all(dir);
  ASSERT_TRUE(ran) << ran.error();

  ASSERT_TRUE(report.is_object()) << "no report from the page";
  ASSERT_FALSE(report.contains("error")) << report["error"];
  EXPECT_EQ(report["before"], "stopped");
  EXPECT_EQ(report["started"], "WhatsApp sync started");
  EXPECT_EQ(report["running"], "running");
  EXPECT_EQ(report["sent"], nullptr);
  EXPECT_EQ(report["stopped"], "WhatsApp sync stopped");
  EXPECT_EQ(report["afterStop"], "WhatsApp sync not running");

  const Json& events = report["events"];
  // One whatsapp-status, one whatsapp-new-message, then the burst: 202 in total.
  ASSERT_EQ(events.size(), 2u + kBurst);
  EXPECT_EQ(events[0][0], "whatsapp-status");
  EXPECT_EQ(events[0][1]["argv"], Json::array());
  EXPECT_EQ(testing::from_hex(events[0][1]["settings"]),
            R"({"type":"settings","url":"https://b.example","key":"anon","userId":"u-1",)"
            R"("accessToken":null})");
  EXPECT_EQ(events[1][0], "whatsapp-new-message");
  const char* names[] = {"whatsapp-qr", "whatsapp-status", "whatsapp-new-message",
                         "whatsapp-sync-done", "whatsapp-error"};
  // The names repeat after five events and the payload is the event's number, so event 7 of the
  // burst must be whatsapp-new-message with payload 7. Each name has its own listener, so this
  // also checks the order across listeners.
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_EQ(events[2 + i], Json::array({names[i % 5], i})) << i;
  }
}

}  // namespace
}  // namespace keelhaven::whatsapp
