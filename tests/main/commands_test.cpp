// The command bridge: selection by name, argument decoding and the encoding
// of answers, driven through the headless application.
#include "main/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "main/app_state.h"
#include "shell/testing.h"
#include "support/http_server.h"
#include "support/messages_db.h"

namespace keelhaven {
namespace {

using Answer = shell::testing::HeadlessApp::Answer;

// Fixture that calls commands as the page would, by name and with JSON arguments, but without a
// window. Each test gets its own application, state and home, so settings made in one don't reach
// another.
class CommandBridge : public ::testing::Test {
 protected:
  CommandBridge() { app_.manage(std::make_unique<AppState>()); }

  Answer invoke(const std::string& command, Json args = Json::object()) {
    return app_.invoke(handle_command, command, std::move(args));
  }
  // The same AppState the commands work on, so a test can look at what a command stored.
  AppState& state() { return app_.handle().state<AppState>(); }

  // Declared before app_, so the temporary home exists when the application is built and is
  // removed only after it.
  testing::TempHome home_;  // no Messages database unless a test makes one
  shell::testing::HeadlessApp app_;
};

TEST_F(CommandBridge, DecodingFailuresAreAnsweredBeforeAnythingRuns) {
  // Each case gives the exact text of the error, since that text is the whole answer. Among the
  // limits, 18446744073709551616.0 is 2^64, one more than a u64 can hold. The last two cases show
  // that a command's name has to match exactly, in case and without a trailing space.
  struct Case {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"get_imessage_messages", Json::object(),
       "invalid args `chatId` for command `get_imessage_messages`: command get_imessage_messages "
       "missing required key chatId"},
      {"get_imessage_messages",
       {{"chatId", "+1"}, {"limit", -1}},
       "invalid args `limit` for command `get_imessage_messages`: invalid value: integer `-1`, "
       "expected u64"},
      {"get_imessage_messages",
       {{"chatId", "+1"}, {"limit", 2.5}},
       "invalid args `limit` for command `get_imessage_messages`: invalid type: floating point "
       "`2.5`, expected u64"},
      {"get_imessage_conversations",
       {{"limit", "10"}},
       "invalid args `limit` for command `get_imessage_conversations`: invalid type: string "
       "\"10\", expected u64"},
      {"get_imessage_conversations",
       {{"limit", 18446744073709551616.0}},
       "invalid args `limit` for command `get_imessage_conversations`: invalid type: floating "
       "point `1.8446744073709552e+19`, expected u64"},
      {"send_message_imessage",
       {{"to", "+1"}, {"message", 5}},
       "invalid args `message` for command `send_message_imessage`: invalid type: integer `5`, "
       "expected a string"},
      // The first failing argument ends the decoding: `to` is reported, not `message`.
      {"send_whatsapp_message",
       {{"to", nullptr}},
       "invalid args `to` for command `send_whatsapp_message`: invalid type: null, expected a "
       "string"},
      {"configure_sync",
       {{"supabaseUrl", "u"}, {"supabaseKey", "k"}},
       "invalid args `userId` for command `configure_sync`: command configure_sync missing "
       "required key userId"},
      {"Get_WhatsApp_Status", Json::object(), "Command Get_WhatsApp_Status not found"},
      {"get_whatsapp_status ", Json::object(), "Command get_whatsapp_status  not found"},
  };
  for (const Case& c : cases) {
    const Answer answer = invoke(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(answer.value, Json(c.error)) << c.command << " " << c.args.dump();
  }
  // No failed decode touched the settings.
  EXPECT_FALSE(state().supabase_config.lock()->has_value());
}

// 60 chats are more than the default of 50, so a missing limit and a very large one give different
// sizes.
TEST_F(CommandBridge, LimitDefaultsToFiftyAndPassesZeroAndTheLargestValue) {
  auto db = testing::MessagesDb::create(home_.chat_db_path()).value();
  for (int i = 0; i < 60; ++i) {
    const auto chat = db.add_chat({.chat_identifier = "+1555000" + std::to_string(100 + i)});
    // Dates one second apart make the order definite: the last chat, number 159, is the newest.
    db.add_message({.chat = chat, .text = "m", .date = std::int64_t{1000000000} * i});
  }
  db.close();
  EXPECT_EQ(invoke("get_imessage_conversations").value.size(), 50u);
  // A null limit counts as a missing one, while 0 is a value of its own and gives an empty list.
  EXPECT_EQ(invoke("get_imessage_conversations", {{"limit", nullptr}}).value.size(), 50u);
  EXPECT_EQ(invoke("get_imessage_conversations", {{"limit", 0}}).value, Json::array());
  // Written as an unsigned integer, because a floating-point number is refused even when it is
  // whole.
  const Answer all = invoke("get_imessage_conversations", {{"limit", 18446744073709551615ull}});
  ASSERT_TRUE(all.ok) << all.value.dump();
  EXPECT_EQ(all.value.size(), 60u);
  // The newest chat first, its members in field order.
  EXPECT_EQ(all.value[0].dump(),
            R"({"chat_id":"+1555000159","display_name":"+1555000159","contact_id":"+1555000159",)"
            R"("is_group":false,"last_message":"m","last_message_at":"2001-01-01T00:00:59+00:00",)"
            R"("unread_count":0,"participants":[],"name":"+1555000159","participant_names":[],)"
            R"("services":["iMessage"]})");

  const Answer messages = invoke("get_imessage_messages", {{"chatId", "+1555000101"}});
  ASSERT_TRUE(messages.ok) << messages.value.dump();
  ASSERT_EQ(messages.value.size(), 1u);
  EXPECT_EQ(messages.value[0]["chat_id"], "+1555000101");
  EXPECT_EQ(messages.value[0]["timestamp"], "2001-01-01T00:00:01+00:00");
}

TEST_F(CommandBridge, ModuleErrorsAreAnsweredAsTheirText) {
  // HOME holds no Messages database.
  EXPECT_EQ(invoke("get_imessage_conversations").value,
            "chat.db not found. Grant Full Disk Access to Keelhaven.");
  const Answer messages = invoke("get_imessage_messages", {{"chatId", "x"}});
  EXPECT_FALSE(messages.ok);
  // Only the beginning is compared; the reason after it is left open.
  EXPECT_EQ(messages.value.get<std::string>().rfind("Failed to open chat.db: ", 0), 0u);
}

// Calls that need settings or a running sync are refused, each with its own text, while stopping a
// sync that isn't running succeeds.
TEST_F(CommandBridge, FreshStateReportsNothingConfiguredOrRunning) {
  EXPECT_EQ(invoke("get_whatsapp_status").value, "stopped");
  const Answer run = invoke("run_sync");
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.value, "Sync not configured. Call configure_sync first.");
  const Answer offline = invoke("mark_sync_offline");
  EXPECT_FALSE(offline.ok);
  EXPECT_EQ(offline.value, "Not configured");
  const Answer start = invoke("start_whatsapp_sync");
  EXPECT_FALSE(start.ok);
  EXPECT_EQ(start.value, "Sync not configured");
  // Asked again after the refused start, to see that the attempt didn't leave a half-started state
  // behind.
  EXPECT_EQ(invoke("get_whatsapp_status").value, "stopped");
  EXPECT_EQ(invoke("send_whatsapp_message", {{"to", "x"}, {"message", "y"}}).value,
            "WhatsApp sync not running");
  EXPECT_EQ(invoke("stop_whatsapp_sync").value, "WhatsApp sync stopped");
}

TEST_F(CommandBridge, ConfigureSyncReplacesTheWholeRecord) {
  const Answer first = invoke(
      "configure_sync", {{"supabaseUrl", "https://a"}, {"supabaseKey", "k1"}, {"userId", "u1"}});
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.value, "Sync configured");
  // A call that fails to decode leaves the earlier record as it was.
  EXPECT_FALSE(invoke("configure_sync", {{"supabaseUrl", "https://b"}, {"supabaseKey", "k2"}}).ok);
  {
    // The inner scope releases the lock before the next configure_sync, which has to take the same
    // lock to store its record and would otherwise wait forever.
    auto settings = state().supabase_config.lock();
    ASSERT_TRUE(settings->has_value());
    EXPECT_EQ((*settings)->url, "https://a");
  }
  EXPECT_EQ(
      invoke("configure_sync", {{"supabaseUrl", ""}, {"supabaseKey", ""}, {"userId", ""}}).value,
      "Sync configured");
  auto settings = state().supabase_config.lock();
  EXPECT_EQ((*settings)->url, "");
  EXPECT_EQ((*settings)->key, "");
  EXPECT_EQ((*settings)->user_id, "");
}

TEST_F(CommandBridge, OverlappingSyncRunsBothAnswer) {
  // An empty Messages store: each run writes its status record only.
  ASSERT_TRUE(testing::MessagesDb::create(home_.chat_db_path()));
  // The backend holds every request for a moment, so that the runs overlap.
  testing::HttpServer backend([](const testing::RecordedRequest& request) {
    // 200 ms is far longer than it takes to start two threads, so the second run begins while the
    // first still waits for its answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A read expects a JSON list, so GET gets an empty one. Writes get a plain 201.
    if (request.method == "GET") return testing::CannedResponse{200, "", {}, "[]"};
    return testing::CannedResponse{201, "", {}, ""};
  });
  invoke("configure_sync", {{"supabaseUrl", backend.url()}, {"supabaseKey", "k"}, {"userId", "u"}});
  Answer answers[2];
  std::thread runs[2];
  // `i` is captured by value because the loop changes it while the threads run. Each thread writes
  // to its own element, so the answers need no lock, and they are read after both joins.
  for (int i = 0; i < 2; ++i) runs[i] = std::thread([&, i] { answers[i] = invoke("run_sync"); });
  for (auto& run : runs) run.join();
  for (const Answer& answer : answers) {
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, "Synced 0 conversations, 0 messages");
  }
  // Succeeds here, unlike in a fresh state, because the sync has been configured.
  EXPECT_TRUE(invoke("mark_sync_offline").ok);
}

TEST_F(CommandBridge, RunSyncReportsProgressAtMostEveryHundredMilliseconds) {
  constexpr int kChats = 12;
  auto db = testing::MessagesDb::create(home_.chat_db_path()).value();
  for (int i = 0; i < kChats; ++i) {
    const auto chat = db.add_chat({.chat_identifier = "+1555000" + std::to_string(100 + i)});
    db.add_message({.chat = chat, .text = "m", .date = std::int64_t{1000000000} * i});
  }
  db.close();
  // Each message upload takes a while, so that the run lasts several intervals;
  // the last one longer than an interval, so that the end state is sent at once.
  std::atomic<int> message_uploads = 0;
  testing::HttpServer backend([&](const testing::RecordedRequest& request) {
    // Answers with one generated id for each conversation sent, paired with its contact_id, so
    // that the run can tell which id belongs to which chat when it uploads the messages.
    if (request.target.rfind("/rest/v1/local_conversations", 0) == 0) {
      Json ids = Json::array();
      for (auto& row : Json::parse(request.body))
        ids.push_back({{"id", "id" + row["contact_id"].get<std::string>()},
                       {"contact_id", row["contact_id"]}});
      return testing::CannedResponse{201, "", {}, ids.dump()};
    }
    if (request.target == "/rest/v1/local_messages") {
      // The twelfth upload takes 150 ms, the others 40. At 40 ms several steps fall into one
      // interval of 100 ms and have to be merged.
      const bool last = ++message_uploads == kChats;
      std::this_thread::sleep_for(std::chrono::milliseconds(last ? 150 : 40));
    }
    return testing::CannedResponse{201, "", {}, ""};
  });
  std::mutex mutex;  // guards events
  std::vector<std::pair<std::chrono::steady_clock::time_point, Json>> events;
  app_.on_event([&](const std::string& event, const Json& payload) {
    // Other events of the application would disturb the count and the time differences below.
    if (event != "imessage-sync-progress") return;
    std::lock_guard lock(mutex);
    events.emplace_back(std::chrono::steady_clock::now(), payload);
  });
  invoke("configure_sync", {{"supabaseUrl", backend.url()},
                            {"supabaseKey", "k"},
                            {"userId", "u"},
                            {"accessToken", "t"}});
  const Answer run = invoke("run_sync");
  EXPECT_EQ(run.value, "Synced 12 conversations, 12 messages");

  std::lock_guard lock(mutex);
  // The first state, the end state and at least one in between.
  ASSERT_GE(events.size(), 3u);
  // 1 + 1 steps of conversations, 1 + 12 of messages: fewer events than steps.
  EXPECT_LT(events.size(), 15u);
  EXPECT_EQ(events.front().second, Json({{"phase", "conversations"}, {"done", 0}, {"total", 12}}));
  EXPECT_EQ(events.back().second, Json({{"phase", "messages"}, {"done", 12}, {"total", 12}}));
  // Starts at the second event and stops before the last one, because the end state may follow its
  // predecessor sooner than 100 ms.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_GE(events[i].first - events[i - 1].first, std::chrono::milliseconds(100)) << i;
    // `done` starts again from 0 when the phase changes from conversations to messages, so it has
    // to grow only within one phase.
    const bool same_phase = events[i].second["phase"] == events[i - 1].second["phase"];
    EXPECT_TRUE(!same_phase || events[i].second["done"] >= events[i - 1].second["done"]);
  }
  // The end state is sent once.
  EXPECT_NE(events[events.size() - 2].second, events.back().second);
  // Every request carried the project key and the session token.
  for (const auto& request : backend.requests()) {
    EXPECT_EQ(request.header("apikey"), "k");
    EXPECT_EQ(request.header("authorization"), "Bearer t");
  }
}

}  // namespace
}  // namespace keelhaven
