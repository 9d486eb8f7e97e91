// End to end against the local backend: real PostgreSQL with the backend
// schema behind the loopback gateway (scripts/local_backend), fed from a
// Messages database built on disk.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/process.h"
#include "supabase_sync/supabase_sync.h"
#include "support/messages_db.h"

namespace keelhaven::supabase_sync {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Reads one line from `fd`, waiting at most `limit` in all.
Result<std::string> read_line(int fd, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("no line within the time limit");
    pollfd wanted{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = poll(&wanted, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    char c;
    ssize_t got = read(fd, &c, 1);
    if (got <= 0) return fail("output closed before a line");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  while (true) {
    pollfd wanted{.fd = fd, .events = POLLIN, .revents = 0};
    if (poll(&wanted, 1, 100) <= 0) break;
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// The local backend, started once for the suite.
struct LocalBackend {
  std::string dir;
  base::PipedChild child;
  std::string failure;  // why it could not be started; empty when running
  std::string url, user_id, user_token, anon_key;

  void start() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "keelhaven-backend-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      failure = "mkdtemp failed";
      return;
    }
    dir = pattern;
    std::string script = std::string(KEELHAVEN_SOURCE_DIR) + "/scripts/local_backend/start.sh";
    auto started = base::spawn_piped("bash", {script, "--data", dir, "--exit-on-stdin-close"});
    if (!started) {
      failure = "cannot start " + script + ": " + started.error();
      return;
    }
    child = std::move(*started);
    auto line = read_line(child.stdout_read.get(), std::chrono::seconds(120));
    if (!line) {
      failure = "the local backend did not start (" + line.error() + "):\n" +
                drain(child.stderr_read.get());
      return;
    }
    try {
      auto info = nlohmann::json::parse(*line);
      url = info.at("url");
      user_id = info.at("user_id");
      user_token = info.at("user_token");
      anon_key = info.at("anon_key");
    } catch (const std::exception& error) {
      failure = std::string("unreadable gateway line: ") + error.what();
    }
  }

  void stop() {
    if (child.pid > 0) {
      child.stdin_write.reset();  // the gateway ends, then the script stops the database
      int status = 0;
      bool ended = false;
      for (int i = 0; i < 300 && !ended; ++i) {
        ended = waitpid(child.pid, &status, WNOHANG) == child.pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!ended) {
        kill(child.pid, SIGTERM);
        waitpid(child.pid, &status, 0);
      }
      child.pid = -1;
    }
    if (!dir.empty()) {
      std::error_code error;
      std::filesystem::remove_all(dir, error);
    }
  }

  // Runs one query as the database owner; rows on lines, columns split by "|".
  std::string query(const std::string& sql) const {
    auto run = base::run_captured(
        "psql", {"-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-h", dir + "/socket", "-p",
                 "5432", "-U", "postgres", "-d", "keelhaven", "-c", sql});
    if (!run || !run->exited_normally || run->exit_code != 0) {
      ADD_FAILURE() << "psql failed: " << (run ? run->standard_error : run.error());
      return "";
    }
    return run->standard_output;
  }
};

class LocalBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = new LocalBackend();
    backend_->start();
  }
  static void TearDownTestSuite() {
    backend_->stop();
    delete backend_;
    backend_ = nullptr;
  }

  void SetUp() override {
    if (!backend_->failure.empty()) {
      if (in_ci()) FAIL() << backend_->failure;
      GTEST_SKIP() << "local backend unavailable: " << backend_->failure;
    }
  }

  SupabaseConfig settings() const {
    return {.url = backend_->url, .key = backend_->user_token, .user_id = backend_->user_id};
  }

  // Three chats: a one-to-one chat with three messages, a group with two, an
  // address without messages. Two received messages are unread.
  static void write_fixture(const testing::TempHome& home) {
    auto db = testing::MessagesDb::create(home.chat_db_path());
    ASSERT_TRUE(db) << db.error();
    auto alice = db->add_handle({.id = "+15550000001"});
    auto bob = db->add_handle({.id = "bob@example.com"});
    auto one = db->add_chat({.chat_identifier = "+15550000001"});
    auto group =
        db->add_chat({.chat_identifier = "chat42", .display_name = "Famille", .style = 43});
    db->add_chat({.chat_identifier = "a@b.example", .display_name = ""});
    db->add_message({.chat = one, .handle_id = alice, .text = "salut", .date = 10 * kSecond});
    db->add_message(
        {.chat = one, .handle_id = 0, .text = nullptr, .is_from_me = 1, .date = 11 * kSecond});
    auto photo = db->add_message({.chat = one,
                                  .handle_id = alice,
                                  .text = "",
                                  .date = 12 * kSecond,
                                  .is_read = 0,
                                  .cache_has_attachments = 1});
    db->add_attachment({.message = photo});
    db->add_message(
        {.chat = group, .handle_id = bob, .text = "on dîne ?", .date = 20 * kSecond, .is_read = 0});
    db->add_message({.chat = group, .handle_id = bob, .text = "on dîne ?", .date = 21 * kSecond});
    ASSERT_TRUE(db->analyze());
  }

  static std::string snapshot() {
    return backend_->query(
               "select user_id, platform, contact_id, id, contact_name, contact_phone, group_name, "
               "group_participants, is_group, last_message, last_message_at, unread_count "
               "from local_conversations order by contact_id") +
           backend_->query(
               "select user_id, platform, conversation_id, timestamp, is_from_me, sender_id, "
               "content, content_type, media_url, sender_name, status "
               "from local_messages order by conversation_id, timestamp");
  }

  static LocalBackend* backend_;
};

LocalBackend* LocalBackendTest::backend_ = nullptr;

// One scenario, so that the database is set up once per test process.
TEST_F(LocalBackendTest, RunsMergeStatusFollowsAndForeignWritesAreRefused) {
  testing::TempHome home;
  write_fixture(home);

  // First run: rows stored, every message tied to the conversation of its chat.
  auto first = run_imessage_sync(settings());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "Synced 3 conversations, 5 messages");
  EXPECT_EQ(backend_->query("select c.contact_id, count(m.conversation_id) "
                            "from local_conversations c left join local_messages m "
                            "on m.conversation_id = c.id and m.user_id = c.user_id "
                            "group by c.contact_id order by c.contact_id"),
            "+15550000001|3\na@b.example|0\nchat42|2\n");
  EXPECT_EQ(backend_->query("select contact_name, group_name, is_group, unread_count "
                            "from local_conversations order by contact_id"),
            "+15550000001||f|1\n||f|0\nFamille|Famille|t|1\n");
  EXPECT_EQ(backend_->query("select coalesce(content, '<null>'), sender_name, status, "
                            "media_url is not null from local_messages m "
                            "join local_conversations c on c.id = m.conversation_id "
                            "where c.contact_id = '+15550000001' order by timestamp"),
            "salut|+15550000001|read|f\n<null>|Moi|read|f\n|+15550000001|delivered|t\n");
  EXPECT_EQ(backend_->query("select platform, is_online, total_conversations, total_unread "
                            "from local_sync_status"),
            "imessage|t|3|2\n");

  // Second identical run: the same rows, none added.
  auto before = snapshot();
  auto second = run_imessage_sync(settings());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(backend_->query("select (select count(*) from local_conversations), "
                            "(select count(*) from local_messages), "
                            "(select count(*) from local_sync_status)"),
            "3|5|1\n");

  // Offline mark: both platforms offline, the time moved on.
  auto synced_at = backend_->query("select last_sync_at from local_sync_status");
  auto offline = mark_offline(settings());
  ASSERT_TRUE(offline) << offline.error();
  EXPECT_EQ(backend_->query("select platform, is_online, total_conversations, total_unread "
                            "from local_sync_status order by platform"),
            "imessage|f|0|0\nwhatsapp|f|0|0\n");
  EXPECT_EQ(backend_->query("select count(*) from local_sync_status where platform = 'imessage' "
                            "and last_sync_at > '" +
                            synced_at.substr(0, synced_at.size() - 1) + "'"),
            "1\n");

  // Row-level security: no signed-in user, or someone else's user id.
  struct Case {
    std::string key;
    std::string user_id;
  };
  const Case cases[] = {
      {backend_->anon_key, backend_->user_id},
      {backend_->user_token, "00000000-0000-4000-8000-000000000001"},
  };
  auto stored = snapshot();
  for (const auto& c : cases) {
    SupabaseConfig foreign{.url = backend_->url, .key = c.key, .user_id = c.user_id};
    auto run = run_imessage_sync(foreign);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().rfind("Sync conversations failed: Supabase error: {", 0), 0u)
        << run.error();
    EXPECT_NE(run.error().find("42501"), std::string::npos) << run.error();
    auto status = update_sync_status(foreign, "imessage", true, 0, 0);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().rfind("Supabase sync status error: {", 0), 0u) << status.error();
  }
  EXPECT_EQ(snapshot(), stored);
  EXPECT_EQ(backend_->query("select count(*) from local_sync_status where is_online"), "0\n");
}

}  // namespace
}  // namespace keelhaven::supabase_sync
