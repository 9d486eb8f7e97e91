// Starting, stopping and reporting the bridge process, and the send command,
// with real node children playing the bridge (whatsapp_fixtures/bridge.mjs,
// found on the development path under a temporary working directory).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/commands.h"
#include "main/whatsapp.h"
#include "shell/testing.h"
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

TEST_F(WhatsAppProcessTest, SecondStartKillsTheFirstAndUsesTheNewSettings) {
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
  // The first bridge ignores the end of its input: the kill ended it, and it
  // was gone before the second one started.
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

TEST_F(WhatsAppProcessTest, NodeMissingFromPathFailsAfterKillingTheRunningBridge) {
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
  // Reaped before the stop answered, and not announced.
  EXPECT_EQ(process_state(pid), 0);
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
  EXPECT_EQ(stop_whatsapp_sync(state_), "WhatsApp sync stopped");
  EXPECT_EQ(process_state(pid), 0);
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
  configure("u");
  struct Case {
    const char* mode;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  // "eof" ends by itself shortly after its input closes; "stubborn" ignores
  // that and SIGTERM, and is killed once the grace period is over.
  for (const Case& c : {Case{"eof", 0, std::nullopt}, Case{"stubborn", std::nullopt, SIGKILL}}) {
    ScopedEnv mode("KEELHAVEN_BRIDGE_MODE", c.mode);
    EventLog log;
    ASSERT_EQ(start(log), "WhatsApp sync started");
    const pid_t pid = hello(log).pid;
    ASSERT_GT(pid, 0);
    const auto ended = end_bridge_at_quit(state_);
    ASSERT_TRUE(ended.has_value()) << c.mode;
    EXPECT_EQ(ended->exit_code, c.exit_code) << c.mode;
    EXPECT_EQ(ended->signal, c.signal) << c.mode;
    EXPECT_EQ(process_state(pid), 0) << c.mode;
    EXPECT_EQ(get_whatsapp_status(state_), "stopped");
    EXPECT_FALSE(has_exited_event(log));
  }
}

TEST(SidecarScriptPath, BundleCopyBesideTheExecutableElseTheDevelopmentPath) {
  const fs::path root =
      fs::temp_directory_path() / ("keelhaven-bundle-" + std::to_string(::getpid()));
  const fs::path contents = root / "Keelhaven.app" / "Contents";
  fs::create_directories(contents / "MacOS");
  const std::string executable = (contents / "MacOS" / "keelhaven").string();

  EXPECT_EQ(sidecar_script_path(executable), "sidecar/whatsapp-sync.mjs");
  fs::create_directories(contents / "Resources" / "sidecar");
  std::ofstream(contents / "Resources" / "sidecar" / "whatsapp-sync.mjs") << "\n";
  EXPECT_EQ(sidecar_script_path(executable),
            (contents / "MacOS").string() + "/../Resources/sidecar/whatsapp-sync.mjs");

  EXPECT_EQ(sidecar_script_path("keelhaven").error(), "No parent dir");
  EXPECT_EQ(sidecar_script_path("/keelhaven"), "sidecar/whatsapp-sync.mjs");
  fs::remove_all(root);
}

}  // namespace
}  // namespace keelhaven::whatsapp
