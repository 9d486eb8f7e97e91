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

class OutboxTest : public ::testing::Test {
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
    backend_->query("truncate local_messages, local_conversations, local_sync_status");
  }

  static const std::string& user() { return backend_->gateway.user_id; }
  static SupabaseConfig settings(const GatewayInfo& gateway) {
    return {.url = gateway.url,
            .key = gateway.anon_key,
            .user_id = gateway.user_id,
            .access_token = gateway.user_token};
  }
  static SupabaseConfig settings() { return settings(backend_->gateway); }

  static OutboxOptions quick() {
    OutboxOptions options;
    options.first_retry = 20ms;
    options.last_retry = 200ms;
    options.request_timeout = 10s;
    options.connect_timeout = 2s;
    options.background_poll = 50ms;
    return options;
  }

  static std::unique_ptr<Outbox> open(const fs::path& folder, OutboxOptions options = quick()) {
    auto outbox = Outbox::open(folder, kPlatform, options);
    EXPECT_TRUE(outbox) << outbox.error();
    return outbox ? std::move(*outbox) : nullptr;
  }

  // "external_id|content" of every message, in the order rows were added.
  static std::string messages() {
    return backend_->query("select external_id, content from local_messages order by row_id");
  }

  static LocalBackend* backend_;
};

LocalBackend* OutboxTest::backend_ = nullptr;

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
  auto outbox = open(folder.path);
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
  outbox = open(folder.path);
  ASSERT_TRUE(outbox);
  outbox->set_settings(settings());
  ASSERT_TRUE(outbox->wait_idle(30s));
  EXPECT_EQ(outbox->stats().requests, 0u);
  ASSERT_TRUE(outbox->push({entry(user(), "+1555b", false, {message(user(), "b2", "later", 6)})}));
  ASSERT_TRUE(outbox->wait_idle(30s)) << outbox->stats().last_error.value_or("");
  EXPECT_EQ(outbox->stats().requests, 2u);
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
  auto outbox = open(folder.path);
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

}  // namespace
}  // namespace keelhaven::supabase_sync
