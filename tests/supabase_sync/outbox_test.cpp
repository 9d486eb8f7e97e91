// The outbox against the local backend: real PostgreSQL with the backend
// schema and row-level security behind the loopback gateway, the outbox's
// folder on disk, and faults made by stopping the gateway, handing over
// tokens it refuses, and killing a process that pushes entries.
#include "supabase_sync/outbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/process.h"
#include "local_backend.h"
#include "support/http_server.h"

namespace keelhaven::supabase_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPlatform = "imessage";

// Waits for `done` to hold, looking again every few milliseconds.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "keelhaven-outbox-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempFolder() {
    std::error_code error;
    fs::remove_all(path, error);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(path)) names.push_back(item.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Rows as the application builds them: every column present.
nlohmann::json conversation(const std::string& user, const std::string& contact) {
  return {{"user_id", user},
          {"platform", kPlatform},
          {"contact_id", contact},
          {"contact_name", contact},
          {"contact_phone", contact},
          {"group_name", nullptr},
          {"group_participants", nlohmann::json::array()},
          {"is_group", false},
          {"last_message", nullptr},
          {"last_message_at", nullptr},
          {"unread_count", 0},
          {"updated_at", "2024-01-01T00:00:00Z"}};
}

nlohmann::json message(const std::string& user, const std::string& external_id,
                       const std::string& content, int second = 0) {
  char time[40];
  std::snprintf(time, sizeof time, "2024-01-01T00:%02d:%02dZ", (second / 60) % 60, second % 60);
  return {
      {"user_id", user},        {"platform", kPlatform}, {"external_id", external_id},
      {"timestamp", time},      {"is_from_me", false},   {"sender_id", "+15550000001"},
      {"content", content},     {"media_url", nullptr},  {"content_type", "text"},
      {"sender_name", "Alice"}, {"status", "read"},      {"reactions", nlohmann::json::array()},
      {"edited_at", nullptr},   {"reply_to", nullptr},   {"attachments", nlohmann::json::array()}};
}

nlohmann::json status(const std::string& user, int conversations) {
  return {{"user_id", user},
          {"platform", kPlatform},
          {"is_online", true},
          {"last_sync_at", "2024-01-01T00:00:00Z"},
          {"total_conversations", conversations},
          {"total_unread", 0},
          {"updated_at", "2024-01-01T00:00:00Z"}};
}

// Events as the listener saw them.
class Events {
 public:
  std::function<void(const OutboxEvent&)> listener() {
    return [this](const OutboxEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    };
  }
  std::vector<OutboxEvent> of(OutboxEvent::Kind kind) const {
    std::lock_guard lock(mutex_);
    std::vector<OutboxEvent> out;
    for (const auto& event : events_)
      if (event.kind == kind) out.push_back(event);
    return out;
  }

 private:
  mutable std::mutex mutex_;  // guards events_
  std::vector<OutboxEvent> events_;
};

// A gateway of the test's own on the suite's database, which can be stopped
// and started again on the same port with the same keys.
class OwnGateway {
 public:
  OwnGateway(const LocalBackend& backend, std::vector<std::string> extra = {})
      : backend_(backend), extra_(std::move(extra)) {}
  ~OwnGateway() { stop(); }

  Result<GatewayInfo> start() {
    std::vector<std::string> args = {
        "PGHOST=" + backend_.dir + "/socket",
        "PGPORT=5432",
        "PGDATABASE=keelhaven",
        "PGUSER=authenticator",
        "KEELHAVEN_JWT_SECRET=outbox-test-secret",
        "node",
        std::string(KEELHAVEN_SOURCE_DIR) + "/scripts/local_backend/gateway.mjs",
        "--user",
        backend_.gateway.user_id,
        "--port",
        std::to_string(port_),
        "--exit-on-stdin-close"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    auto started = base::spawn_piped("env", args);
    if (!started) return fail(started.error());
    child_ = std::move(*started);
    auto line = read_line(child_.stdout_read.get(), std::chrono::seconds(30));
    if (!line) return fail(line.error() + drain(child_.stderr_read.get()));
    auto info = TRY(GatewayInfo::parse(*line));
    port_ = std::stoi(info.url.substr(info.url.rfind(':') + 1));
    return info;
  }
  void stop() { LocalBackend::stop_child(child_); }

 private:
  const LocalBackend& backend_;
  std::vector<std::string> extra_;
  int port_ = 0;
  base::PipedChild child_;
};

// Stops or starts the suite's PostgreSQL server ("stop" or "start").
bool pg_ctl(const LocalBackend& backend, const std::string& action) {
  std::string bindir;
  for (const auto& version : fs::directory_iterator("/usr/lib/postgresql"))
    if (fs::exists(version.path() / "bin/pg_ctl") && version.path().string() > bindir)
      bindir = version.path().string();
  // The cluster itself: started by root, the server's account cannot enter
  // the data folder that links to it.
  std::error_code error;
  fs::path pgdata = fs::read_symlink(backend.dir + "/pgdata", error);
  if (error) pgdata = backend.dir + "/pgdata";
  std::vector<std::string> command = {
      bindir + "/bin/pg_ctl", "-D", pgdata.string(), "-w", "-t", "60"};
  if (action == "stop") {
    command.insert(command.end(), {"-m", "fast", "stop"});
  } else {
    command.insert(command.end(), {"-l", (pgdata / "server.log").string(), "start"});
  }
  std::string program = command.front();
  std::vector<std::string> args(command.begin() + 1, command.end());
  if (geteuid() == 0) {
    args.insert(args.begin(), {"-u", "postgres", "--", program});
    program = "runuser";
  }
  auto run = base::run_captured(program, args);
  EXPECT_TRUE(run && run->exited_normally && run->exit_code == 0)
      << action << ": " << (run ? run->standard_error : run.error());
  return run && run->exited_normally && run->exit_code == 0;
}

OutboxOptions quick() {
  OutboxOptions options;
  options.first_retry = 20ms;
  options.last_retry = 200ms;
  options.request_timeout = 10s;
  options.connect_timeout = 2s;
  options.background_poll = 50ms;
  return options;
}

std::unique_ptr<Outbox> open_outbox(const fs::path& folder, OutboxOptions options = quick()) {
  auto outbox = Outbox::open(folder, kPlatform, options);
  EXPECT_TRUE(outbox) << outbox.error();
  return outbox ? std::move(*outbox) : nullptr;
}

class OutboxTest : public LocalBackendSuite {
 protected:
  static const std::string& user() { return backend_->gateway.user_id; }
  static SupabaseConfig settings(const GatewayInfo& gateway) {
    return {.url = gateway.url,
            .key = gateway.anon_key,
            .user_id = gateway.user_id,
            .access_token = gateway.user_token};
  }
  static SupabaseConfig settings() { return settings(backend_->gateway); }

  // "external_id|content" of every message, in the order rows were added.
  static std::string messages() {
    return backend_->query("select external_id, content from local_messages order by row_id");
  }
};

OutboxEntry entry(const std::string& user, const std::string& contact, bool with_conversation,
                  std::vector<nlohmann::json> messages, nlohmann::json status_row = nullptr) {
  OutboxEntry out;
  out.contact_id = contact;
  if (with_conversation) out.conversation = conversation(user, contact);
  out.messages = nlohmann::json::array();
  for (auto& row : messages) out.messages.push_back(std::move(row));
  out.status = std::move(status_row);
  return out;
}

// Entries pushed while paused land once sending starts: in push order, a
// message changed twice in one batch stored once as its last version, the
// newest status, and all of it in three requests. Entries without a
// conversation row find its id by asking. The folder keeps no segment once
// everything is stored, and holds off a second opener.
TEST_F(OutboxTest, QueuedEntriesLandInOrderOnceInFewRequests) {
  TempFolder folder;
  auto outbox = open_outbox(folder.path);
  ASSERT_TRUE(outbox);
  Events events;
  outbox->set_listener(events.listener());

  auto second = Outbox::open(folder.path, kPlatform, quick());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Outbox " + folder.path.string() + " is in use");

  auto a = entry(user(), "+1555a", true,
                 {message(user(), "a1", "hello", 1), message(user(), "a2", "x", 2)});
  auto b = entry(user(), "+1555b", true, {message(user(), "b1", "from b", 3)});
  auto a_again = entry(user(), "+1555a", false,
                       {message(user(), "a1", "hello (edited)", 1), message(user(), "a3", "y", 4)},
                       status(user(), 2));
  ASSERT_TRUE(outbox->push({a, b, a_again}));
  auto c = entry(user(), "c", true, {message(user(), "c1", "in c", 5)}, status(user(), 3));
  ASSERT_TRUE(outbox->push({c}));

  EXPECT_FALSE(outbox->wait_idle(50ms)) << "paused without settings";
  EXPECT_EQ(outbox->stats().queued_entries, 4u);
  EXPECT_EQ(outbox->stats().requests, 0u);
  outbox->set_settings(settings());
  ASSERT_TRUE(outbox->wait_idle(30s)) << outbox->stats().last_error.value_or("");

  EXPECT_EQ(messages(), "a2|x\nb1|from b\na1|hello (edited)\na3|y\nc1|in c\n");
  EXPECT_EQ(backend_->query("select c.contact_id, string_agg(m.external_id, ',' order by "
                            "m.external_id) from local_messages m join local_conversations c on "
                            "c.id = m.conversation_id group by 1 order by 1"),
            "+1555a|a1,a2,a3\n+1555b|b1\nc|c1\n");
  EXPECT_EQ(backend_->query("select total_conversations from local_sync_status"), "3\n");
  EXPECT_EQ(outbox->stats().requests, 3u);
  EXPECT_EQ(events.of(OutboxEvent::Kind::kStored).size(), 4u);
  EXPECT_TRUE(events.of(OutboxEvent::Kind::kFailing).empty());
  EXPECT_EQ(outbox->stats().queued_entries, 0u);
  EXPECT_EQ(folder.files(), (std::vector<std::string>{"acked", "lock"}));

  // Opened again: nothing left to send; a message of a known conversation
  // without its row asks for the conversation's id.
  outbox.reset();
  outbox = open_outbox(folder.path);
  ASSERT_TRUE(outbox);
  outbox->set_settings(settings());
  ASSERT_TRUE(outbox->wait_idle(30s));
  EXPECT_EQ(outbox->stats().requests, 0u);
  // A row stored before messages had identifiers, the user's and another's:
  // removed for the user once asked.
  const std::string other = "00000000-0000-4000-8000-000000000001";
  backend_->query("insert into local_conversations (user_id, platform, contact_id) values ('" +
                  other + "', 'imessage', 'x')");
  backend_->query(
      "insert into local_messages (user_id, platform, conversation_id, \"timestamp\", "
      "is_from_me, content) select user_id, platform, id, now(), false, 'legacy' from "
      "local_conversations where contact_id in ('x', 'c')");
  auto later = entry(user(), "+1555b", false, {message(user(), "b2", "later", 6)});
  later.remove_unidentified = true;
  ASSERT_TRUE(outbox->push({later}));
  ASSERT_TRUE(outbox->wait_idle(30s)) << outbox->stats().last_error.value_or("");
  EXPECT_EQ(outbox->stats().requests, 3u);
  EXPECT_EQ(backend_->query("select user_id = '" + other +
                            "' from local_messages where external_id is null"),
            "t\n");
  EXPECT_EQ(backend_->query("select c.contact_id from local_messages m join local_conversations c "
                            "on c.id = m.conversation_id where m.external_id = 'b2'"),
            "+1555b\n");
}

// Background work is asked for only while nothing is queued, and told when
// each of its entries is stored.
TEST_F(OutboxTest, BackgroundWorkComesAfterQueuedEntries) {
  class Pages : public BackgroundSource {
   public:
    explicit Pages(std::string user) : user_(std::move(user)) {}
    Result<std::optional<OutboxEntry>> next() override {
      std::lock_guard lock(mutex_);
      if (position_ >= 3) return std::optional<OutboxEntry>();
      auto page = entry(user_, "h", true, {message(user_, "h" + std::to_string(position_), "old")});
      return std::optional(page);
    }
    void done(const std::optional<std::string>& refused) override {
      std::lock_guard lock(mutex_);
      EXPECT_FALSE(refused) << *refused;
      ++position_;
    }
    int position() {
      std::lock_guard lock(mutex_);
      return position_;
    }

   private:
    std::string user_;
    std::mutex mutex_;  // guards position_
    int position_ = 0;
  };

  TempFolder folder;
  auto outbox = open_outbox(folder.path);
  ASSERT_TRUE(outbox);
  auto pages = std::make_shared<Pages>(user());
  outbox->set_background(pages);
  auto live = entry(user(), "l", true, {message(user(), "live", "new")});
  ASSERT_TRUE(outbox->push({live}));
  outbox->set_settings(settings());
  ASSERT_TRUE(outbox->wait_idle(30s)) << outbox->stats().last_error.value_or("");
  EXPECT_EQ(pages->position(), 3);
  EXPECT_EQ(messages(), "live|new\nh0|old\nh1|old\nh2|old\n");
}

// The backend away while entries are pushed, first the gateway (no answer),
// then the database (503): every entry lands once it is back, in push order,
// each message as its last version, none twice.
TEST_F(OutboxTest, EntriesPushedWhileTheBackendIsAwayLandInOrder) {
  OwnGateway gateway(*backend_);
  auto info = gateway.start();
  ASSERT_TRUE(info) << info.error();
  TempFolder folder;
  auto outbox = open_outbox(folder.path);
  ASSERT_TRUE(outbox);
  Events events;
  outbox->set_listener(events.listener());
  outbox->set_settings(settings(*info));
  ASSERT_TRUE(outbox->push({entry(user(), "a", true, {message(user(), "m0", "first", 0)})}));
  ASSERT_TRUE(outbox->wait_idle(30s)) << outbox->stats().last_error.value_or("");

  std::string expected = "m0|first\n";
  int next = 1;
  // Pushes a new message and then a change of it, three times, each time
  // until the sender failed again.
  auto push_while_failing = [&](const std::string& why) {
    for (int round = 0; round < 3; ++round) {
      const auto failed = events.of(OutboxEvent::Kind::kFailing).size();
      const std::string id = "m" + std::to_string(next);
      ASSERT_TRUE(outbox->push({entry(user(), next % 2 ? "a" : "b", next % 2 == 0,
                                      {message(user(), id, "draft", next)})}));
      ASSERT_TRUE(outbox->push(
          {entry(user(), next % 2 ? "a" : "b", false, {message(user(), id, "sent " + id, next)})}));
      expected += id + "|sent " + id + "\n";
      ++next;
      ASSERT_TRUE(eventually([&] {
        return events.of(OutboxEvent::Kind::kFailing).size() > failed;
      })) << why;
    }
    EXPECT_GT(outbox->stats().queued_entries, 0u) << why;
    EXPECT_TRUE(outbox->stats().last_error) << why;
  };

  gateway.stop();
  push_while_failing("gateway stopped");
  EXPECT_NE(events.of(OutboxEvent::Kind::kFailing).back().error.find("HTTP error"),
            std::string::npos);
  info = gateway.start();
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(outbox->wait_idle(60s)) << outbox->stats().last_error.value_or("");
  EXPECT_EQ(messages(), expected);

  ASSERT_TRUE(pg_ctl(*backend_, "stop"));
  push_while_failing("database stopped");
  EXPECT_NE(events.of(OutboxEvent::Kind::kFailing).back().error.find("503"), std::string::npos)
      << events.of(OutboxEvent::Kind::kFailing).back().error;
  ASSERT_TRUE(pg_ctl(*backend_, "start"));
  ASSERT_TRUE(outbox->wait_idle(60s)) << outbox->stats().last_error.value_or("");
  EXPECT_EQ(messages(), expected);
  EXPECT_FALSE(outbox->stats().last_error);
  EXPECT_TRUE(events.of(OutboxEvent::Kind::kRefused).empty());
}

// A session token that expired is answered 401: the entries wait, and land
// as soon as new settings bring a valid token, without waiting for the
// next retry.
TEST_F(OutboxTest, ExpiredTokenWaitsForNewSettings) {
  OwnGateway short_lived(*backend_, {"--token-lifetime", "1"});
  auto expiring = short_lived.start();
  ASSERT_TRUE(expiring) << expiring.error();
  // Another gateway with the same secret hands out a token that lasts.
  OwnGateway other(*backend_);
  auto lasting = other.start();
  ASSERT_TRUE(lasting) << lasting.error();
  other.stop();
  const auto status_with = [&](const std::string& token) {
    base::HttpRequest request;
    request.url = expiring->url + "/rest/v1/local_sync_status";
    request.headers = {{"apikey", expiring->anon_key}, {"Authorization", "Bearer " + token}};
    auto response = base::http_send(request);
    return response ? response->status : 0;
  };
  ASSERT_TRUE(eventually([&] { return status_with(expiring->user_token) == 401; }));

  TempFolder folder;
  OutboxOptions options = quick();
  options.first_retry = options.last_retry = 10min;
  auto outbox = open_outbox(folder.path, options);
  ASSERT_TRUE(outbox);
  Events events;
  outbox->set_listener(events.listener());
  outbox->set_settings(settings(*expiring));
  ASSERT_TRUE(outbox->push({entry(user(), "a", true, {message(user(), "t1", "one")}),
                            entry(user(), "a", false, {message(user(), "t2", "two")})}));
  ASSERT_TRUE(eventually([&] { return !events.of(OutboxEvent::Kind::kFailing).empty(); }));
  EXPECT_NE(events.of(OutboxEvent::Kind::kFailing)[0].error.find("JWT expired"), std::string::npos)
      << events.of(OutboxEvent::Kind::kFailing)[0].error;
  EXPECT_EQ(outbox->stats().queued_entries, 2u);
  EXPECT_EQ(messages(), "");

  auto renewed = settings(*expiring);
  renewed.access_token = lasting->user_token;
  outbox->set_settings(renewed);
  ASSERT_TRUE(outbox->wait_idle(30s)) << outbox->stats().last_error.value_or("");
  EXPECT_EQ(messages(), "t1|one\nt2|two\n");
  EXPECT_EQ(events.of(OutboxEvent::Kind::kFailing).size(), 1u);
}

// Rows the backend refuses for good, in one batch with good ones: each is
// reported once and skipped; the others land, and later entries too.
TEST_F(OutboxTest, RefusedEntriesAreReportedOnceAndSkipped) {
  TempFolder folder;
  auto outbox = open_outbox(folder.path);
  ASSERT_TRUE(outbox);
  Events events;
  outbox->set_listener(events.listener());

  auto bad_time = entry(user(), "a", false, {message(user(), "bad1", "x")});
  bad_time.messages[0]["timestamp"] = "not a time";
  auto foreign = entry(user(), "f", true, {});
  foreign.conversation["user_id"] = "00000000-0000-4000-8000-000000000001";
  auto unknown_column = entry(user(), "a", false, {message(user(), "bad3", "x")});
  unknown_column.messages[0]["mood"] = "happy";
  struct Case {
    OutboxEntry entry;
    std::string expected;  // in the refusal
  };
  const std::vector<Case> refused = {
      {bad_time, "22007"}, {foreign, "42501"}, {unknown_column, "PGRST204"}};
  std::vector<OutboxEntry> batch = {entry(user(), "a", true, {message(user(), "ok0", "fine")})};
  for (std::size_t i = 0; i < refused.size(); ++i) {
    batch.push_back(refused[i].entry);
    const std::string id = "ok" + std::to_string(i + 1);
    batch.push_back(entry(user(), "a", false, {message(user(), id, "fine")}));
  }
  ASSERT_TRUE(outbox->push(batch));
  outbox->set_settings(settings());
  ASSERT_TRUE(outbox->wait_idle(30s));
  ASSERT_TRUE(outbox->push({entry(user(), "a", false, {message(user(), "ok4", "fine")})}));
  ASSERT_TRUE(outbox->wait_idle(30s));

  EXPECT_EQ(messages(), "ok0|fine\nok1|fine\nok2|fine\nok3|fine\nok4|fine\n");
  const auto reported = events.of(OutboxEvent::Kind::kRefused);
  ASSERT_EQ(reported.size(), refused.size());
  for (std::size_t i = 0; i < refused.size(); ++i)
    EXPECT_NE(reported[i].error.find(refused[i].expected), std::string::npos) << reported[i].error;
  EXPECT_EQ(events.of(OutboxEvent::Kind::kStored).size(), 5u);
  EXPECT_TRUE(events.of(OutboxEvent::Kind::kFailing).empty());
  EXPECT_EQ(outbox->stats().queued_entries, 0u);
}

// Two first uploads of one message at once meet the backend's unique
// identifier: the one that comes second is refused with 23505 and sent again
// at once, as the update it now is. Another writer's insert of the message
// is held open in a transaction until the outbox's insert waits on it.
TEST_F(OutboxTest, ConcurrentFirstUploadIsSentAgainAsAnUpdate) {
  TempFolder folder;
  auto outbox = open_outbox(folder.path);
  ASSERT_TRUE(outbox);
  Events events;
  outbox->set_listener(events.listener());
  outbox->set_settings(settings());
  ASSERT_TRUE(outbox->push({entry(user(), "a", true, {message(user(), "first", "x")})}));
  ASSERT_TRUE(outbox->wait_idle(30s));

  auto started = base::spawn_piped(
      "psql", {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", backend_->dir + "/socket", "-p", "5432",
               "-U", "postgres", "-d", "keelhaven"});
  ASSERT_TRUE(started) << started.error();
  base::PipedChild other = std::move(*started);
  ASSERT_TRUE(base::write_all(
      other.stdin_write.get(),
      "begin; insert into local_messages (user_id, platform, external_id, conversation_id, "
      "\"timestamp\", is_from_me, content) select user_id, platform, 'both', id, now(), false, "
      "'the other writer' from local_conversations where contact_id = 'a';\n"));
  ASSERT_TRUE(eventually([&] {
    return backend_->query(
               "select count(*) from pg_stat_activity where state = 'idle in "
               "transaction' and query like '%the other writer%'") == "1\n";
  }));
  ASSERT_TRUE(outbox->push({entry(user(), "a", false, {message(user(), "both", "the outbox")})}));
  ASSERT_TRUE(eventually([&] {
    return backend_->query(
               "select count(*) from pg_stat_activity where wait_event_type = 'Lock' "
               "and query like '%local_messages%'") == "1\n";
  }));
  ASSERT_TRUE(base::write_all(other.stdin_write.get(), "commit;\n"));
  other.stdin_write.reset();
  ASSERT_TRUE(outbox->wait_idle(30s)) << outbox->stats().last_error.value_or("");
  int status = 0;
  waitpid(other.pid, &status, 0);
  other.pid = -1;

  EXPECT_EQ(messages(), "first|x\nboth|the outbox\n");
  EXPECT_EQ(outbox->stats().requests, 4u) << "the insert of \"both\" sent twice";
  EXPECT_TRUE(events.of(OutboxEvent::Kind::kFailing).empty());
  EXPECT_TRUE(events.of(OutboxEvent::Kind::kRefused).empty());
}

// Closing the outbox abandons a request the backend leaves unanswered, long
// before the request's own time limit.
TEST(Outbox, ClosingAbandonsAnUnansweredRequest) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;  // guarded by mutex
  std::atomic<int> asked{0};
  {
    testing::HttpServer silent([&](const testing::RecordedRequest&) {
      ++asked;
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return release; });
      return testing::CannedResponse{};
    });
    TempFolder folder;
    OutboxOptions options = quick();
    options.request_timeout = 10min;
    auto outbox = open_outbox(folder.path, options);
    ASSERT_TRUE(outbox);
    outbox->set_settings(SupabaseConfig{.url = silent.url(), .key = "k", .user_id = "u"});
    ASSERT_TRUE(outbox->push({entry("u", "a", true, {})}));
    ASSERT_TRUE(eventually([&] { return asked.load() == 1; }));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      outbox.reset();
      closed = true;
    });
    EXPECT_TRUE(eventually([&] { return closed.load(); }, 60s));
    closer.join();
    std::lock_guard lock(mutex);
    release = true;
    released.notify_all();
  }
}

// A process pushing entries while it sends them is killed at random points;
// each run goes on from the last entry it reported pushed. Opened again,
// the folder sends everything: every message once, as its last version.
TEST_F(OutboxTest, KilledPusherLosesNothingAndSendsNothingStale) {
  TempFolder folder;
  const auto config = settings();
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr int kEntries = 160;
  int next = 0;
  for (int run = 0; run < 6 && next < kEntries; ++run) {
    auto started =
        base::spawn_piped(KEELHAVEN_OUTBOX_PUSHER,
                          {folder.path.string(), config.url, config.key, config.user_id,
                           *config.access_token, std::to_string(next), std::to_string(kEntries)});
    ASSERT_TRUE(started) << started.error();
    base::PipedChild child = std::move(*started);
    const int lines = std::uniform_int_distribution<int>(1, 25)(random);
    for (int i = 0; i < lines; ++i) {
      auto line = read_line(child.stdout_read.get(), std::chrono::seconds(60));
      if (!line) break;
      next = std::stoi(*line) + 1;
    }
    // The kill point: a random moment after those lines (not a wait for
    // anything), while the child pushes, sends or records what was stored.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20'000)(random)));
    kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    child.pid = -1;
  }

  auto outbox = open_outbox(folder.path);
  ASSERT_TRUE(outbox);
  outbox->set_settings(config);
  for (; next < kEntries; ++next) {
    auto rest = entry(
        user(), "k" + std::to_string(next % 3), false,
        {message(user(), "m" + std::to_string(next / 2), "v" + std::to_string(next), next / 2)});
    ASSERT_TRUE(outbox->push({rest}));
  }
  ASSERT_TRUE(outbox->wait_idle(60s)) << outbox->stats().last_error.value_or("");
  std::string expected;
  for (int m = 0; m < kEntries / 2; ++m)
    expected += "m" + std::to_string(m) + "|v" + std::to_string(2 * m + 1) + "|1\n";
  EXPECT_EQ(
      backend_->query("select external_id, content, count(*) over (partition by "
                      "external_id) from local_messages order by substr(external_id, 2)::int"),
      expected);
  EXPECT_EQ(folder.files(), (std::vector<std::string>{"acked", "lock"}));
}

// Past its bound the outbox refuses new entries and keeps every queued one;
// a record cut short at the end of the folder (a crash while it was written)
// is left out when the folder is opened again.
TEST_F(OutboxTest, BoundRefusesNewEntriesAndKeepsTheQueued) {
  TempFolder folder;
  OutboxOptions options = quick();
  options.max_bytes = 4096;
  auto outbox = open_outbox(folder.path, options);
  ASSERT_TRUE(outbox);
  int pushed = 0;
  Result<void> last;
  while ((last = outbox->push({entry(user(), "a", pushed == 0,
                                     {message(user(), "b" + std::to_string(pushed), "text")})})))
    ++pushed;
  EXPECT_EQ(last.error().rfind("Outbox " + folder.path.string() + " is full", 0), 0u)
      << last.error();
  EXPECT_GT(pushed, 3);
  EXPECT_EQ(outbox->stats().queued_entries, static_cast<std::size_t>(pushed));
  EXPECT_LE(outbox->stats().queued_bytes, options.max_bytes);
  outbox.reset();

  // Half a record at the end of the last segment.
  std::vector<std::string> segments;
  for (const auto& name : folder.files())
    if (name.rfind("segment-", 0) == 0) segments.push_back(name);
  ASSERT_FALSE(segments.empty());
  {
    std::ofstream torn(folder.path / segments.back(), std::ios::binary | std::ios::app);
    torn.write("\x40\x00\x00\x00\x01\x02\x03\x04{\"seq\":", 15);
  }
  outbox = open_outbox(folder.path, options);
  ASSERT_TRUE(outbox);
  EXPECT_EQ(outbox->stats().queued_entries, static_cast<std::size_t>(pushed));
  EXPECT_FALSE(outbox->push({entry(user(), "a", false, {message(user(), "over", "text")})}));
  outbox->set_settings(settings());
  ASSERT_TRUE(outbox->wait_idle(30s)) << outbox->stats().last_error.value_or("");
  EXPECT_EQ(backend_->query("select count(*) from local_messages"), std::to_string(pushed) + "\n");
  ASSERT_TRUE(outbox->push({entry(user(), "a", false, {message(user(), "after", "text")})}));
  ASSERT_TRUE(outbox->wait_idle(30s));
  EXPECT_EQ(backend_->query("select count(*) from local_messages"),
            std::to_string(pushed + 1) + "\n");
}

}  // namespace
}  // namespace keelhaven::supabase_sync
