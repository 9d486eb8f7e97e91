// Starting, stopping and reporting the bridge process, and the send command,
// with real node children playing the bridge (whatsapp_fixtures/bridge.mjs,
// found on the development path under a temporary working directory), and
// the real bridge where what it writes on its way out matters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/commands.h"
#include "main/whatsapp.h"
#include "shell/testing.h"
#include "support/files.h"
#include "whatsapp_test_util.h"

namespace keelhaven::whatsapp {
namespace {

namespace fs = std::filesystem;
using testing::EventLog;
using testing::eventually;
using testing::fixture_path;
using testing::process_state;

// Restores an environment variable when it goes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Sends the application's standard error to a file while it lives.
class CapturedStderr {
 public:
  CapturedStderr() : path_(fs::temp_directory_path() / ("stderr-" + std::to_string(::getpid()))) {
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    fs::remove(path_);
  }
  std::string text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path path_;
  int saved_ = -1;
};

class WhatsAppProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the application does at startup: a write to a dead reader fails
    // instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);
    old_cwd_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           ("keelhaven-wa-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "sidecar");
    fs::copy_file(fixture_path("bridge.mjs"), dir_ / "sidecar" / "whatsapp-sync.mjs");
    fs::current_path(dir_);
  }
  void TearDown() override {
    stop_whatsapp_sync(state_);
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  void configure(const std::string& url, const std::string& key = "key-1",
                 const std::string& user = "user-1") {
    *state_.supabase_config.lock() = supabase_sync::SupabaseConfig{url, key, user, std::nullopt};
  }

  Result<std::string> start(EventLog& log) { return start_whatsapp_sync(log.sink(), state_); }

  // What the bridge reported once its first input line arrived.
  struct Hello {
    pid_t pid = -1;
    Json argv;
    std::string settings;  // its first input line
  };

  // Waits for the bridge's first event.
  static Hello hello(EventLog& log) {
    const auto events = log.wait_for(1);
    if (events.empty() || events[0].name != "whatsapp-status") return {};
    const Json& payload = events[0].payload;
    return {payload.at("pid").get<pid_t>(), payload.at("argv"),
            testing::from_hex(payload.at("settings"))};
  }

  static bool has_exited_event(EventLog& log) {
    for (const auto& event : log.events()) {
      if (event.name == "whatsapp-status" && event.payload.contains("status")) return true;
    }
    return false;
  }

  static bool gone(pid_t pid) {
    return eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; });
  }

  AppState state_;
  fs::path dir_;
  fs::path old_cwd_;
};

TEST_F(WhatsAppProcessTest, StartBeforeConfigureChangesNothing) {
  EventLog log;
  EXPECT_EQ(start(log).error(), "Sync not configured");
  EXPECT_EQ(get_whatsapp_status(state_), "stopped");

  // A bridge already running goes on running.
  configure("u");
  ASSERT_EQ(start(log), "WhatsApp sync started");
  const pid_t pid = hello(log).pid;
  ASSERT_GT(pid, 0);
  state_.supabase_config.lock()->reset();
  EventLog unused;
  EXPECT_EQ(start(unused).error(), "Sync not configured");
  EXPECT_EQ(get_whatsapp_status(state_), "running");
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_NE(process_state(pid), 'Z');
  EXPECT_EQ(stop_whatsapp_sync(state_), "WhatsApp sync stopped");
  EXPECT_TRUE(gone(pid));
}

TEST_F(WhatsAppProcessTest, SecondStartEndsTheFirstBeforeItStartsWithTheNewSettings) {
  configure("https://first.example", "key-a", "user-a");
  auto first_log = std::make_shared<EventLog>();
  // The first relay holds the only other reference; it expires when that relay ends.
  std::weak_ptr<EventLog> first_relay = first_log;
  ASSERT_EQ(
      start_whatsapp_sync(
          [log = first_log](const std::string& e, const Json& p) { log->sink()(e, p); }, state_),
      "WhatsApp sync started");
  const Hello first = hello(*first_log);
  ASSERT_GT(first.pid, 0);
  EXPECT_NE(first.settings.find("https://first.example"), std::string::npos);

  configure("https://second.example", "key-b", "user-b");
  EventLog second_log;
  EXPECT_EQ(start(second_log), "WhatsApp sync started");
  // The end of its input ended the first bridge, and it was gone before the
  // second one started.
  EXPECT_EQ(process_state(first.pid), 0);
  const Hello second = hello(second_log);
  EXPECT_GT(second.pid, 0);
  EXPECT_NE(second.pid, first.pid);
  EXPECT_EQ(second.settings,
            R"({"type":"settings","url":"https://second.example","key":"key-b","userId":"user-b",)"
            R"("accessToken":null})");
  EXPECT_EQ(get_whatsapp_status(state_), "running");

  // A replaced bridge is not announced as ended. Its relay sees end of
  // stream, which it would not if the second bridge had inherited its pipe.
  EXPECT_FALSE(has_exited_event(*first_log));
  first_log.reset();
  EXPECT_TRUE(eventually([&] { return first_relay.expired(); }));
  EXPECT_EQ(::kill(second.pid, 0), 0);
  stop_whatsapp_sync(state_);
  EXPECT_FALSE(has_exited_event(second_log));
}

TEST_F(WhatsAppProcessTest, NodeMissingFromPathFailsAfterStoppingTheRunningBridge) {
  configure("u");
  EventLog log;
  ASSERT_EQ(start(log), "WhatsApp sync started");
  const pid_t pid = hello(log).pid;
  ASSERT_GT(pid, 0);

  fs::create_directories(dir_ / "empty-bin");
  {
    ScopedEnv path("PATH", (dir_ / "empty-bin").string());
    EventLog unused;
    EXPECT_EQ(start(unused).error(), "Failed to start WhatsApp sync: " + base::errno_text(ENOENT));
  }
  EXPECT_EQ(get_whatsapp_status(state_), "stopped");
  EXPECT_TRUE(gone(pid));
}

// The process's command line, as every local user can read it.
std::vector<std::string> command_line_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

TEST_F(WhatsAppProcessTest, SettingsAreTheFirstInputLineAndNeverOnTheCommandLine) {
  struct Case {
    supabase_sync::SupabaseConfig settings;
    std::string line;
  };
  const Case cases[] = {
      {{"https://p.example", "sb_publishable_k", "user-1", "eyJ.secret-token.sig"},
       R"({"type":"settings","url":"https://p.example","key":"sb_publishable_k",)"
       R"("userId":"user-1","accessToken":"eyJ.secret-token.sig"})"},
      {{"", "", "", std::nullopt},
       R"({"type":"settings","url":"","key":"","userId":"","accessToken":null})"},
      {{"u", "key \"with\"\nline", "Zoé 😀", ""},
       R"({"type":"settings","url":"u","key":"key \"with\"\nline","userId":"Zoé 😀",)"
       R"("accessToken":""})"},
  };
  for (const Case& c : cases) {
    *state_.supabase_config.lock() = c.settings;
    EventLog log;
    ASSERT_EQ(start(log), "WhatsApp sync started");
    const Hello bridge = hello(log);
    ASSERT_GT(bridge.pid, 0) << c.line;
    EXPECT_EQ(bridge.settings, c.line);
    EXPECT_EQ(bridge.argv, Json::array());
    EXPECT_EQ(command_line_of(bridge.pid),
              (std::vector<std::string>{"node", "sidecar/whatsapp-sync.mjs"}));
    stop_whatsapp_sync(state_);
  }
}

TEST_F(WhatsAppProcessTest, StopAndStatus) {
  EXPECT_EQ(get_whatsapp_status(state_), "stopped");
  EXPECT_EQ(stop_whatsapp_sync(state_), "WhatsApp sync stopped");

  configure("u");
  EventLog log;
  ASSERT_EQ(start(log), "WhatsApp sync started");
  EXPECT_EQ(get_whatsapp_status(state_), "running");
  const pid_t pid = hello(log).pid;
  EXPECT_EQ(stop_whatsapp_sync(state_), "WhatsApp sync stopped");
  EXPECT_EQ(get_whatsapp_status(state_), "stopped");
  // The end of its input ends it; it is reaped and not announced.
  EXPECT_TRUE(eventually([&] { return process_state(pid) == 0; }));
  EXPECT_FALSE(has_exited_event(log));
  EXPECT_EQ(send_whatsapp_message(state_, "to", "hi").error(), "WhatsApp sync not running");
  EXPECT_TRUE(update_bridge_settings(state_, supabase_sync::SupabaseConfig{}));
}

TEST_F(WhatsAppProcessTest, BridgeThatEndsByItselfIsReapedReportedStoppedAndAnnounced) {
  struct Case {
    const char* mode;
    bool killed_from_outside;
    Json exited;
  };
  const Case cases[] = {
      {"exit:3", false, Json::parse(R"({"status":"exited","exit_code":3,"signal":null})")},
      {"echo", true, Json::parse(R"({"status":"exited","exit_code":null,"signal":9})")},
  };
  configure("u");
  for (const Case& c : cases) {
    ScopedEnv mode("KEELHAVEN_BRIDGE_MODE", c.mode);
    EventLog log;
    ASSERT_EQ(start(log), "WhatsApp sync started");
    const pid_t pid = hello(log).pid;
    ASSERT_GT(pid, 0);
    if (c.killed_from_outside) ::kill(pid, SIGKILL);

    const auto events = log.wait_for(c.killed_from_outside ? 2 : 3);
    ASSERT_FALSE(events.empty());
    // Its last output comes first, then the news of its end.
    EXPECT_EQ(events.back().name, "whatsapp-status") << c.mode;
    EXPECT_EQ(events.back().payload, c.exited) << c.mode;
    if (!c.killed_from_outside) {
      ASSERT_EQ(events.size(), 3u);
      EXPECT_EQ(events[1].name, "whatsapp-error");
    }
    EXPECT_EQ(get_whatsapp_status(state_), "stopped");
    EXPECT_EQ(process_state(pid), 0) << "not reaped";
    EXPECT_EQ(send_whatsapp_message(state_, "to", "hi").error(), "WhatsApp sync not running");
    EXPECT_EQ(stop_whatsapp_sync(state_), "WhatsApp sync stopped");
    EXPECT_EQ(log.events().size(), events.size()) << "announced twice";
  }
}

TEST_F(WhatsAppProcessTest, BridgeThatCannotTakeItsSettingsFailsTheStart) {
  // A "node" that exits at once with status 3, and settings larger than a
  // pipe holds, so that the first line cannot be written before it ends.
  fs::create_directories(dir_ / "bin");
  const fs::path fake_node = dir_ / "bin" / "node";
  std::ofstream(fake_node) << "#!/bin/sh\nexit 3\n";
  fs::permissions(fake_node, fs::perms::owner_all);
  ScopedEnv path("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
  configure("u", std::string(256 * 1024, 'k'));

  EventLog log;
  EXPECT_EQ(start(log).error(),
            "Failed to start WhatsApp sync: the bridge exited at once with code 3");
  EXPECT_EQ(get_whatsapp_status(state_), "stopped");
  EXPECT_TRUE(eventually([] { return testing::zombie_children() == 0; }));
  EXPECT_TRUE(log.events().empty());
}

TEST_F(WhatsAppProcessTest, WritesToABridgeThatStopsReadingGiveUpInsteadOfHanging) {
  ScopedEnv mode("KEELHAVEN_BRIDGE_MODE", "deaf");
  configure("u");
  EventLog log;
  ASSERT_EQ(start(log), "WhatsApp sync started");
  const pid_t pid = hello(log).pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(send_whatsapp_message(state_, "to", std::string(4 * 1024 * 1024, 'x')).error(),
            "Failed to send command: Timed out");
  EXPECT_EQ(get_whatsapp_status(state_), "running");
  // Its input is closed; it is killed after its grace period (not waited for here).
  EXPECT_EQ(stop_whatsapp_sync(state_), "WhatsApp sync stopped");
  EXPECT_EQ(get_whatsapp_status(state_), "stopped");
}

TEST_F(WhatsAppProcessTest, SendWritesOneCompactLinePerCommand) {
  configure("u");
  EventLog log;
  ASSERT_EQ(start(log), "WhatsApp sync started");
  ASSERT_GT(hello(log).pid, 0);

  ASSERT_TRUE(send_whatsapp_message(state_, "+33 6 12 34 56 78",
                                    "line one\nsaid \"hi\" \\ \t\x01 Привет 你好 😀 \x7f"));
  ASSERT_TRUE(send_whatsapp_message(state_, "", ""));
  const auto events = log.wait_for(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(testing::from_hex(events[1].payload.at("hex")),
            R"({"message":"line one\nsaid \"hi\" \\ \t\u0001 Привет 你好 😀 )"
            "\x7f"
            R"(","to":"+33 6 12 34 56 78","type":"send"})");
  EXPECT_EQ(testing::from_hex(events[2].payload.at("hex")),
            R"({"message":"","to":"","type":"send"})");
}

TEST_F(WhatsAppProcessTest, MissingScriptStartsOnTheDevelopmentPathAndCopiesNodeErrors) {
  fs::remove_all(dir_ / "sidecar");
  configure("u");
  CapturedStderr captured;
  EventLog log;
  EXPECT_EQ(start(log), "WhatsApp sync started");
  EXPECT_TRUE(eventually([&] {
    return captured.text().find("[whatsapp-sidecar] ") != std::string::npos &&
           captured.text().find("sidecar/whatsapp-sync.mjs") != std::string::npos;
  })) << captured.text();
}

TEST_F(WhatsAppProcessTest, HundredStartStopCyclesLeaveNoZombieAndNoDescriptor) {
  // Each start waits for the bridge stopped before it to end, so a bridge
  // that ends quickly at the end of its input keeps this short: a shell
  // "node" that reads its input to the end.
  fs::create_directories(dir_ / "bin");
  const fs::path fake_node = dir_ / "bin" / "node";
  std::ofstream(fake_node) << "#!/bin/sh\nexec cat >/dev/null\n";
  fs::permissions(fake_node, fs::perms::owner_all);
  ScopedEnv path("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
  configure("u");
  const std::size_t descriptors = testing::open_descriptor_count();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(start_whatsapp_sync([](const std::string&, const Json&) {}, state_),
              "WhatsApp sync started");
    stop_whatsapp_sync(state_);
  }
  EXPECT_TRUE(eventually([] { return testing::zombie_children() == 0; }))
      << testing::zombie_children();
  EXPECT_TRUE(eventually([&] { return testing::open_descriptor_count() <= descriptors; }))
      << testing::open_descriptor_count() << " > " << descriptors;
}

TEST_F(WhatsAppProcessTest, CommandsThroughTheBridgeRelayEventsInOrder) {
  auto log = std::make_shared<EventLog>();  // shared: the relay may outlive this test's frame
  shell::testing::HeadlessApp app;
  app.manage(std::make_unique<AppState>());
  app.on_event(
      [log](const std::string& event, const Json& payload) { log->sink()(event, payload); });
  const auto invoke = [&](const std::string& command, Json args = Json::object()) {
    return app.invoke(handle_command, command, std::move(args));
  };

  EXPECT_EQ(invoke("start_whatsapp_sync").value, "Sync not configured");
  ASSERT_TRUE(
      invoke("configure_sync",
             {{"supabaseUrl", "https://b.example"}, {"supabaseKey", "anon"}, {"userId", "u-1"}})
          .ok);
  const auto started = invoke("start_whatsapp_sync");
  EXPECT_TRUE(started.ok);
  EXPECT_EQ(started.value, "WhatsApp sync started");
  EXPECT_EQ(invoke("get_whatsapp_status").value, "running");
  const Hello bridge = hello(*log);
  const pid_t pid = bridge.pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(bridge.settings,
            R"({"type":"settings","url":"https://b.example","key":"anon","userId":"u-1",)"
            R"("accessToken":null})");

  for (const char* text : {"one", "two", "three"}) {
    const auto sent = invoke("send_whatsapp_message", {{"to", "+1"}, {"message", text}});
    EXPECT_TRUE(sent.ok) << sent.value;
    EXPECT_EQ(sent.value, nullptr);
  }
  const auto events = log->wait_for(4);
  ASSERT_EQ(events.size(), 4u);
  const char* expected[] = {"one", "two", "three"};
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(events[i].name, "whatsapp-new-message");
    EXPECT_EQ(testing::from_hex(events[i].payload.at("hex")),
              std::string(R"({"message":")") + expected[i - 1] + R"(","to":"+1","type":"send"})");
  }

  // New settings reach the running bridge as a new settings line.
  EXPECT_EQ(invoke("configure_sync", {{"supabaseUrl", "https://b.example"},
                                      {"supabaseKey", "anon"},
                                      {"userId", "u-1"},
                                      {"accessToken", "fresh-token"}})
                .value,
            "Sync configured");
  const auto refreshed = log->wait_for(5);
  ASSERT_EQ(refreshed.size(), 5u);
  EXPECT_EQ(testing::from_hex(refreshed[4].payload.at("hex")),
            R"({"type":"settings","url":"https://b.example","key":"anon","userId":"u-1",)"
            R"("accessToken":"fresh-token"})");

  EXPECT_EQ(invoke("stop_whatsapp_sync").value, "WhatsApp sync stopped");
  EXPECT_EQ(invoke("get_whatsapp_status").value, "stopped");
  const auto after = invoke("send_whatsapp_message", {{"to", "+1"}, {"message", "x"}});
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(after.value, "WhatsApp sync not running");
  EXPECT_TRUE(gone(pid));
}

TEST_F(WhatsAppProcessTest, AtQuitTheBridgeGetsTheEndOfItsInputThenAKill) {
  EXPECT_EQ(end_bridge_at_quit(state_), std::nullopt);
  // No bridge starts after the quit.
  configure("u");
  EventLog none;
  EXPECT_EQ(start(none).error(), "Failed to start WhatsApp sync: the application is quitting");
  EXPECT_EQ(get_whatsapp_status(state_), "stopped");
  EXPECT_TRUE(eventually([] { return testing::zombie_children() == 0; }));
  struct Case {
    const char* mode;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  // "eof" ends by itself shortly after its input closes; "stubborn" ignores
  // that and SIGTERM, and is killed once the grace period is over.
  for (const Case& c : {Case{"eof", 0, std::nullopt}, Case{"stubborn", std::nullopt, SIGKILL}}) {
    ScopedEnv mode("KEELHAVEN_BRIDGE_MODE", c.mode);
    AppState state;
    *state.supabase_config.lock() = supabase_sync::SupabaseConfig{"u", "k", "u-1", std::nullopt};
    EventLog log;
    ASSERT_EQ(start_whatsapp_sync(log.sink(), state), "WhatsApp sync started");
    const pid_t pid = hello(log).pid;
    ASSERT_GT(pid, 0);
    const auto ended = end_bridge_at_quit(state);
    ASSERT_TRUE(ended.has_value()) << c.mode;
    EXPECT_EQ(ended->exit_code, c.exit_code) << c.mode;
    EXPECT_EQ(ended->signal, c.signal) << c.mode;
    EXPECT_EQ(process_state(pid), 0) << c.mode;
    EXPECT_EQ(get_whatsapp_status(state), "stopped");
    EXPECT_FALSE(has_exited_event(log));
  }
}

TEST_F(WhatsAppProcessTest, AtQuitStoppedBridgesStillEndingAreEndedToo) {
  configure("u");
  EventLog log;
  pid_t pid = -1;
  {
    ScopedEnv mode("KEELHAVEN_BRIDGE_MODE", "stubborn");
    ASSERT_EQ(start(log), "WhatsApp sync started");
    pid = hello(log).pid;
    ASSERT_GT(pid, 0);
  }
  stop_whatsapp_sync(state_);
  EXPECT_EQ(end_bridge_at_quit(state_), std::nullopt);  // none was running
  EXPECT_EQ(process_state(pid), 0);
}

TEST_F(WhatsAppProcessTest, AStopAnswersAtOnceAndAStartWaitsOffTheWindowThreadForTheOldBridge) {
  // Takes the whole grace period: this bridge ignores the end of its input.
  auto log = std::make_shared<EventLog>();
  shell::testing::HeadlessApp app;
  app.manage(std::make_unique<AppState>());
  app.on_event(
      [log](const std::string& event, const Json& payload) { log->sink()(event, payload); });
  const auto invoke = [&](const std::string& command, Json args = Json::object()) {
    return app.invoke(handle_command, command, std::move(args));
  };
  const Json settings = {{"supabaseUrl", "u"}, {"supabaseKey", "k"}, {"userId", "u-1"}};
  ASSERT_EQ(invoke("configure_sync", settings).value, "Sync configured");
  pid_t old_pid = -1;
  {
    ScopedEnv mode("KEELHAVEN_BRIDGE_MODE", "stubborn");
    ASSERT_EQ(invoke("start_whatsapp_sync").value, "WhatsApp sync started");
    old_pid = hello(*log).pid;
    ASSERT_GT(old_pid, 0);
  }

  const auto stopped_at = std::chrono::steady_clock::now();
  EXPECT_EQ(invoke("stop_whatsapp_sync").value, "WhatsApp sync stopped");
  EXPECT_EQ(invoke("get_whatsapp_status").value, "stopped");
  EXPECT_EQ(::kill(old_pid, 0), 0) << "a stop must not kill before the grace period";

  // A new start waits for the stopped bridge; the window's thread does not:
  // a command given after the start is answered while the start waits.
  auto answer = std::make_shared<std::promise<Json>>();
  std::future<Json> started = answer->get_future();
  const shell::AppHandle handle = app.handle();
  const shell::Responder responder([answer](bool, Json value) { answer->set_value(value); });
  handle.dispatch([handle, responder] {
    handle_command(shell::Invocation{"start_whatsapp_sync", Json::object(), handle, responder});
  });
  EXPECT_EQ(invoke("configure_sync", settings).value, "Sync configured");
  EXPECT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the start did not wait for the stopped bridge";
  ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(started.get(), "WhatsApp sync started");
  EXPECT_EQ(process_state(old_pid), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
  EXPECT_EQ(invoke("get_whatsapp_status").value, "running");
  EXPECT_EQ(invoke("stop_whatsapp_sync").value, "WhatsApp sync stopped");
  // Neither end was announced.
  EXPECT_FALSE(has_exited_event(*log));
}

// Waits up to `limit` for an event of `log` that `match` accepts.
bool wait_for_event(EventLog& log, const std::function<bool(const testing::Event&)>& match,
                    std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const auto& event : log.events()) {
      if (match(event)) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool is_connecting(const testing::Event& event) {
  return event.name == "whatsapp-status" && event.payload.value("status", "") == "connecting";
}

TEST_F(WhatsAppProcessTest, TheRealBridgeFinishesItsPendingWritesWhenReplacedOrStopped) {
  // The real bridge, with only its WhatsApp connection stood in for (the
  // application tests' stand-in). It writes what it learned (here: whose
  // backend its rows belong to) 1 s after a change, and at once when its input
  // ends. Its protocol library loads slowly, hence the generous waits.
  const fs::path source = KEELHAVEN_SOURCE_DIR;
  if (!fs::exists(source / "sidecar/node_modules")) {
    GTEST_SKIP() << "the bridge's packages are not installed (npm ci in sidecar/)";
  }
  fs::current_path(source);  // its development path: sidecar/whatsapp-sync.mjs
  ScopedEnv data("XDG_DATA_HOME", (dir_ / "data").string());
  ScopedEnv protocol("KEELHAVEN_WA_PROTOCOL_MODULE",
                     (source / "tests/main/app_fixtures/protocol-stand-in.mjs").string());
  const fs::path saved = dir_ / "data/com.vantreo.keelhaven/whatsapp-auth/bridge-state.json";
  const auto saved_text = [&] { return keelhaven::testing::read_file(saved); };

  configure("http://127.0.0.1:9", "key-1", "user-a");
  EventLog first;
  ASSERT_EQ(start(first), "WhatsApp sync started");
  ASSERT_TRUE(wait_for_event(first, is_connecting, std::chrono::seconds(120)));
  // Its save is due a second from now. The replacing start lets it finish,
  // then starts the next bridge, which finds the credentials folder free.
  configure("http://127.0.0.1:9", "key-1", "user-b");
  EventLog second;
  ASSERT_EQ(start(second), "WhatsApp sync started");
  EXPECT_NE(saved_text().find("user-a"), std::string::npos) << saved_text();
  ASSERT_TRUE(wait_for_event(second, is_connecting, std::chrono::seconds(120)));
  for (const auto& event : second.events())
    EXPECT_NE(event.name, "whatsapp-error") << event.payload;

  // Likewise when stopped: its own save (user-b) reaches the file.
  const pid_t pid = state_.whatsapp->running.lock()->process->child->pid();
  EXPECT_EQ(stop_whatsapp_sync(state_), "WhatsApp sync stopped");
  EXPECT_TRUE(gone(pid));
  EXPECT_NE(saved_text().find("user-b"), std::string::npos) << saved_text();
  // Neither end was announced as the bridge's own.
  for (EventLog* log : {&first, &second}) {
    for (const auto& event : log->events()) {
      EXPECT_NE(event.payload.value("status", ""), "exited") << event.payload;
    }
  }
}

TEST(SidecarScriptPath, BundleCopyBesideTheExecutableElseTheDevelopmentPath) {
  const fs::path root =
      fs::temp_directory_path() / ("keelhaven-bundle-" + std::to_string(::getpid()));
  const fs::path contents = root / "Keelhaven.app" / "Contents";
  fs::create_directories(contents / "MacOS");
  const std::string executable = (contents / "MacOS" / "keelhaven").string();
  const std::string bundled =
      (contents / "MacOS").string() + "/../Resources/sidecar/whatsapp-sync.mjs";
  // A working folder that offers a script of its own.
  fs::create_directories(root / "work" / "sidecar");
  std::ofstream(root / "work" / "sidecar" / "whatsapp-sync.mjs") << "planted\n";
  const fs::path old_cwd = fs::current_path();
  fs::current_path(root / "work");

  EXPECT_EQ(build_script_lookup(), ScriptLookup::kBundleThenDevelopmentPath);  // tests: dev builds
  EXPECT_EQ(sidecar_script_path(executable), "sidecar/whatsapp-sync.mjs");
  // A release build never takes it, with or without a bundle.
  EXPECT_EQ(sidecar_script_path(executable, ScriptLookup::kBundle).error(),
            "Failed to start WhatsApp sync: no bridge script at " + bundled);
  EXPECT_EQ(sidecar_script_path("/keelhaven", ScriptLookup::kBundle).error(),
            "Failed to start WhatsApp sync: no bridge script at /../Resources/sidecar/"
            "whatsapp-sync.mjs");
  fs::create_directories(contents / "Resources" / "sidecar");
  std::ofstream(contents / "Resources" / "sidecar" / "whatsapp-sync.mjs") << "\n";
  for (const ScriptLookup lookup :
       {ScriptLookup::kBundle, ScriptLookup::kBundleThenDevelopmentPath}) {
    EXPECT_EQ(sidecar_script_path(executable, lookup), bundled);
  }

  EXPECT_EQ(sidecar_script_path("keelhaven").error(), "No parent dir");
  EXPECT_EQ(sidecar_script_path("/keelhaven"), "sidecar/whatsapp-sync.mjs");
  fs::current_path(old_cwd);
  fs::remove_all(root);
}

}  // namespace
}  // namespace keelhaven::whatsapp
