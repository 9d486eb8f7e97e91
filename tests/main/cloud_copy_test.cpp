// The iMessage cloud copy end to end: a store written as a Mac writes it,
// the store watcher feeding the copy, real PostgreSQL behind the loopback
// gateway with row-level security (anon key and the user's token), reached
// through a counting proxy. Every wait is for a condition.
#include "main/cloud_copy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "../supabase_sync/local_backend.h"
#include "base/http.h"
#include "imessage/imessage.h"
#include "imessage/store_watcher.h"
#include "support/application_run.h"
#include "support/collector.h"
#include "support/http_server.h"
#include "support/messages_db.h"
#include "support/plist_writer.h"

namespace keelhaven {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using supabase_sync::LocalBackendSuite;
using supabase_sync::SupabaseConfig;

// Store dates are counted in nanoseconds from 2001-01-01 UTC, so 10 * kSecond is the instant the
// backend holds as 2001-01-01T00:00:10+00:00.
constexpr std::int64_t kSecond = 1'000'000'000;

// Waits until `condition` holds, up to `limit`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
  // The steady clock keeps the limit right when the system's wall clock is changed during a wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One more look after the deadline, for a condition that came true during the last 50 ms sleep.
  // The limit is not exact: a condition that queries the database adds its own time.
  return condition();
}

// Forwards every request to the gateway and counts them.
class CountingProxy {
 public:
  // The handler captures `this` and runs as soon as a request arrives, so it depends on target_
  // being initialised before server_.
  explicit CountingProxy(std::string target)
      : target_(std::move(target)),
        server_([this](const testing::RecordedRequest& request) { return forward(request); }) {}
  std::string url() const { return server_.url(); }
  std::size_t count() const { return server_.requests().size(); }
  std::vector<testing::RecordedRequest> requests() const { return server_.requests(); }

 private:
  // Sends the request on with the same method, path and body, and hands back the status and body
  // alone; the gateway's response headers are dropped.
  testing::CannedResponse forward(const testing::RecordedRequest& in) {
    base::HttpRequest out;
    out.method = in.method;
    out.url = target_ + in.target;
    for (const auto& [name, value] : in.headers) {
      std::string lower = name;
      // HTTP header names are case-insensitive, so the comparison is made on a lowered copy while
      // the original spelling is forwarded. The cast to unsigned char is needed because
      // std::tolower is undefined for negative values.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // These three describe the connection to the proxy, not the one to the gateway: copying them
      // would name the wrong host or contradict the length the client sets for itself.
      if (lower == "host" || lower == "content-length" || lower == "connection") continue;
      out.headers.emplace_back(name, value);
    }
    if (in.method != "GET" && in.method != "DELETE") out.body = in.body;
    out.total_timeout = 30s;
    auto answer = base::http_send(out);
    testing::CannedResponse response;
    // When the gateway can't be reached or times out, the caller gets a 502 with the error's text
    // as its body, so a transport failure looks to the copy like a server error.
    response.status = answer ? static_cast<int>(answer->status) : 502;
    response.body = answer ? answer->body : answer.error();
    return response;
  }

  // Declared before server_, so it is initialised first and destroyed last: the server is gone
  // before the string its handler reads.
  std::string target_;
  testing::HttpServer server_;
};

// Fixture of the three tests below. It puts a proxy in front of the suite's backend and offers two
// views of the messages in one shape: stored() from the database and expected() from the Messages
// store, so that a test can compare them with ==.
class CloudCopyTest : public LocalBackendSuite {
 protected:
  void SetUp() override {
    LocalBackendSuite::SetUp();
    // Returning from the base SetUp doesn't end this one, so a skip or a fatal failure there has
    // to be checked before backend_ is used. A proxy made for each test starts its count at zero.
    if (IsSkipped() || HasFatalFailure()) return;
    proxy_ = std::make_unique<CountingProxy>(backend_->gateway.url);
  }

  // The URL is the proxy's, not the gateway's: whatever the copy sends under these settings is
  // counted.
  SupabaseConfig settings() const {
    return {.url = proxy_->url(),
            .key = backend_->gateway.anon_key,
            .user_id = backend_->gateway.user_id,
            .access_token = backend_->gateway.user_token};
  }

  // Goes to the database through psql and past the proxy, so checks don't add to the request
  // count. The UTC session makes timestamps print with +00:00, as the rows built from the store
  // have them. Output ends in a newline and separates columns with "|", which is why results are
  // compared with texts such as "0\n" or "t|4\n".
  static std::string query(const std::string& sql) {
    return backend_->psql({"-c", "set timezone = 'UTC'", "-c", sql}, "keelhaven");
  }

  // Every message row of the backend, by external_id (rows without one under
  // "row <n>"), as the application would send it (its conversation as
  // `contact`), and how many rows each external_id has.
  struct Stored {
    // A second row with the same external_id overwrites the first here, so comparing `rows` can't
    // reveal duplicates; `times` is kept for that.
    std::map<std::string, nlohmann::json> rows;
    std::map<std::string, int> times;
  };
  // Leaves out the columns whose values the backend or the account decides and puts the
  // conversation's contact_id in place of its generated id. Without the coalesce an empty table
  // would give NULL, which is not parseable as a JSON list.
  static Stored stored() {
    Stored out;
    const std::string text = query(
        "select coalesce(json_agg(to_jsonb(m) - 'row_id' - 'created_at' - 'conversation_id' - "
        "'user_id' || jsonb_build_object('contact', c.contact_id)), '[]') "
        "from local_messages m join local_conversations c on c.id = m.conversation_id");
    for (auto& row : nlohmann::json::parse(text)) {
      // The number in "row <n>" is how many distinct keys were seen so far. It grows with each new
      // key, so two rows without an external_id don't collide: after two known ids the first is
      // "row 2", the next "row 3".
      const std::string id = row["external_id"].is_string()
                                 ? row["external_id"].get<std::string>()
                                 : "row " + std::to_string(out.times.size());
      ++out.times[id];
      out.rows[id] = row;
    }
    return out;
  }

  // Every message of the store, as the page gives it, made into its row.
  std::map<std::string, nlohmann::json> expected() const {
    std::map<std::string, nlohmann::json> out;
    // The largest limit asks for the conversations without a cut. Failures here use EXPECT and a
    // return, because ASSERT can't be used in a function that returns a value.
    auto conversations = imessage::read_conversations(std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(conversations) << conversations.error();
    if (!conversations) return out;
    for (const auto& conversation : *conversations) {
      auto messages = imessage::read_messages(conversation.chat_id, 100000);
      EXPECT_TRUE(messages) << messages.error();
      if (!messages) continue;
      for (const auto& message : *messages) {
        // The empty conversation id is a filler, erased at once: the real id is generated by the
        // backend, and stored() leaves it out as well. The contact takes its place on both sides.
        auto row = supabase_sync::message_row(message, "", settings().user_id, "imessage");
        row.erase("conversation_id");
        row.erase("user_id");
        row["contact"] = conversation.chat_id;
        // Keyed by guid, which is what the copy has to store as external_id for the two maps to be
        // equal.
        out[message.guid] = row;
      }
    }
    return out;
  }

  std::unique_ptr<CountingProxy> proxy_;
};

// The store's history, as a Mac wrote it.
struct History {
  // Ids of the handles and chats as the store assigned them, kept so that later writes can join
  // the same conversations.
  std::int64_t alice = 0, bob = 0, one = 0, group = 0, mail = 0;
  std::string photos;                 // the guid of a message of two attachments
  std::vector<std::string> messages;  // guids of the messages (reactions are none)
};

// Fills the store with 23 messages and one reaction. The order matters to callers that pick by
// index: 0 is "On my way", 1 to 9 the "chat" texts, 10 the edited message, 11 the unsent one, 12
// the reply, 13 the attachments, 14 to 19 the group and 20 to 22 the mail chat.
History write_history(testing::MessagesDb& db) {
  namespace plist = testing::plist;
  History h;
  h.alice = db.add_handle({.id = "+15550000001"});
  h.bob = db.add_handle({.id = "bob@example.com"});
  h.one = db.add_chat({.chat_identifier = "+15550000001"});
  h.group = db.add_chat({.chat_identifier = "chat42", .display_name = "Porto", .style = 43});
  h.mail = db.add_chat({.chat_identifier = "bob@example.com"});
  // A chat without messages. It counts as a conversation, which makes the total four, but
  // contributes no row.
  db.add_chat({.chat_identifier = "a@b.example"});
  auto add = [&](testing::MessageRow row) {
    // A message without a guid of its own is named by its position, "H-0", "H-1" and so on, which
    // stays unique because each add() appends one entry.
    if (row.guid.empty()) row.guid = "H-" + std::to_string(h.messages.size());
    db.add_message(row);
    h.messages.push_back(row.guid);
    return row.guid;
  };
  const std::string first =
      add({.chat = h.one, .handle_id = h.alice, .text = "On my way", .date = 10 * kSecond});
  for (int i = 0; i < 9; ++i) {
    add({.chat = h.one,
         .handle_id = h.alice,
         .text = "chat " + std::to_string(i),
         .is_from_me = i % 2,
         .date = (11 + i) * kSecond});
  }
  // Edited, unsent (its text column left, as Messages sometimes leaves it), a
  // reply, two attachments, and a reaction on the first.
  add({.chat = h.one,
       .handle_id = h.alice,
       .text = "Meet at 6",
       .is_from_me = 1,
       .date = 30 * kSecond,
       .attributed_body = testing::body("Meet at 7"),
       .date_edited = 31 * kSecond,
       .message_summary_info = testing::SqlValue::blob(plist::summary_info(
           {.edits = {{0, {{30 * kSecond, "Meet at 6"}}}}, .parts = {{0, {0, 9}}}}))});
  // The text is still in both the text column and the attributed body; only the summary info marks
  // part 0 as unsent. The tests later search the backend for "secret" to see that it was not
  // uploaded.
  add({.chat = h.one,
       .handle_id = h.alice,
       .text = "old secret",
       .date = 32 * kSecond,
       .attributed_body = testing::body("old secret"),
       .date_edited = 33 * kSecond,
       .message_summary_info = testing::SqlValue::blob(
           plist::summary_info({.unsent_parts = {0}, .parts = {{0, {0, 10}}}}))});
  add({.chat = h.one,
       .handle_id = h.alice,
       .text = "yes!",
       .date = 34 * kSecond,
       .thread_originator_guid = first,
       .thread_originator_part = "0:0:9"});
  // The attachment rows are not added here: they refer to the message by ROWID, so the caller
  // looks that up by this guid first.
  h.photos = add({.chat = h.one,
                  .handle_id = h.alice,
                  .text = "\xef\xbf\xbc\xef\xbf\xbc",
                  .date = 35 * kSecond,
                  .cache_has_attachments = 1});
  // Written through db directly and not through add(), so that h.messages keeps counting messages
  // only and can be compared with the number of rows wanted.
  db.add_message({.chat = h.one,
                  .handle_id = h.alice,
                  .text = "Loved “On my way”",
                  .date = 36 * kSecond,
                  .associated_message_guid = "p:0/" + first,
                  .associated_message_type = 2000});
  // Even i come from bob. Odd i are sent from this Mac, with handle 0 and a delivery date, and i
  // == 3 has a read date as well, so several states occur in one group.
  for (int i = 0; i < 6; ++i) {
    add({.chat = h.group,
         .handle_id = i % 2 ? 0 : h.bob,
         .text = "group " + std::to_string(i),
         .is_from_me = i % 2,
         .date = (40 + i) * kSecond,
         .date_read = i == 3 ? 42 * kSecond : 0,
         .date_delivered = i % 2 ? 41 * kSecond : 0});
  }
  for (int i = 0; i < 3; ++i) {
    add({.chat = h.mail,
         .handle_id = h.bob,
         .text = "mail " + std::to_string(i),
         .date = (50 + i) * kSecond,
         .is_read = i < 2});
  }
  return h;
}

// Covers the copy's life in one process: leftover rows, the history, live writes passed on by the
// watcher, then a run with nothing to do. Each stage starts from the state the one before it left.
TEST_F(CloudCopyTest, HistoryOnceThenEachMacWriteMakesItsRowAsThePageShowsIt) {
  testing::TempHome home;
  auto created = testing::MessagesDb::create(home.chat_db_path());
  ASSERT_TRUE(created) << created.error();
  testing::MessagesDb& db = *created;
  const History history = write_history(db);
  auto photos = db.query_integer("SELECT ROWID FROM message WHERE guid = ?1", {history.photos});
  ASSERT_TRUE(photos) << photos.error();
  // The query can fail, and it can also succeed without finding a row, so both levels are checked
  // before the double dereference.
  ASSERT_TRUE(photos->has_value());
  const std::int64_t photos_rowid = **photos;
  db.add_attachment({.message = photos_rowid});
  db.add_attachment({.message = photos_rowid,
                     .filename = "~/Library/Messages/Attachments/b.mov",
                     .mime_type = "video/quicktime",
                     .transfer_name = "b.mov"});
  ASSERT_TRUE(db.analyze());

  // Rows from before messages had identifiers: one of a message of the store
  // (taken over by it), and a reaction once uploaded as a message (removed).
  const std::string user = backend_->gateway.user_id;
  const std::string conversation = query(
      "insert into local_conversations (user_id, platform, contact_id, contact_name) values ('" +
      user + "', 'imessage', '+15550000001', 'old') returning id");
  // psql returns the id followed by a newline; only the part before it can be put into the next
  // statement.
  const std::string conversation_id = conversation.substr(0, conversation.find('\n'));
  // Neither row has an external_id. Their timestamps, 10 and 36 seconds, and their texts equal
  // those of the first message and of the reaction in the history, which is what they can be
  // recognised by.
  query(
      "insert into local_messages (user_id, platform, conversation_id, timestamp, is_from_me, "
      "content, status) values ('" +
      user + "', 'imessage', '" + conversation_id +
      "', '2001-01-01T00:00:10+00:00', false, 'On my way', 'read'), ('" + user +
      "', 'imessage', '" + conversation_id +
      "', '2001-01-01T00:00:36+00:00', false, 'Loved “On my way”', 'read')");

  testing::Collector<Json> progress;
  CloudCopy::Options options;
  // Short retry and poll times, so that a retry or a background poll costs the test milliseconds.
  options.outbox.first_retry = 50ms;
  options.outbox.last_retry = 500ms;
  options.outbox.background_poll = 200ms;
  // Smaller than the 14 messages of the first chat, so that one conversation has to be copied over
  // several pages.
  options.history.page_messages = 4;
  // `progress` is declared before `copy` because the callback writes to it for as long as the copy
  // exists.
  CloudCopy copy(
      home.path() + "/data", [&](const char*, const Json& payload) { progress.add(payload); },
      options);
  base::SerialWorker reader("test-reader");
  imessage::StoreWatcher::Options watch;
  watch.on_update = [&copy](const imessage::NewMessage& news) { copy.on_update(news); };
  // Declared after `copy` and `reader`, so it is destroyed before them: its callbacks hold a
  // reference to the copy. New messages go to on_new, changes to known ones to on_update.
  imessage::StoreWatcher watcher(
      home.chat_db_path(), reader, [&copy](const imessage::NewMessage& news) { copy.on_new(news); },
      watch);
  ASSERT_TRUE(watcher.wait_ready(30s));

  // Nothing moves before the page asks for a run.
  copy.configure(settings());
  // Settings alone start nothing; the outbox doesn't exist until the first run.
  EXPECT_EQ(copy.outbox(), nullptr);
  auto answer = copy.run(settings());
  ASSERT_TRUE(answer) << answer.error();
  // The answer comes before the history is uploaded and so reports 0 messages. The rows are waited
  // for below.
  EXPECT_EQ(*answer, "Synced 4 conversations, 0 messages");

  // The whole history, each message once, as the page shows it; the rows
  // from before identifiers are gone (the one of a message became its row).
  const auto want = expected();
  // 23 on both sides. If the reaction were read as a message, the store's side would have 24.
  ASSERT_EQ(want.size(), history.messages.size());
  // Equality of the whole maps also proves that no old row is left, since one without an
  // external_id would show up under a "row <n>" key. The message lambda runs only when the
  // assertion fails.
  ASSERT_TRUE(eventually([&] { return stored().rows == want; })) << [&] {
    return nlohmann::json(stored().rows).dump(1) + "\nwanted\n" + nlohmann::json(want).dump(1);
  }();
  for (const auto& [id, times] : stored().times) EXPECT_EQ(times, 1) << id;
  // The page heard of it, last with everything done.
  ASSERT_TRUE(eventually([&] {
    const auto seen = progress.items();
    return !seen.empty() && seen.back()["done"] == history.messages.size();
  }));
  // Taken after the wait above, so the last event is the one that reports the full count.
  const auto last = progress.items().back();
  EXPECT_EQ(last["phase"], "history");
  EXPECT_EQ(last["total"], history.messages.size());
  EXPECT_EQ(query("select count(*) from local_messages where content like '%secret%'"), "0\n");

  // A Mac's writes: each changes its one row (or adds the new message's) to
  // what the page shows, and no other row.
  const std::string mine_guid = "LIVE-mine";
  // Filled by the reaction step and used by the step after it, to delete that same row.
  std::int64_t love = 0;
  // An ASSERT inside a lambda returns from the lambda only: a failed statement marks the test as
  // failed, but the loop over the steps goes on.
  auto set = [&](const std::string& sql) { ASSERT_TRUE(db.exec(sql)) << sql; };
  struct Step {
    const char* name;
    std::function<void()> write;
    std::string message;  // the row that changes
  };
  // Index 10 was already edited in the history, so this is a second edit of the same message.
  // Index 4 is "chat 3", unchanged until now.
  const std::string edited = history.messages[10];
  const std::string unsent = history.messages[4];
  // Run in order on one store. Sending, delivery and reading follow the same message, and the
  // reaction steps need LIVE-new from the first step.
  const std::vector<Step> steps = {
      {"a new message",
       [&] {
         db.add_message({.chat = history.one,
                         .handle_id = history.alice,
                         .text = "new one",
                         .date = 60 * kSecond,
                         .guid = "LIVE-new"});
       },
       "LIVE-new"},
      {"my message, sending",
       [&] {
         db.add_message({.chat = history.group,
                         .text = "on it",
                         .is_from_me = 1,
                         .date = 61 * kSecond,
                         .guid = mine_guid,
                         .is_sent = 0,
                         .is_delivered = 0});
       },
       mine_guid},
      {"delivered",
       [&] {
         set("UPDATE message SET is_sent = 1, is_delivered = 1, date_delivered = " +
             std::to_string(62 * kSecond) + " WHERE guid = '" + mine_guid + "'");
       },
       mine_guid},
      {"read",
       [&] {
         set("UPDATE message SET date_read = " + std::to_string(63 * kSecond) + " WHERE guid = '" +
             mine_guid + "'");
       },
       mine_guid},
      {"edited",
       [&] {
         // query_integer serves for an UPDATE because it binds parameters, which the binary body
         // needs; exec takes plain SQL text.
         ASSERT_TRUE(db.query_integer(
             "UPDATE message SET attributedBody = ?1, date_edited = ?2 WHERE guid = '" + edited +
                 "'",
             {testing::body("Meet at 8"), 64 * kSecond}));
       },
       edited},
      {"unsent",
       [&] {
         // The text column keeps words that the summary info declares unsent, so the copy must not
         // trust the column. The part's range, 0 to 13, is the length of "private words".
         ASSERT_TRUE(db.query_integer(
             "UPDATE message SET text = 'private words', attributedBody = NULL, date_edited = ?1, "
             "message_summary_info = ?2 WHERE guid = '" +
                 unsent + "'",
             {65 * kSecond, testing::SqlValue::blob(testing::plist::summary_info(
                                {.unsent_parts = {0}, .parts = {{0, {0, 13}}}}))}));
       },
       unsent},
      {"a reaction",
       [&] {
         // A reaction has no row of its own. It changes the row of the message it refers to, hence
         // LIVE-new as the row to watch.
         love = db.add_message({.chat = history.one,
                                .handle_id = history.alice,
                                .date = 66 * kSecond,
                                .associated_message_guid = "p:0/LIVE-new",
                                .associated_message_type = 2003});
       },
       "LIVE-new"},
      {"the reaction taken back",
       [&] {
         set("BEGIN; DELETE FROM message WHERE ROWID = " + std::to_string(love));
         db.add_message({.chat = history.one,
                         .handle_id = history.alice,
                         .date = 67 * kSecond,
                         .associated_message_guid = "p:0/LIVE-new",
                         .associated_message_type = 3003});
         set("COMMIT");
       },
       "LIVE-new"},
      {"a failed send",
       [&] {
         db.add_message({.chat = history.mail,
                         .text = "lost",
                         .is_from_me = 1,
                         .date = 68 * kSecond,
                         .guid = "LIVE-failed",
                         .error = 4});
       },
       "LIVE-failed"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Taken before the write, because the upload may already have landed by the time step.write()
    // returns and the comparison needs the earlier state.
    auto before = stored().rows;
    step.write();
    // Read from the store again after each write, so the wanted row comes from what the store says
    // now and not from values written out by hand.
    auto now = expected();
    ASSERT_TRUE(now.count(step.message));
    ASSERT_TRUE(eventually([&] {
      auto rows = stored().rows;
      // The count is checked first because operator[] would insert an empty entry for a missing
      // row.
      return rows.count(step.message) && rows[step.message] == now[step.message];
    })) << stored().rows[step.message].dump()
        << "\nwanted\n"
        << now[step.message].dump();
    auto after = stored();
    for (const auto& [id, times] : after.times) EXPECT_EQ(times, 1) << id;
    // With the changed row taken out of both maps the rest has to be identical, which catches a
    // write that touches other rows. For a new message the erase on `before` does nothing.
    after.rows.erase(step.message);
    before.erase(step.message);
    EXPECT_EQ(after.rows, before);
  }
  EXPECT_EQ(stored().rows, expected());
  EXPECT_EQ(stored().rows.at("LIVE-failed")["status"], "failed");
  EXPECT_EQ(stored().rows.at(unsent)["status"], "deleted");
  // What was taken back is nowhere in the backend.
  EXPECT_EQ(query("select count(*) from local_messages m where to_jsonb(m)::text like "
                  "'%private words%' or to_jsonb(m)::text like '%secret%'"),
            "0\n");
  EXPECT_EQ(query("select count(*) from local_conversations c where to_jsonb(c)::text like "
                  "'%private words%'"),
            "0\n");

  // A run with nothing changed since the previous one: the status record alone.
  ASSERT_TRUE(copy.outbox()->wait_idle(30s));
  ASSERT_TRUE(copy.run(settings()));
  ASSERT_TRUE(copy.outbox()->wait_idle(30s));
  const std::size_t requests = proxy_->count();
  auto quiet = copy.run(settings());
  ASSERT_TRUE(quiet) << quiet.error();
  // Only the start of the answer is fixed; the number of messages after it is left open.
  EXPECT_EQ(quiet->rfind("Synced 4 conversations, ", 0), 0u) << *quiet;
  EXPECT_LE(proxy_->count() - requests, 2u);
  EXPECT_EQ(query("select is_online, total_conversations from local_sync_status "
                  "where platform = 'imessage'"),
            "t|4\n");
}

// The copy run in a process of its own, killed (SIGKILL) at random points of
// the history upload, several times: after the last start the backend holds
// every message once.
TEST_F(CloudCopyTest, KilledAtRandomPointsOfTheHistoryEveryMessageEndsUpOnceAndAll) {
  testing::TempHome home;
  auto created = testing::MessagesDb::create(home.chat_db_path());
  ASSERT_TRUE(created) << created.error();
  testing::MessagesDb& db = *created;
  const auto handle = db.add_handle({.id = "+15550000009"});
  std::size_t messages = 0;
  // One transaction for the inserts; otherwise SQLite would commit each of well over a thousand
  // rows on its own.
  ASSERT_TRUE(db.exec("BEGIN"));
  // Chats of 60, 67, 74 and so on up to 137 messages, 1182 together. The running number gives each
  // message a distinct text and date, which the check of contents at the end relies on.
  for (int chat = 0; chat < 12; ++chat) {
    const auto id = db.add_chat({.chat_identifier = "+1555010" + std::to_string(1000 + chat)});
    for (int i = 0; i < 60 + chat * 7; ++i, ++messages) {
      db.add_message({.chat = id,
                      .handle_id = handle,
                      .text = "m" + std::to_string(messages),
                      .is_from_me = i % 3 == 0,
                      .date = (messages + 1) * kSecond});
    }
  }
  // Small conversations too, which go queued many at a time.
  for (int chat = 0; chat < 40; ++chat) {
    const auto id = db.add_chat({.chat_identifier = "+1555020" + std::to_string(1000 + chat)});
    // 0 to 6 messages each, so six of the 40 chats are empty. They add 115 messages, for 1297 in
    // all.
    for (int i = 0; i < chat % 7; ++i, ++messages) {
      db.add_message({.chat = id,
                      .handle_id = handle,
                      .text = "m" + std::to_string(messages),
                      .date = (messages + 1) * kSecond});
    }
  }
  ASSERT_TRUE(db.exec("COMMIT"));
  ASSERT_TRUE(db.analyze());

  const std::string folder = home.path() + "/data";
  // Seeded anew on each execution, so the kill points differ from one to the next.
  std::mt19937 random(std::random_device{}());
  auto start = [&] {
    auto child = base::spawn_piped(KEELHAVEN_RUNNER_EXE,
                                   {folder, proxy_->url(), backend_->gateway.anon_key,
                                    backend_->gateway.user_id, backend_->gateway.user_token, "25"});
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
  };
  // Reads progress lines until done reaches `until` (or the history ends).
  auto until_done = [&](base::PipedChild& child, std::uint64_t until) {
    while (true) {
      // No line within two minutes, or the end of the output, gives false, and the caller then
      // prints what the child wrote to stderr.
      auto line = supabase_sync::read_line(child.stdout_read.get(), std::chrono::seconds(120));
      if (!line) return false;
      const std::string prefix = "imessage-sync-progress ";
      if (line->rfind(prefix, 0) != 0) continue;
      auto payload = nlohmann::json::parse(line->substr(prefix.size()));
      if (payload["done"] >= until || payload["done"] == payload["total"]) return true;
    }
  };
  for (int run = 0; run < 4; ++run) {
    auto child = start();
    // From 1 to 1296, so the awaited point is neither before the first message nor at the very
    // end.
    std::uniform_int_distribution<std::uint64_t> point(1, messages - 1);
    ASSERT_TRUE(until_done(child, point(random))) << supabase_sync::drain(child.stderr_read.get());
    // Somewhere inside the next page's work.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
    kill(child.pid, SIGKILL);
    int status = 0;
    // Waits until the killed process is really gone, so that two processes don't work in the same
    // folder.
    waitpid(child.pid, &status, 0);
  }
  auto child = start();
  ASSERT_TRUE(eventually(
      [&] {
        return query("select count(*) from local_messages") == std::to_string(messages) + "\n";
      },
      120s))
      << query("select count(*) from local_messages");
  // The wait above fixed the number of rows. As many distinct external_ids and none missing means
  // that no message is there twice.
  EXPECT_EQ(query("select count(distinct external_id), count(*) filter (where external_id is null) "
                  "from local_messages"),
            std::to_string(messages) + "|0\n");
  std::set<std::string> contents;
  // Splits the output at its newlines. Equal numbers of distinct texts and messages show that each
  // message's own content arrived, not just enough rows.
  for (const auto& line : [&] {
         std::vector<std::string> out;
         std::string text = query("select content from local_messages");
         for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
              at = end + 1)
           out.push_back(text.substr(at, end - at));
         return out;
       }()) {
    contents.insert(line);
  }
  EXPECT_EQ(contents.size(), messages);
  // The last process is not killed: its input is closed, and the wait relies on it ending by
  // itself after that.
  child.stdin_write.reset();
  int status = 0;
  waitpid(child.pid, &status, 0);
}

// The application itself: the page configures and runs the sync, the whole
// store reaches the backend, a new message follows on its own; after a quit,
// what arrived while the application was closed is caught up at the next
// start's run, and nothing is sent twice as a row.
TEST_F(CloudCopyTest, TheApplicationCopiesItsStoreAndCatchesUpAfterARestart) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  testing::TempHome home;
  {
    // The inner scope ends the test's own use of the store before the application opens it.
    auto created = testing::MessagesDb::create(home.chat_db_path());
    ASSERT_TRUE(created) << created.error();
    write_history(*created);
    ASSERT_TRUE(created->analyze());
  }
  // The page: settings for the local backend, one run, its answer posted.
  const std::string page =
      "<!doctype html><meta charset=utf-8><script>\n"
      "const k = window.keelhaven;\n"
      "(async () => {\n"
      "  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e) }));\n"
      "  const seen = {};\n"
      "  seen.configure = await settle(k.invoke('configure_sync', { supabaseUrl: '" +
      backend_->gateway.url + "', supabaseKey: '" + backend_->gateway.anon_key + "', userId: '" +
      backend_->gateway.user_id + "', accessToken: '" + backend_->gateway.user_token +
      "' }));\n"
      "  seen.run = await settle(k.invoke('run_sync'));\n"
      "  await fetch('/result', { method: 'POST', body: JSON.stringify(seen) });\n"
      "})();\n"
      "</script>";
  auto start = [&]() -> pid_t {
    // The page has to be served before the application starts, since the application loads it. A
    // failure gives -1, which callers have to check before they use the pid.
    auto server = testing::ReportingPage::serve(page);
    if (!server) return -1;
    const pid_t pid = testing::spawn_application(KEELHAVEN_APP_EXE, home.path());
    const std::string seen = server->wait_for_report(std::chrono::seconds(90));
    EXPECT_NE(seen.find(R"("configure":{"ok":"Sync configured"})"), std::string::npos) << seen;
    EXPECT_NE(seen.find(R"("run":{"ok":"Synced 4 conversations, )"), std::string::npos) << seen;
    return pid;
  };
  // SIGTERM lets the application shut down by itself, unlike the SIGKILL of the test above, and
  // the wait makes sure it has gone before the store is written or a new one is started.
  auto quit = [](pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  };

  pid_t app = start();
  // More than a check of the start: quit(-1) would send SIGTERM to every process this user may
  // signal.
  ASSERT_GT(app, 0);
  ASSERT_TRUE(eventually([&] { return stored().rows == expected(); })) << stored().rows.size();
  auto db = testing::MessagesDb::open(home.chat_db_path());
  ASSERT_TRUE(db) << db.error();
  auto chat = db->query_integer("SELECT ROWID FROM chat WHERE chat_identifier = 'chat42'");
  ASSERT_TRUE(chat && *chat);
  // The page asked for its one run already, so this message can reach the backend only if the
  // application notices it by itself.
  db->add_message({.chat = **chat, .text = "while open", .date = 90 * kSecond, .guid = "OPEN"});
  ASSERT_TRUE(eventually([&] { return stored().rows.count("OPEN") == 1; }));
  quit(app);

  db->add_message({.chat = **chat, .text = "while closed", .date = 91 * kSecond, .guid = "CLOSED"});
  app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(eventually([&] { return stored().rows == expected(); }))
      << nlohmann::json(stored().rows).dump(1);
  // The second start goes over a history that was uploaded before, so a repeated upload would show
  // here as a count of 2.
  for (const auto& [id, times] : stored().times) EXPECT_EQ(times, 1) << id;
  quit(app);
  // Its data under the user's data folder.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // The variable counts only when it holds an absolute path; unset, empty or relative, the default
  // below the home folder applies.
  const fs::path data =
      xdg != nullptr && xdg[0] == '/' ? fs::path(xdg) : fs::path(home.path()) / ".local/share";
  EXPECT_TRUE(fs::exists(data / "com.vantreo.keelhaven/cloud-copy/imessage/outbox"));
}

}  // namespace
}  // namespace keelhaven
