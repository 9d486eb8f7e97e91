// scripts/run.sh as a new user runs it, on a fresh state folder: the demo
// Messages store, the local backend on real PostgreSQL, the development page
// and the real window under Xvfb. A script added to the page uses its controls
// and reports what it showed; then the window is closed like a window manager
// closes it, and nothing that run.sh started may be left running.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/process.h"
#include "contacts/contacts.h"
#include "imessage/imessage.h"
#include "raw_http.h"
#include "support/files.h"
#include "support/http_server.h"
#include "x11_windows.h"

extern char** environ;

namespace keelhaven {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kSource = KEELHAVEN_SOURCE_DIR;
constexpr int kPagePort = 3000;

using testing::read_file;

bool port_in_use(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

long parent_of(long pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');  // the command name may hold spaces and parentheses
  if (end == std::string::npos) return -1;
  std::istringstream rest(stat.substr(end + 2));
  char state = 0;
  long parent = -1;
  rest >> state >> parent;
  return parent;
}

bool descends_from(long pid, pid_t ancestor) {
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == ancestor) return true;
    pid = parent_of(pid);
  }
  return false;
}

// The processes whose parent is this one, as "pid command line".
std::vector<std::string> my_children() {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parent_of(std::stol(name)) != ::getpid()) continue;
    std::string command = read_file(entry.path() / "cmdline");
    for (char& c : command) {
      if (c == '\0') c = ' ';
    }
    found.push_back(name + " " + command);
  }
  return found;
}

// The exit status of `pid` once it ends (128 + signal when killed), or -1 when
// it is still running after `limit`.
int wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 || Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(100ms);
  }
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> result;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (changes.count(entry.substr(0, entry.find('='))) == 0) result.push_back(entry);
  }
  for (const auto& [name, value] : changes) result.push_back(name + "=" + value);
  return result;
}

// Starts `argv` in a process group of its own (as a shell starts a foreground
// job), with default signal handling and its output in two files.
pid_t spawn_job(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error == 0 ? pid : -1;
}

class DemoRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    if (!KEELHAVEN_DEV_BUILD) {
      GTEST_SKIP()
          << "needs the development build (-DKEELHAVEN_DEV=ON), whose window loads the page";
    }
    demo_store_ = KEELHAVEN_DEMO_STORE_EXE;
    if (demo_store_.empty())
      GTEST_SKIP() << "the keelhaven_demo_store tool is not part of this build";
    if (!fs::exists(kSource / "scripts/local_backend/node_modules") ||
        !fs::exists(kSource / "frontend/node_modules")) {
      GTEST_SKIP() << "run scripts/setup.sh first (npm packages of the local backend and the page)";
    }
    // Everything run.sh starts, daemons included, is reparented here when its
    // parent ends, so that what is left can be seen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    state_ = fs::temp_directory_path() / ("keelhaven-demo-run-" + std::to_string(::getpid()));
    fs::remove_all(state_);
    fs::create_directories(state_);
  }

  void TearDown() override {
    if (run_ > 0) {
      ::kill(-run_, SIGTERM);
      if (wait_exit(run_, 60s) < 0) ::kill(-run_, SIGKILL);
      wait_exit(run_, 10s);
    }
    if (!state_.empty()) {
      // Run as root, the backend's cluster lives outside the state folder,
      // which links to it.
      std::error_code error;
      const fs::path pgdata = state_ / "local-backend/pgdata";
      const fs::path cluster = fs::read_symlink(pgdata, error).parent_path();
      if (!error && !cluster.empty()) fs::remove_all(cluster, error);
      fs::remove_all(state_);
    }
  }

  // Starts run.sh once the page's port is free, trying again when another
  // program takes the port first; returns when it has printed what runs
  // where, or false when it failed.
  bool start_run(const std::map<std::string, std::string>& extra,
                 const std::vector<std::string>& options = {}) {
    std::map<std::string, std::string> changes = {
        {"KEELHAVEN_APP", KEELHAVEN_APP_EXE},
        {"KEELHAVEN_DEMO_STORE", demo_store_},
        {"KEELHAVEN_RUN_DIR", state_.string()},
        {"KEELHAVEN_WA_PROTOCOL_MODULE",
         (kSource / "tests/main/app_fixtures/protocol-stand-in.mjs").string()},
    };
    changes.insert(extra.begin(), extra.end());
    const auto env = environment_with(changes);
    const auto deadline = Clock::now() + 300s;
    while (Clock::now() < deadline) {
      while (port_in_use(kPagePort) && Clock::now() < deadline) std::this_thread::sleep_for(200ms);
      std::vector<std::string> argv = {(kSource / "scripts/run.sh").string(), "--no-build"};
      argv.insert(argv.end(), options.begin(), options.end());
      run_ = spawn_job(argv, env, state_ / "out.txt", state_ / "err.txt");
      if (run_ < 0) return false;
      for (;;) {
        int status = 0;
        if (::waitpid(run_, &status, WNOHANG) == run_) {
          run_ = -1;
          if (WIFEXITED(status) && WEXITSTATUS(status) == 3) break;  // the port was taken: again
          return false;
        }
        if (lines(read_file(state_ / "out.txt")) >= 3) return true;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
      }
    }
    return false;
  }

  static int lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  // Waits for run.sh to end, then for everything it started to be gone.
  // Returns its exit status.
  int finish_run(std::chrono::seconds limit) {
    const int status = wait_exit(run_, limit);
    if (status >= 0) run_ = -1;
    std::vector<std::string> left;
    const auto deadline = Clock::now() + 20s;
    do {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      left = my_children();
      if (left.empty() || run_ > 0) break;
      std::this_thread::sleep_for(200ms);
    } while (Clock::now() < deadline);
    if (run_ < 0) {
      EXPECT_TRUE(left.empty()) << "still running after run.sh ended:\n"
                                << ::testing::PrintToString(left);
    }
    EXPECT_FALSE(fs::exists(state_ / "local-backend/pgdata/postmaster.pid"))
        << "the database server was left running";
    return status;
  }

  std::string demo_store_;
  fs::path state_;
  pid_t run_ = -1;
};

TEST_F(DemoRun, PageShowsTheDemoAndEverythingStopsWhenTheWindowCloses) {
  const fs::path report_path = state_ / "page-report.json";
  ASSERT_TRUE(
      start_run({{"KEELHAVEN_PAGE_DRIVER", (kSource / "tests/demo/page_driver.js").string()},
                 {"KEELHAVEN_PAGE_REPORT", report_path.string()}}))
      << read_file(state_ / "err.txt");

  // What runs where, in three lines.
  const std::string printed = read_file(state_ / "out.txt");
  EXPECT_TRUE(std::regex_search(
      printed,
      std::regex("^Messages store +\\S+/demo-home/Library/Messages/chat\\.db .*osascript")))
      << printed;
  EXPECT_TRUE(std::regex_search(printed, std::regex("\nBackend +http://127\\.0\\.0\\.1:[0-9]+ ")))
      << printed;
  EXPECT_TRUE(std::regex_search(printed, std::regex("\nPage +http://127\\.0\\.0\\.1:3000/ ")))
      << printed;

  // The page reports once it has gone through every panel.
  const auto deadline = Clock::now() + 240s;
  while (!fs::exists(report_path) && Clock::now() < deadline && ::kill(run_, 0) == 0) {
    std::this_thread::sleep_for(200ms);
  }
  const Json report = Json::parse(read_file(report_path), nullptr, false);

  // Closing the window ends the run, and with it everything it started.
  int asked = 0;
  for (int i = 0; i < 50 && asked == 0; ++i) {
    const pid_t run = run_;
    asked = testing::close_windows("Keelhaven",
                                   [run](long pid) { return pid > 0 && descends_from(pid, run); });
    if (asked == 0) std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(asked, 0) << "no Keelhaven window of this run was found";
  EXPECT_EQ(finish_run(90s), 0) << read_file(state_ / "err.txt");

  ASSERT_TRUE(report.is_object()) << "the page never reported; run.sh said:\n"
                                  << read_file(state_ / "err.txt");
  ASSERT_FALSE(report.contains("error")) << report["error"] << "\n"
                                         << report.dump(1).substr(0, 4000);

  // The conversation list is the store's, and the sent message's
  // conversation moved to the top.
  ::setenv("HOME", (state_ / "demo-home").c_str(), 1);
  // Named from the demo address book, as the application names them.
  contacts::publish(std::make_shared<const contacts::AddressBook>(
      contacts::read_address_books((state_ / "demo-home").string(), contacts::locale_region())));
  const auto conversations = imessage::read_conversations(50);
  contacts::publish(nullptr);
  ASSERT_TRUE(conversations) << conversations.error();
  const Json& shown = report["conversationsAfterSend"];
  ASSERT_EQ(shown.size(), conversations->size());
  EXPECT_GE(shown.size(), 20u) << "the demo store holds a few dozen conversations";
  std::map<std::string, imessage::IMessageConversation> by_id;
  for (const auto& c : *conversations) by_id[c.chat_id] = c;
  std::set<std::string> groups_with_people;
  int named = 0;
  for (const Json& item : shown) {
    const std::string id = item["chatId"];
    ASSERT_EQ(by_id.count(id), 1u) << id;
    const auto& c = by_id[id];
    EXPECT_EQ(item["badge"].is_null() ? 0 : std::stoi(item["badge"].get<std::string>()),
              c.unread_count)
        << id;
    EXPECT_EQ(item["group"].get<bool>(), c.is_group) << id;
    EXPECT_EQ(item["name"], c.name) << id;
    named += !c.is_group && c.name != c.chat_id;
    if (c.is_group && !c.participants.empty()) {
      groups_with_people.insert(id);
      // Members by their Contacts names, else their addresses.
      EXPECT_NE(item["participants"].get<std::string>().find(
                    c.participant_names.front().value_or(c.participants.front())),
                std::string::npos)
          << id;
    }
  }
  EXPECT_FALSE(groups_with_people.empty()) << "no group shows its participants";
  EXPECT_GE(named, 15) << "the first run shows the people of the demo address book by name";

  // The opened conversation shows the store's messages, oldest first.
  const std::string chat = report["thread"]["chatId"];
  const auto messages = imessage::read_messages(chat, 50);
  ASSERT_TRUE(messages) << messages.error();
  ASSERT_FALSE(messages->empty());
  const Json& bubbles = report["thread"]["bubbles"];
  const std::size_t compared = std::min<std::size_t>(bubbles.size(), messages->size() - 1);
  ASSERT_GT(compared, 0u);
  for (std::size_t i = 0; i < compared; ++i) {
    const Json& bubble = bubbles[bubbles.size() - 1 - i];
    const auto& message = (*messages)[i + 1];  // [0] is the message sent from the page
    EXPECT_EQ(bubble["id"], message.id) << i;
    EXPECT_EQ(bubble["mine"].get<bool>(), message.is_from_me) << i;
    if (message.content && !message.content->empty() &&
        message.content->find("\xEF\xBF\xBC") == std::string::npos) {  // no attachment mark
      const auto first = message.content->find_first_not_of(" \t\r\n");
      const auto last = message.content->find_last_not_of(" \t\r\n");
      if (first != std::string::npos) {  // the page shows the text without surrounding blanks
        EXPECT_EQ(bubble["text"], message.content->substr(first, last - first + 1)) << message.id;
      }
    }
    if (message.has_attachment) {
      ASSERT_TRUE(bubble["attachment"].is_string()) << message.id;
      EXPECT_NE(bubble["attachment"].get<std::string>().find(message.content_type),
                std::string::npos)
          << message.id;
    }
  }

  // A message sent from the page came back through the live event into its
  // conversation, on the right, and is in the store as sent.
  const std::string sent = report["sent"]["text"];
  EXPECT_TRUE(report["demoNoteShown"].get<bool>());
  EXPECT_EQ(report["sent"]["event"]["chatId"], chat);
  EXPECT_EQ(report["sent"]["event"]["message"]["is_from_me"], true);
  EXPECT_EQ(report["sent"]["lastBubble"]["mine"], true);
  EXPECT_EQ(report["sent"]["lastBubble"]["arrived"], true) << "not added by the live event";
  EXPECT_EQ(report["sent"]["firstConversation"]["chatId"], chat);
  EXPECT_EQ(report["sent"]["firstConversation"]["preview"], sent);
  EXPECT_EQ(messages->front().content, sent);
  EXPECT_TRUE(messages->front().is_from_me);
  EXPECT_EQ(report["sent"]["event"]["message"]["id"], messages->front().id);

  // The console's example reads the opened conversation by its identifier.
  EXPECT_EQ(report["consoleExample"]["chatId"], chat);
  EXPECT_EQ(report["consoleAnswer"]["ok"], true);
  EXPECT_GT(report["consoleAnswer"]["count"].get<int>(), 0);

  // Configure came prefilled; the sync ran with progress, and the page read
  // back what the backend now holds.
  EXPECT_TRUE(std::regex_match(report["syncFields"]["url"].get<std::string>(),
                               std::regex("http://127\\.0\\.0\\.1:[0-9]+")));
  EXPECT_TRUE(report["syncFields"]["key"].get<bool>());
  EXPECT_TRUE(report["syncFields"]["token"].get<bool>());
  std::smatch counts;
  const std::string answer = report["syncAnswer"];
  ASSERT_TRUE(std::regex_search(answer, counts,
                                std::regex("^Synced ([0-9]+) conversations, ([0-9]+) messages")))
      << answer;
  const int synced_conversations = std::stoi(counts[1]);
  const int synced_messages = std::stoi(counts[2]);
  const auto every_conversation = imessage::read_conversations(1000);
  ASSERT_TRUE(every_conversation) << every_conversation.error();
  EXPECT_EQ(synced_conversations, static_cast<int>(every_conversation->size()));
  const Json& progress = report["progress"];
  ASSERT_FALSE(progress["events"].empty()) << "no imessage-sync-progress event reached the page";
  // The run starts the upload of the whole history, which goes on in the
  // background: the page hears of it, and the backend holds part of it or
  // all by the time the page reads it back.
  const Json& last = progress["events"].back();
  EXPECT_EQ(last["phase"], "history");
  EXPECT_LE(last["done"].get<int>(), last["total"].get<int>());
  EXPECT_GT(last["total"].get<int>(), 0);
  EXPECT_EQ(progress["phase"], "history");
  EXPECT_EQ(synced_messages, 0);  // nothing stored before this first run
  const Json& backend = report["backend"];
  EXPECT_EQ(backend["conversations"], synced_conversations);
  EXPECT_LE(backend["messages"].get<int>(), last["total"].get<int>());
  EXPECT_EQ(backend["rows"].size(), static_cast<std::size_t>(synced_conversations));
  EXPECT_EQ(backend["online"], "true");
  EXPECT_EQ(backend["totalConversations"], std::to_string(synced_conversations));

  // The QR code drawn on the page decodes, with an independent reader, to
  // the text the bridge sent.
  const auto decoded = base::run_captured(
      "node", {(kSource / "tests/demo/decode_qr.mjs").string(), report_path.string()});
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->exit_code, 0) << decoded->standard_error;
  EXPECT_EQ(decoded->standard_output, "stand-in-qr-code");
  ASSERT_FALSE(report["qr"]["events"].empty());
  EXPECT_EQ(report["qr"]["events"][0]["qr"], decoded->standard_output);
  EXPECT_TRUE(report["qrHiddenAfterStop"].get<bool>());
}

TEST_F(DemoRun, CtrlCStopsEverythingAndTheNextRunKeepsTheDemo) {
  std::vector<std::string> users;
  std::vector<std::pair<ino_t, long>> stores;  // the demo store file: inode, modification time
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(start_run({})) << read_file(state_ / "err.txt");
    base::HttpRequest request;
    request.url = "http://127.0.0.1:3000/demo-config.json";
    request.total_timeout = 10s;
    const auto config = base::http_send(request);
    ASSERT_TRUE(config) << config.error();
    ASSERT_EQ(config->status, 200);
    const Json settings = Json::parse(config->body, nullptr, false);
    ASSERT_TRUE(settings.is_object()) << config->body;
    EXPECT_EQ(settings["demo"], true);
    EXPECT_FALSE(settings["accessToken"].get<std::string>().empty());
    users.push_back(settings["userId"]);

    struct stat store {};
    ASSERT_EQ(::stat((state_ / "demo-home/Library/Messages/chat.db").c_str(), &store), 0);
    stores.emplace_back(store.st_ino, static_cast<long>(store.st_mtime));

    // Ctrl-C in a terminal reaches the whole foreground job.
    ::kill(-run_, SIGINT);
    EXPECT_EQ(finish_run(90s), 130) << read_file(state_ / "err.txt");
  }
  // The second run used the same backend user and the same demo store.
  EXPECT_EQ(users[0], users[1]);
  EXPECT_EQ(stores[0], stores[1]);
}

// Runs where the page gets no session token: the page asks for it to be
// pasted, keeps it in memory, and nothing the page server answers carries the
// secret token.
class PastedTokenRun : public DemoRun {
 protected:
  // Starts run.sh with `options` and the paste driver on the page.
  bool start(const std::vector<std::string>& options,
             std::map<std::string, std::string> extra = {}) {
    extra["KEELHAVEN_PAGE_DRIVER"] = (kSource / "tests/demo/paste_driver.js").string();
    extra["KEELHAVEN_PAGE_REPORT"] = report_path().string();
    return start_run(extra, options);
  }

  fs::path report_path() const { return state_ / "page-report.json"; }

  // Every route the page server has, with the file of every page it serves,
  // by every method: none may carry `secret`. Answers the served settings.
  Json expect_served_nowhere(const std::string& secret) {
    std::vector<std::string> targets = {"/",
                                        "/index.html",
                                        "/demo-config.json",
                                        "/__driver.js",
                                        "/backend/rest/v1/local_sync_status?select=*",
                                        "/backend",
                                        "/missing",
                                        "/..%2f..%2fscripts/run.sh",
                                        "/node_modules/"};
    for (const auto& entry : fs::recursive_directory_iterator(kSource / "frontend")) {
      const std::string relative = fs::relative(entry.path(), kSource / "frontend").string();
      if (relative.rfind("node_modules", 0) == 0 || !entry.is_regular_file()) continue;
      targets.push_back("/" + relative);
    }
    for (const auto& target : targets) {
      for (const char* method : {"GET", "HEAD", "POST"}) {
        auto answer = testing::raw_request(kPagePort, method, target, "127.0.0.1:3000");
        if (!answer) {
          ADD_FAILURE() << method << " " << target << ": " << answer.error();
          continue;
        }
        EXPECT_EQ(answer->whole.find(secret), std::string::npos) << method << " " << target;
      }
    }
    auto config = testing::raw_request(kPagePort, "GET", "/demo-config.json", "127.0.0.1:3000");
    if (!config) return Json();
    Json settings = Json::parse(config->body, nullptr, false);
    EXPECT_TRUE(settings["accessToken"].is_null()) << config->body;
    return settings;
  }

  // Waits for the page's report, ends the run with Ctrl-C, and checks what
  // the page showed and kept.
  Json finish_and_check_page(const std::string& user) {
    const auto deadline = Clock::now() + 120s;
    while (!fs::exists(report_path()) && Clock::now() < deadline && ::kill(run_, 0) == 0) {
      std::this_thread::sleep_for(200ms);
    }
    const Json report = Json::parse(read_file(report_path()), nullptr, false);
    ::kill(-run_, SIGINT);
    EXPECT_EQ(finish_run(90s), 130) << read_file(state_ / "err.txt");
    if (!report.is_object()) {
      ADD_FAILURE() << "the page never reported; run.sh said:\n" << read_file(state_ / "err.txt");
      return Json();
    }
    EXPECT_FALSE(report.contains("error")) << report.dump(1);
    EXPECT_EQ(report["before"]["token"], "");
    EXPECT_EQ(report["before"]["noteShown"], true);
    EXPECT_EQ(report["before"]["placeholder"], "paste the session token");
    EXPECT_EQ(report["before"]["user"], user);
    EXPECT_EQ(report["configured"].get<std::string>().rfind("Sync configured", 0), 0u)
        << report["configured"];
    EXPECT_EQ(report["storage"], Json::array()) << "the page stored something";
    EXPECT_EQ(report["cookies"], "");
    return report;
  }

  void expect_not_in_logs(const std::string& secret) {
    for (const auto& entry : fs::recursive_directory_iterator(state_ / "run-logs")) {
      if (entry.is_regular_file()) {
        EXPECT_EQ(read_file(entry.path()).find(secret), std::string::npos) << entry.path();
      }
    }
    EXPECT_EQ(read_file(state_ / "out.txt").find(secret), std::string::npos);
    EXPECT_EQ(read_file(state_ / "err.txt").find(secret), std::string::npos);
  }
};

// With a backend of the user's, even a token in the environment, the way
// earlier versions took it, is served nowhere; the page reads with the one
// pasted into it.
TEST_F(PastedTokenRun, BackendModeAsksForTheTokenAndServesItNowhere) {
  testing::HttpServer backend([](const testing::RecordedRequest&) {
    testing::CannedResponse answer;
    answer.headers = {{"Content-Type", "application/json"}, {"Content-Range", "*/0"}};
    answer.body = "[]";
    return answer;
  });
  const std::string token = "env-session-token-" + std::to_string(::getpid());
  const std::string user = "6a1c1f2e-0a53-4c1e-9d55-3c9a4d0f7b21";
  ASSERT_TRUE(start({"--backend", backend.url(), "publishable-key", user},
                    {{"KEELHAVEN_ACCESS_TOKEN", token}}))
      << read_file(state_ / "err.txt");
  EXPECT_NE(read_file(state_ / "err.txt").find("KEELHAVEN_ACCESS_TOKEN is not used"),
            std::string::npos);
  EXPECT_EQ(expect_served_nowhere(token)["supabaseUrl"], backend.url());
  finish_and_check_page(user);

  bool read_with_pasted = false;
  for (const auto& request : backend.requests()) {
    if (request.header("Authorization") == "Bearer pasted-session-token") read_with_pasted = true;
  }
  EXPECT_TRUE(read_with_pasted) << "the backend was never read with the pasted token";
  expect_not_in_logs(token);
}

// With a store of real messages (--home) the local backend's token is kept
// in a file of the user's only, and the page asks for it.
TEST_F(PastedTokenRun, HomeModeKeepsTheLocalTokenInAPrivateFile) {
  const fs::path home = state_ / "mac-home-copy";
  fs::create_directories(home / "Library/Messages");
  ASSERT_TRUE(start({"--home", home.string()})) << read_file(state_ / "err.txt");
  const fs::path token_file = state_ / "local-backend/session-token";
  struct stat info {};
  ASSERT_EQ(::stat(token_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string token = read_file(token_file);
  while (!token.empty() && token.back() == '\n') token.pop_back();
  ASSERT_GT(token.size(), 40u);
  EXPECT_NE(read_file(state_ / "out.txt").find("Session token   paste the session token of "),
            std::string::npos)
      << read_file(state_ / "out.txt");
  const Json settings = expect_served_nowhere(token);
  EXPECT_EQ(settings["backend"], "local");
  finish_and_check_page(read_file(state_ / "local-backend/demo-user-id"));
  expect_not_in_logs(token);
}

}  // namespace
}  // namespace keelhaven
