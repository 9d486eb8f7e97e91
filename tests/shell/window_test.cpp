// The real window under a display, with pages served on loopback: what the
// application's own page can do, and what every other origin cannot.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "page_server.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/native_dialogs.h"
#include "shell/origin.h"

namespace keelhaven::shell {
namespace {

using test::PageServer;

// Sends the page's findings to the app server's /report, from any origin.
const char* const kReportScript = R"JS(
<script>
function report(data) {
  return fetch(REPORT_URL, { method: 'POST', mode: 'no-cors', body: JSON.stringify(data) });
}
function until(check, ms) {
  return new Promise(function (resolve) {
    var start = Date.now();
    (function again() {
      if (check() || Date.now() - start > ms) return resolve();
      setTimeout(again, 5);
    })();
  });
}
</script>
)JS";

std::string page(const std::string& report_url, const std::string& body) {
  std::string script = kReportScript;
  script.replace(script.find("REPORT_URL"), 10, "'" + report_url + "'");
  return "<!doctype html><html><head><meta charset='utf-8'>" + script + "</head><body>" + body +
         "</body></html>";
}

// Tries every command and listen through the API and by hand, and reports.
const char* const kProbe = R"JS(<script>
(async function () {
  var out = { page: 'probe', origin: location.origin, api: !!window.keelhaven, results: {} };
  var commands = ['echo', 'async_echo', 'slow', 'start_ticks', 'nope', 'plugin:event|listen',
                  'plugin:event|unlisten', 'plugin:event|emit', 'plugin:app|info'];
  for (var i = 0; i < commands.length; i++) {
    try {
      var value = await window.keelhaven.invoke(commands[i], { event: 'tick', payload: 1 });
      out.results[commands[i]] = { ok: true, value: value };
    } catch (e) { out.results[commands[i]] = { ok: false, error: e }; }
  }
  try { await window.keelhaven.listen('tick', function () {}); out.listen = 'accepted'; }
  catch (e) { out.listen = e; }
  try {
    var r = await fetch('keelhaven-ipc://localhost/invoke', { method: 'POST',
        body: JSON.stringify({ cmd: 'echo', args: {}, client: 'x' }) });
    out.raw = { status: r.status, body: await r.text() };
  } catch (e) { out.raw = { error: String(e) }; }
  await report(out);
})();
</script>)JS";

const char* const kAppPage = R"JS(<script>
(async function () {
  var k = window.keelhaven, out = { page: 'app', origin: location.origin };
  try {
    out.echo = await k.invoke('echo', { a: 1, s: 'é' });
    out.noargs = await k.invoke('echo');
    try { await k.invoke('fail'); } catch (e) { out.fail = e; }
    try { await k.invoke('Echo'); } catch (e) { out.nope = e; }
    out.async = await k.invoke('async_echo', { v: 'from a worker' });
    out.info = await k.app.info();
    var order = [];
    await Promise.all([k.invoke('slow').then(function () { order.push('slow'); }),
                       k.invoke('echo').then(function () { order.push('echo'); })]);
    out.order = order;
    var ticks = [], pings = [];
    var unlisten = await k.listen('tick', function (e) { ticks.push(e); });
    await k.listen('ping', function (e) { pings.push(e); });
    await k.emit('ping', { n: 1 });
    await k.invoke('start_ticks', { count: 300 });
    await until(function () { return ticks.length >= 300 && pings.length >= 1; }, 10000);
    out.ticks = ticks.map(function (e) { return e.payload; });
    out.tickEvent = ticks.length ? ticks[0].event : null;
    out.pings = pings;
    await unlisten();
    var parallel = [];
    for (var i = 0; i < 100; i++) parallel.push(k.invoke('echo', { i: i }));
    out.parallel = (await Promise.all(parallel)).map(function (v) { return v.i; });
  } catch (e) { out.error = String(e); }
  await report(out);
})();
</script>)JS";

// Sends a 2 MB body nested a million levels deep and a 17 MiB one, by hand
// and through the API, and keeps what came back in `hostile`.
const char* const kHostileRequests = R"JS(<script>
function raw(body) {
  return fetch('keelhaven-ipc://localhost/invoke', { method: 'POST', body: body }).then(
    function (r) { return r.text().then(function (t) { return { status: r.status, body: t }; }); },
    function (e) { return { error: String(e) }; });
}
async function hostile() {
  var out = {};
  out.deep = await raw('{"cmd":"echo","client":"x","args":' + '['.repeat(1000000) +
                       ']'.repeat(1000000) + '}');
  var big = 'x'.repeat(17 * 1024 * 1024);
  out.huge = await raw('{"cmd":"echo","client":"x","args":{"s":"' + big + '"}}');
  try { await window.keelhaven.invoke('echo', { s: big }); out.api = 'answered'; }
  catch (e) { out.api = e; }
  return out;
}
</script>)JS";

struct Window {
  Context context;
  std::atomic<int> foreign_calls{0};
};

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

CommandHandler test_handler(std::atomic<int>& calls) {
  return [&calls](const Invocation& call) {
    ++calls;
    if (call.command == "echo") {
      call.responder.resolve(call.args);
    } else if (call.command == "fail") {
      call.responder.reject("it failed");
    } else if (call.command == "async_echo") {
      call.app.spawn([call] { call.responder.resolve(call.args["v"]); });
    } else if (call.command == "slow") {
      call.app.spawn([call] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        call.responder.resolve(nullptr);
      });
    } else if (call.command == "start_ticks") {
      const int count = call.args.value("count", 0);
      std::thread([app = call.app, count] {
        for (int i = 0; i < count; ++i) (void)app.emit("tick", i);
      }).detach();
      call.responder.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  };
}

Context context_for(const std::string& frontend, const std::string& url) {
  Context context;
  context.product_name = "Keelhaven";
  context.version = "0.2.4";
  context.identifier = "com.example.keelhaven";
  context.frontend_url = frontend;
  context.window.title = "Keelhaven";
  context.window.url = url;
  context.permissions = default_permissions("");
  return context;
}

// Runs the window until `reports` reports have arrived at `server` (or 30 s).
std::vector<Json> run_window(Context context, CommandHandler handler, PageServer& server,
                             std::size_t reports) {
  std::vector<Json> parsed;
  Builder builder;
  builder.command_handler(std::move(handler));
  builder.setup([&](AppHandle app) -> Result<void> {
    std::thread([&server, &parsed, app, reports] {
      for (const auto& text : server.wait_reports(reports, std::chrono::seconds(30))) {
        parsed.push_back(Json::parse(text, nullptr, false));
      }
      app.quit();
    }).detach();
    return {};
  });
  auto ran = builder.run(std::move(context));
  EXPECT_TRUE(ran) << (ran ? "" : ran.error());
  return parsed;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ASSERT_TRUE(app_server.ok() && other_server.ok());
    report_url = "http://127.0.0.1:" + std::to_string(app_server.port()) + "/report";
    app_url = "http://127.0.0.1:" + std::to_string(app_server.port()) + "/";
    for (PageServer* server : {&app_server, &other_server}) {
      server->page("/probe.html", page(report_url, kProbe));
    }
  }

  void expect_refused(const Json& probe) {
    ASSERT_TRUE(probe.is_object());
    for (auto& [command, result] : probe["results"].items()) {
      EXPECT_EQ(result,
                (Json{{"ok", false}, {"error", "Command " + command + " not allowed by ACL"}}))
          << probe["origin"];
    }
    EXPECT_EQ(probe["results"].size(), 9u);
    EXPECT_EQ(probe["listen"], "Command plugin:event|listen not allowed by ACL");
    // By hand, the bare refusal that the page script turns into the texts above.
    EXPECT_EQ(probe["raw"]["status"], 403);
    EXPECT_EQ(probe["raw"]["body"], "\"not allowed by ACL\"");
  }

  PageServer app_server;
  PageServer other_server;
  std::string report_url;
  std::string app_url;
  std::atomic<int> calls{0};
};

TEST_F(WindowTest, ApplicationPageInvokesAndReceivesEventsInOrder) {
  app_server.page("/", page(report_url, kAppPage));
  auto reports = run_window(context_for(app_url, "index.html"), test_handler(calls), app_server, 1);
  ASSERT_EQ(reports.size(), 1u);
  const Json& out = reports[0];
  ASSERT_FALSE(out.contains("error")) << out["error"];
  EXPECT_EQ(out["echo"], Json::parse(R"({"a":1,"s":"é"})"));
  EXPECT_EQ(out["noargs"], Json::object());
  EXPECT_EQ(out["fail"], "it failed");
  EXPECT_EQ(out["nope"], "Command Echo not found");
  EXPECT_EQ(out["async"], "from a worker");
  EXPECT_EQ(out["info"], Json::parse(R"({"name":"Keelhaven","version":"0.2.4",
                                         "identifier":"com.example.keelhaven"})"));
  // An inline answer does not wait for a slow one made in the same turn.
  EXPECT_EQ(out["order"], Json::parse(R"(["echo","slow"])"));
  Json expected_ticks = Json::array();
  for (int i = 0; i < 300; ++i) expected_ticks.push_back(i);
  EXPECT_EQ(out["ticks"], expected_ticks);
  EXPECT_EQ(out["tickEvent"], "tick");
  EXPECT_EQ(out["pings"], Json::parse(R"([{"event":"ping","payload":{"n":1}}])"));
  Json expected_parallel = Json::array();
  for (int i = 0; i < 100; ++i) expected_parallel.push_back(i);
  EXPECT_EQ(out["parallel"], expected_parallel);
}

TEST_F(WindowTest, ForeignIframeInTheApplicationPageIsRefused) {
  const std::string frame =
      "http://127.0.0.1:" + std::to_string(other_server.port()) + "/probe.html";
  app_server.page(
      "/", page(report_url, std::string(kAppPage) + "<iframe src='" + frame + "'></iframe>"));
  auto reports = run_window(context_for(app_url, "index.html"), test_handler(calls), app_server, 2);
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& report : reports) {
    if (report["page"] == "probe") {
      EXPECT_EQ(report["api"], true);
      expect_refused(report);
    } else {
      EXPECT_FALSE(report.contains("error"));
      EXPECT_EQ(report["ticks"].size(), 300u);
    }
  }
}

// The same hostile requests from a foreign frame (refused unread) and from the
// application's page itself (refused with an error of that request): the
// application lives on and answers the page's next call.
TEST_F(WindowTest, HugeAndDeeplyNestedRequestsGetAnErrorAndTheNextCallIsAnswered) {
  other_server.page("/frame.html", page(report_url, std::string(kHostileRequests) + R"JS(<script>
hostile().then(function (out) { parent.postMessage(out, '*'); });
</script>)JS"));
  const std::string frame =
      "http://127.0.0.1:" + std::to_string(other_server.port()) + "/frame.html";
  app_server.page("/", page(report_url, std::string(kHostileRequests) + R"JS(<script>
var fromFrame = null;
window.addEventListener('message', function (e) { fromFrame = e.data; });
(async function () {
  await until(function () { return fromFrame !== null; }, 20000);
  var out = { frame: fromFrame, page: await hostile() };
  try { out.next = await window.keelhaven.invoke('echo', { n: 1 }); }
  catch (e) { out.next = 'failed: ' + e; }
  await report(out);
})();
</script><iframe src=')JS" + frame + "'></iframe>"));
  auto reports = run_window(context_for(app_url, "index.html"), test_handler(calls), app_server, 1);
  ASSERT_EQ(reports.size(), 1u);
  const Json& out = reports[0];
  const Json refused = {{"status", 403}, {"body", "\"not allowed by ACL\""}};
  EXPECT_EQ(out["frame"]["deep"], refused);
  EXPECT_EQ(out["frame"]["huge"], refused);
  EXPECT_EQ(out["frame"]["api"], "Command echo not allowed by ACL");
  const std::string too_large = "Request too large: the limit is 16 MiB";
  EXPECT_EQ(
      out["page"]["deep"],
      (Json{{"status", 400}, {"body", "\"Request nested too deeply: the limit is 256 levels\""}}));
  EXPECT_EQ(out["page"]["huge"], (Json{{"status", 413}, {"body", "\"" + too_large + "\""}}));
  EXPECT_EQ(out["page"]["api"], too_large);
  EXPECT_EQ(out["next"], (Json{{"n", 1}}));
  EXPECT_EQ(calls, 1);
}

// A page of another origin loaded in the window: another port, another
// loopback address, another name for the same address.
TEST_F(WindowTest, PagesOfLookAlikeOriginsAreRefused) {
  PageServer same_port_other_address("127.0.0.2", app_server.port());
  std::vector<std::string> urls = {
      "http://127.0.0.1:" + std::to_string(other_server.port()) + "/probe.html",
      "http://localhost:" + std::to_string(app_server.port()) + "/probe.html",
  };
  if (same_port_other_address.ok()) {
    same_port_other_address.page("/probe.html", page(report_url, kProbe));
    urls.push_back("http://127.0.0.2:" + std::to_string(app_server.port()) + "/probe.html");
  }
  for (std::size_t i = 0; i < urls.size(); ++i) {
    auto reports =
        run_window(context_for(app_url, urls[i]), test_handler(calls), app_server, i + 1);
    ASSERT_EQ(reports.size(), i + 1) << urls[i];
    expect_refused(reports[i]);
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(WindowTest, NativeDialogAnswersAWorkerAndRefusesTheMainThread) {
  app_server.page("/", page(report_url, ""));
  auto dialogs = make_native_dialogs();
  struct Outcome {
    bool on_main = true;
    bool ok_chosen = false;
    bool cancelled = true;
    std::string title;
  } outcome;
  Builder builder;
  builder.setup([&](AppHandle app) -> Result<void> {
    outcome.on_main = dialogs->show({"T", "m", DialogButtons::OkCancel});
    app.spawn([&, app] {
      // Answer each dialog from the main thread once it is up.
      auto answer = [&](int response) {
        std::thread([&, app, response] {
          for (int tries = 0; tries < 1000; ++tries) {
            std::atomic<bool> found{false};
            std::promise<void> checked;
            app.dispatch([&] {
              GList* windows = gtk_window_list_toplevels();
              for (GList* item = windows; item; item = item->next) {
                if (GTK_IS_MESSAGE_DIALOG(item->data) &&
                    gtk_widget_get_visible(GTK_WIDGET(item->data))) {
                  outcome.title = gtk_window_get_title(GTK_WINDOW(item->data));
                  gtk_dialog_response(GTK_DIALOG(item->data), response);
                  found = true;
                  break;
                }
              }
              g_list_free(windows);
              checked.set_value();
            });
            checked.get_future().wait();
            if (found) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }).detach();
      };
      answer(GTK_RESPONSE_OK);
      outcome.ok_chosen = dialogs->show({"Mise à jour", "Installer ?", DialogButtons::OkCancel});
      answer(GTK_RESPONSE_DELETE_EVENT);
      outcome.cancelled = !dialogs->show({"Info", "Closed", DialogButtons::Ok});
      app.quit();
    });
    return {};
  });
  ASSERT_TRUE(builder.run(context_for(app_url, "index.html")));
  EXPECT_FALSE(outcome.on_main);
  EXPECT_TRUE(outcome.ok_chosen);
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_EQ(outcome.title, "Info");
}

}  // namespace
}  // namespace keelhaven::shell

namespace keelhaven::shell {
namespace {

TEST(WindowShell, OpensTheConfiguredWindowAndClosingItEndsTheRun) {
  if (!have_display()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  PageServer server;
  server.page("/", "<!doctype html><title>t</title>");
  Context context =
      context_for("http://127.0.0.1:" + std::to_string(server.port()) + "/", "index.html");
  context.window.width = 1280;
  context.window.height = 800;
  std::string title;
  int width = 0;
  int height = 0;
  bool resizable = false;
  Builder builder;
  builder.setup([&](AppHandle app) -> Result<void> {
    app.dispatch([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* item = windows; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (!gtk_widget_get_visible(GTK_WIDGET(window))) continue;
        title = gtk_window_get_title(window);
        gtk_window_get_default_size(window, &width, &height);
        resizable = gtk_window_get_resizable(window);
        // As if the user closed it.
        gtk_widget_destroy(GTK_WIDGET(window));
        break;
      }
      g_list_free(windows);
    });
    return {};
  });
  ASSERT_TRUE(builder.run(context));
  EXPECT_EQ(title, "Keelhaven");
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 800);
  EXPECT_TRUE(resizable);
}

TEST(WindowShellDeathTest, FailingStartupHookStopsTheProcess) {
  if (!have_display()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Builder builder;
        builder.setup([](AppHandle) -> Result<void> { return fail("no luck"); });
        (void)builder.run(context_for("http://127.0.0.1:9/", "index.html"));
      },
      ::testing::ExitedWithCode(101), "Failed to setup app: no luck");
}

}  // namespace
}  // namespace keelhaven::shell
