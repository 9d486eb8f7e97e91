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

  // Waits for the bridge's first event and gives its process id and argv.
  static std::pair<pid_t, Json> hello(EventLog& log) {
    const auto events = log.wait_for(1);
    if (events.empty() || events[0].name != "whatsapp-status") return {-1, nullptr};
    return {events[0].payload.at("pid").get<pid_t>(), events[0].payload.at("argv")};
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

  // A process already in the slot goes on running.
  auto child = base::spawn_piped("node", {fixture_path("bridge.mjs")});
  ASSERT_TRUE(child.has_value()) << child.error();
  const pid_t pid = child->pid;
  *state_.whatsapp_process.lock() = WhatsAppProcess{pid, std::move(child->stdin_write)};
  EXPECT_EQ(start(log).error(), "Sync not configured");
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
  const auto [first_pid, first_argv] = hello(*first_log);
  ASSERT_GT(first_pid, 0);
  EXPECT_EQ(first_argv, Json::parse(R"(["https://first.example","key-a","user-a"])"));

  configure("https://second.example", "key-b", "user-b");
  EventLog second_log;
  EXPECT_EQ(start(second_log), "WhatsApp sync started");
  const auto [second_pid, second_argv] = hello(second_log);
  EXPECT_GT(second_pid, 0);
  EXPECT_NE(second_pid, first_pid);
  EXPECT_EQ(second_argv, Json::parse(R"(["https://second.example","key-b","user-b"])"));
  EXPECT_EQ(get_whatsapp_status(state_), "running");

  // The first bridge ignores the end of its input: only the kill ends it. Its
  // relay then sees end of stream, which it would not if the second bridge
  // had inherited the first one's output pipe.
  EXPECT_TRUE(gone(first_pid));
  first_log.reset();
  EXPECT_TRUE(eventually([&] { return first_relay.expired(); }));
  EXPECT_EQ(::kill(second_pid, 0), 0);
}

TEST_F(WhatsAppProcessTest, NodeMissingFromPathFailsAfterKillingTheRunningBridge) {
  configure("u");
  EventLog log;
  ASSERT_EQ(start(log), "WhatsApp sync started");
  const pid_t pid = hello(log).first;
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

TEST_F(WhatsAppProcessTest, EmptySettingsReachTheBridgeAsEmptyArguments) {
  configure("", "", "");
  EventLog log;
  ASSERT_EQ(start(log), "WhatsApp sync started");
  EXPECT_EQ(hello(log).second, Json::parse(R"(["","",""])"));
}

TEST_F(WhatsAppProcessTest, StopAndStatus) {
  EXPECT_EQ(get_whatsapp_status(state_), "stopped");
  EXPECT_EQ(stop_whatsapp_sync(state_), "WhatsApp sync stopped");

  configure("u");
  EventLog log;
  ASSERT_EQ(start(log), "WhatsApp sync started");
  EXPECT_EQ(get_whatsapp_status(state_), "running");
  const pid_t pid = hello(log).first;
  EXPECT_EQ(stop_whatsapp_sync(state_), "WhatsApp sync stopped");
  EXPECT_EQ(get_whatsapp_status(state_), "stopped");
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(send_whatsapp_message(state_, "to", "hi").error(), "WhatsApp sync not running");
}

TEST_F(WhatsAppProcessTest, BridgeThatEndedByItselfStaysRunningAndSendFailsWithBrokenPipe) {
  ScopedEnv mode("KEELHAVEN_BRIDGE_MODE", "exit");
  configure("u");
  auto log = std::make_shared<EventLog>();
  std::weak_ptr<EventLog> relay = log;
  ASSERT_EQ(start_whatsapp_sync([log](const std::string& e, const Json& p) { log->sink()(e, p); },
                                state_),
            "WhatsApp sync started");
  const pid_t pid = hello(*log).first;
  ASSERT_GT(pid, 0);
  // Its output relay ends once all its descriptors are closed (the zombie state
  // alone shows up while its other threads still hold them).
  log.reset();
  ASSERT_TRUE(eventually([&] { return relay.expired(); }));
  // Nobody waits for it until a stop: it stays a zombie meanwhile.
  ASSERT_TRUE(eventually([&] { return process_state(pid) == 'Z'; }));

  EXPECT_EQ(get_whatsapp_status(state_), "running");
  EXPECT_EQ(send_whatsapp_message(state_, "to", "hi").error(),
            "Failed to send command: " + base::errno_text(EPIPE));
  EXPECT_EQ(get_whatsapp_status(state_), "running");
  EXPECT_EQ(stop_whatsapp_sync(state_), "WhatsApp sync stopped");
  EXPECT_TRUE(gone(pid));
}

TEST_F(WhatsAppProcessTest, SendWritesOneCompactLinePerCommand) {
  configure("u");
  EventLog log;
  ASSERT_EQ(start(log), "WhatsApp sync started");
  ASSERT_GT(hello(log).first, 0);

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
  const auto [pid, argv] = hello(*log);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(argv, Json::parse(R"(["https://b.example","anon","u-1"])"));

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

  EXPECT_EQ(invoke("stop_whatsapp_sync").value, "WhatsApp sync stopped");
  EXPECT_EQ(invoke("get_whatsapp_status").value, "stopped");
  const auto after = invoke("send_whatsapp_message", {{"to", "+1"}, {"message", "x"}});
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(after.value, "WhatsApp sync not running");
  EXPECT_TRUE(gone(pid));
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
