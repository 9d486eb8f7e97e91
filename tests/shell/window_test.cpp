// The real window under a display, with pages served on loopback: what the
// application's own page can do, and what every other origin cannot.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "page_server.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/native_dialogs.h"
#include "shell/origin.h"

namespace keelhaven::shell {
namespace {

using test::PageServer;
namespace fs = std::filesystem;

// The desktop's default browser for this process: a stand-in registered as
// the handler of http and https links (XDG_DATA_HOME, XDG_CONFIG_HOME), which
// the real path of gtk_show_uri_on_window launches and which writes each
// address it is given as a line of a file.
class StandInBrowser : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/keelhaven-browser-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Removed at exit too: a death test's child ends with exit(), without
    // TearDown, and removes only what it made itself.
    struct Remove {
      fs::path root;
      pid_t owner;
      ~Remove() {
        std::error_code ignored;
        if (::getpid() == owner) fs::remove_all(root, ignored);
      }
    };
    static Remove at_exit{root_, ::getpid()};
    opened_ = root_ / "opened";
    const fs::path opener = root_ / "opener";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    ::chmod(opener.c_str(), 0700);
    fs::create_directories(root_ / "data" / "applications");
    fs::create_directories(root_ / "config");
    std::ofstream(root_ / "data" / "applications" / "stand-in-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" << opener.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(root_ / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=stand-in-browser.desktop\n"
        << "x-scheme-handler/https=stand-in-browser.desktop\n";
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static StandInBrowser* instance;
  // Forgets what earlier tests opened.
  void clear() { std::ofstream(opened_, std::ios::trunc).flush(); }
  // The addresses opened so far, once there are `count` (or 20 s have passed).
  std::vector<std::string> wait_opened(std::size_t count) {
    std::vector<std::string> lines;
    for (int tries = 0; tries < 2000; ++tries) {
      lines.clear();
      std::ifstream in(opened_);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }

 private:
  fs::path root_;
  fs::path opened_;
};
StandInBrowser* StandInBrowser::instance =
    static_cast<StandInBrowser*>(::testing::AddGlobalTestEnvironment(new StandInBrowser));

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

// The window's web view. Main thread.
WebKitWebView* find_view() {
  WebKitWebView* view = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr && view == nullptr; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return view;
}

// Runs `task` on the main thread and waits for it. From a driver thread.
void on_main(AppHandle app, std::function<void()> task) {
  std::promise<void> done;
  app.dispatch([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

// A click of the user's in the middle of the web view: the page sees a user
// gesture, as popups need.
void click(AppHandle app) {
  on_main(app, [] {
    GtkWidget* view = GTK_WIDGET(find_view());
    GdkWindow* window = gtk_widget_get_window(view);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
    const double x = gtk_widget_get_allocated_width(view) / 2.0;
    const double y = gtk_widget_get_allocated_height(view) / 2.0;
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->button.window = GDK_WINDOW(g_object_ref(window));
      event->button.time = static_cast<guint32>(g_get_monotonic_time() / 1000);
      event->button.x = x;
      event->button.y = y;
      event->button.button = 1;
      gdk_event_set_device(event, gdk_seat_get_pointer(seat));
      gtk_widget_event(view, event);
      gdk_event_free(event);
    }
  });
}

// Runs the window, hands it to `drive` on a thread of its own once the startup
// hook has run, and ends the run when `drive` returns.
void drive_window(Context context, CommandHandler handler, std::function<void(AppHandle)> drive) {
  Builder builder;
  builder.command_handler(std::move(handler));
  builder.setup([&](AppHandle app) -> Result<void> {
    std::thread([app, &drive] {
      drive(app);
      app.quit();
    }).detach();
    return {};
  });
  auto ran = builder.run(std::move(context));
  EXPECT_TRUE(ran) << (ran ? "" : ran.error());
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ASSERT_TRUE(app_server.ok() && other_server.ok());
    report_url = "http://127.0.0.1:" + std::to_string(app_server.port()) + "/report";
    app_url = "http://127.0.0.1:" + std::to_string(app_server.port()) + "/";
    other_url = "http://127.0.0.1:" + std::to_string(other_server.port());
    for (PageServer* server : {&app_server, &other_server}) {
      server->page("/probe.html", page(report_url, kProbe));
    }
    StandInBrowser::instance->clear();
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
  std::string other_url;  // a foreign origin: another port of the same address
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

// Frames of look-alike origins in the application's page: another port,
// another loopback address, another name for the same address.
TEST_F(WindowTest, PagesOfLookAlikeOriginsAreRefused) {
  PageServer same_port_other_address("127.0.0.2", app_server.port());
  std::vector<std::string> urls = {
      other_url + "/probe.html",
      "http://localhost:" + std::to_string(app_server.port()) + "/probe.html",
  };
  if (same_port_other_address.ok()) {
    same_port_other_address.page("/probe.html", page(report_url, kProbe));
    urls.push_back("http://127.0.0.2:" + std::to_string(app_server.port()) + "/probe.html");
  }
  std::string frames;
  for (const auto& url : urls) frames += "<iframe src='" + url + "'></iframe>";
  app_server.page("/", page(report_url, frames));
  auto reports =
      run_window(context_for(app_url, "index.html"), test_handler(calls), app_server, urls.size());
  ASSERT_EQ(reports.size(), urls.size());
  std::set<std::string> origins;
  for (const auto& report : reports) {
    expect_refused(report);
    origins.insert(report["origin"].get<std::string>());
  }
  EXPECT_EQ(origins.size(), urls.size());
  EXPECT_EQ(calls, 0);
}

// The page of the application's that the navigation tests start from, which
// reports to `report_url` as beacons (they outlive a navigation the page
// starts): {"ready": mark} once loaded with its frames, then {"click": n,
// "mark": mark, "href": address} for each click on it, before the click's
// action (`actions`, a JavaScript array of functions) runs. A new document
// would have a new mark.
std::string click_surface(const std::string& report_url, const std::string& actions,
                          const std::string& more = "") {
  return "<!doctype html><html><head><meta charset='utf-8'></head><body>" + more +
         R"(<div style='position:fixed;left:0;top:0;width:100%;height:100%' onclick='clicked()'>
</div><script>
var mark = Math.random(), clicks = 0, actions = )" +
         actions + R"(;
function beacon(data) { navigator.sendBeacon(')" +
         report_url + R"(', JSON.stringify(data)); }
function clicked() {
  var n = clicks++;
  beacon({ click: n, mark: mark, href: location.href });
  if (actions[n]) actions[n]();
}
window.addEventListener('load', function () { beacon({ ready: mark }); });
</script></body></html>)";
}

// Every way the application's page can send the window elsewhere: each web
// address goes to the default browser, the window stays on the application's
// page, and the foreign server is never asked for anything (no request, no
// form body). Other schemes open nothing.
TEST_F(WindowTest, NavigationsAwayFromTheApplicationGoToTheDefaultBrowser) {
  app_server.redirect("/redirect", other_url + "/redirected?from=302");
  const std::string look_alike =
      "http://localhost:" + std::to_string(app_server.port()) + "/look-alike";
  struct Case {
    const char* name;
    std::string action;  // run in the page on a click
    std::string opened;  // what the browser gets; empty: nothing
  };
  const Case cases[] = {
      {"link",
       "var a = document.createElement('a'); a.href = F + '/link?q=1';"
       "document.body.appendChild(a); a.click();",
       other_url + "/link?q=1"},
      {"location", "location.href = F + '/location';", other_url + "/location"},
      {"form POST",
       "var f = document.createElement('form'); f.method = 'post'; f.action = F + '/form';"
       "var i = document.createElement('input'); i.name = 'secret'; i.value = 'body';"
       "f.appendChild(i); document.body.appendChild(f); f.submit();",
       other_url + "/form"},
      {"302", "location.href = '/redirect';", other_url + "/redirected?from=302"},
      {"window.open", "window.open(F + '/open');", other_url + "/open"},
      {"target=_blank",
       "var a = document.createElement('a'); a.href = F + '/blank';"
       "a.target = '_blank'; document.body.appendChild(a); a.click();",
       other_url + "/blank"},
      {"look-alike origin", "location.href = '" + look_alike + "';", look_alike},
      // Nothing opens for these; the last case shows that everything before
      // it was handled.
      {"file:", "location.href = 'file:///etc/hostname';", ""},
      {"file: window", "window.open('file:///etc/hostname');", ""},
      {"javascript:", "location.href = 'javascript:void(window.ran = 1)';", ""},
      {"javascript: window", "window.open('javascript:void(window.ran = 2)');", ""},
      {"custom scheme", "location.href = 'x-keelhaven-test:open';", ""},
      {"custom scheme, new window",
       "var a = document.createElement('a');"
       "a.href = 'x-keelhaven-test:open'; a.target = '_blank';"
       "document.body.appendChild(a); a.click();",
       ""},
      {"empty window", "window.open();", ""},
      {"last", "window.open(F + '/last');", other_url + "/last"},
  };
  std::string actions = "[";
  for (const auto& c : cases) actions += "function () { " + c.action + " },\n";
  actions += "]";
  app_server.page(
      "/", click_surface(report_url, actions, "<script>var F = '" + other_url + "';</script>"));
  std::vector<std::string> expected;
  std::vector<std::string> opened;
  std::vector<Json> reports;
  bool inspector = true;
  drive_window(context_for(app_url, "index.html"), test_handler(calls), [&](AppHandle app) {
    if (app_server.wait_reports(1, std::chrono::seconds(30)).size() != 1) return;
    on_main(app, [&] {
      inspector =
          webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(find_view()));
    });
    std::size_t clicks = 0;
    for (const auto& c : cases) {
      // The page has the click before the next one comes.
      click(app);
      ++clicks;
      if (app_server.wait_reports(clicks + 1, std::chrono::seconds(30)).size() != clicks + 1) {
        ADD_FAILURE() << c.name << ": the click did not arrive";
        break;
      }
      if (c.opened.empty()) continue;
      expected.push_back(c.opened);
      opened = StandInBrowser::instance->wait_opened(expected.size());
      if (opened.size() < expected.size()) {
        ADD_FAILURE() << c.name << ": nothing was opened";
        break;
      }
    }
    for (const auto& text : app_server.wait_reports(0, std::chrono::seconds(0))) {
      reports.push_back(Json::parse(text, nullptr, false));
    }
  });
  EXPECT_EQ(opened, expected);
  ASSERT_EQ(reports.size(), std::size(cases) + 1);
  const Json mark = reports[0]["ready"];
  EXPECT_TRUE(mark.is_number());
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i], (Json{{"click", i - 1}, {"mark", mark}, {"href", app_url}}))
        << cases[i - 1].name;
  }
  EXPECT_EQ(other_server.requests(), std::vector<std::string>{});
  std::vector<std::string> asked = app_server.requests();
  asked.erase(std::remove(asked.begin(), asked.end(), "POST /report"), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /", "GET /redirect"}));
  EXPECT_FALSE(inspector);
}

// Frames inside the application's page are not held to its origin: a foreign
// frame that was redirected to, follows a link, and posts a form loads each
// page, and nothing goes to the browser.
TEST_F(WindowTest, ForeignFramesInsideTheApplicationLoadAndNavigate) {
  const std::string report = "report({ page: location.pathname, origin: location.origin })";
  other_server.page("/one.html",
                    page(report_url, "<a id='next' href='/two.html'>next</a><script>" + report +
                                         ".then(function () {"
                                         "document.getElementById('next').click(); "
                                         "});</script>"));
  other_server.page("/two.html", page(report_url,
                                      "<form id='f' method='post' action='/three.html'>"
                                      "<input name='a' value='b'></form><script>" +
                                          report +
                                          ".then(function () {"
                                          "document.getElementById('f').submit(); });</script>"));
  other_server.page("/three.html", page(report_url, "<script>" + report + "</script>"));
  app_server.redirect("/framed", other_url + "/one.html");
  app_server.page("/", page(report_url, "<iframe src='/framed'></iframe>"));
  auto reports = run_window(context_for(app_url, "index.html"), test_handler(calls), app_server, 3);
  ASSERT_EQ(reports.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reports[i]["origin"], other_url);
    EXPECT_EQ(reports[i]["page"],
              std::vector<std::string>({"/one.html", "/two.html", "/three.html"})[i]);
  }
  EXPECT_EQ(other_server.requests(),
            (std::vector<std::string>{"GET /one.html", "GET /two.html", "POST /three.html"}));
  EXPECT_EQ(StandInBrowser::instance->wait_opened(0), std::vector<std::string>{});
}

// A foreign frame in the application's page may navigate the top-level
// document once the user has clicked in the page (WebKit allows it). Stopped,
// it stays, and could try again and again: one address reaches the browser
// per user action, not one per try.
TEST_F(WindowTest, AForeignFrameLeavingTheApplicationGetsOneAddressOpenedPerUserAction) {
  // The frame tries once for each step its server announces.
  other_server.page("/step", "-1");
  other_server.page("/pushy.html", page(report_url, R"JS(<script>
var done = -1;
(function poll() {
  fetch('/step', { cache: 'no-store' }).then(function (r) { return r.text(); }).then(
    function (text) {
      var step = Number(text);
      if (step > done) {
        done = step;
        try { top.location = location.origin + '/top?n=' + step; } catch (e) {}
      }
      setTimeout(poll, 20);
    }, function () { setTimeout(poll, 20); });
})();
</script>)JS"));
  app_server.page(
      "/", click_surface(report_url, "[]", "<iframe src='" + other_url + "/pushy.html'></iframe>"));
  const std::string marker = other_url + "/marker";
  std::vector<std::string> opened;
  // Top-level loads started, and stopped and done with, since the click.
  struct Loads {
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
  };
  auto loads = std::make_shared<Loads>();
  drive_window(context_for(app_url, "index.html"), test_handler(calls), [&](AppHandle app) {
    if (app_server.wait_reports(1, std::chrono::seconds(30)).size() != 1) return;
    on_main(app, [&] {
      g_signal_connect_data(
          find_view(), "load-changed",
          G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
            Loads& loads = **static_cast<std::shared_ptr<Loads>*>(data);
            if (event == WEBKIT_LOAD_STARTED) ++loads.started;
            if (event == WEBKIT_LOAD_FINISHED && loads.ended < loads.started) ++loads.ended;
          }),
          new std::shared_ptr<Loads>(loads),
          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Loads>*>(data); },
          GConnectFlags{});
    });
    click(app);
    if (app_server.wait_reports(2, std::chrono::seconds(30)).size() != 2) return;
    for (int step = 0; step < 3; ++step) {
      other_server.page("/step", std::to_string(step));
      for (int tries = 0; tries < 400 && loads->ended <= step; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    // An address opened after them all, by no page: whatever they opened is
    // in the list before it.
    on_main(app,
            [&] { gtk_show_uri_on_window(nullptr, marker.c_str(), GDK_CURRENT_TIME, nullptr); });
    opened = StandInBrowser::instance->wait_opened(2);
  });
  // Each try reached the window and was stopped; the first one opened.
  EXPECT_EQ(loads->started, 3);
  EXPECT_EQ(loads->ended, 3);
  EXPECT_EQ(opened, (std::vector<std::string>{other_url + "/top?n=0", marker}));
  std::vector<std::string> asked = other_server.requests();
  asked.erase(std::remove(asked.begin(), asked.end(), "GET /step"), asked.end());
  EXPECT_EQ(asked, std::vector<std::string>{"GET /pushy.html"});
}

// A page of another origin as the window's top-level document, holding the
// application's origin in a frame (it cannot get there by navigating; it is
// put there directly): the framed application takes no command, built-in or
// its own, and cannot listen.
TEST_F(WindowTest, AForeignPageFramingTheApplicationIsRefusedEveryCommand) {
  app_server.page("/", click_surface(report_url, "[]"));
  const std::string framing = page(report_url, "<iframe src='" + app_url + "probe.html'></iframe>");
  std::vector<std::string> reports;
  drive_window(context_for(app_url, "index.html"), test_handler(calls), [&](AppHandle app) {
    if (app_server.wait_reports(1, std::chrono::seconds(30)).size() != 1) return;
    on_main(app, [&] {
      webkit_web_view_load_html(find_view(), framing.c_str(), (other_url + "/").c_str());
    });
    reports = app_server.wait_reports(2, std::chrono::seconds(30));
  });
  ASSERT_EQ(reports.size(), 2u);
  const Json probe = Json::parse(reports[1], nullptr, false);
  EXPECT_EQ(probe["origin"], app_url.substr(0, app_url.size() - 1));
  EXPECT_EQ(probe["api"], true);
  expect_refused(probe);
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
