// Requests of the sync run and the status uploads, recorded by a loopback
// server standing in for the backend, with Messages databases built on disk.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store_faults.h"
#include "supabase_sync/supabase_sync.h"
#include "support/http_server.h"
#include "support/messages_db.h"

namespace keelhaven::supabase_sync {
namespace {

using testing::CannedResponse;
using testing::RecordedRequest;

// The query is part of the recorded target, and targets are compared whole, so the fake backend
// picks out conversation uploads by this exact string. A change in the selected columns has to be
// made here too, or these uploads get a bare 201 without ids.
constexpr const char* kConversations = "/rest/v1/local_conversations?select=id,contact_id";
constexpr const char* kMessages = "/rest/v1/local_messages";
constexpr const char* kStatus = "/rest/v1/local_sync_status";
constexpr const char* kKey = "test-key.abc";
constexpr const char* kToken = "user-session.token";
// Message dates are built in nanoseconds: a count of seconds on the Messages clock times this.
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kBaseSeconds = 700'000'000;  // 2023-03-08T20:26:40Z on the Messages clock

// Chat 7 gives "+15550000007". The number is padded to four digits, and
// ConversationsGoInSlicesOfFiftyAndProgressFollows relies on that when it cuts the last four
// characters off an id.
std::string chat_identifier(int chat) {
  char text[32];
  std::snprintf(text, sizeof text, "+1555000%04d", chat);
  return text;
}

// Writes chat.db with `chats` one-to-one chats of `messages` messages each.
// Message j of chat i: "m<i>.<j>", at second 100*i + j after the base,
// even ones sent by the user (no handle, unread), odd ones received (read).
void write_messages_db(const testing::TempHome& home, int chats, int messages) {
  // The ASSERT macros need a function returning void, which is why this helper reports through
  // them and not through a result. A failure here leaves the helper only; the calling test carries
  // on.
  auto db = testing::MessagesDb::create(home.chat_db_path());
  ASSERT_TRUE(db) << db.error();
  for (int i = 1; i <= chats; ++i) {
    auto chat = db->add_chat({.chat_identifier = chat_identifier(i)});
    auto handle = db->add_handle({.id = chat_identifier(i)});
    for (int j = 1; j <= messages; ++j) {
      // With two messages per chat, m1.1 is a received and read one at second 101 after the base,
      // and m1.2 is the user's own at second 102, so the newest message of such a chat is the
      // user's.
      bool mine = j % 2 == 0;
      db->add_message({.chat = chat,
                       .handle_id = mine ? 0 : handle,
                       .text = "m" + std::to_string(i) + "." + std::to_string(j),
                       .is_from_me = mine ? 1 : 0,
                       .date = (kBaseSeconds + 100 * i + j) * kSecond,
                       .is_read = mine ? 0 : 1});
    }
  }
  ASSERT_TRUE(db->analyze());
}

// A stand-in backend: a conversation upload is answered with the id
// "id:<contact>" of each row, every other upload with 201. `override` may
// answer any request instead.
class FakeBackend {
 public:
  using Override = std::function<std::optional<CannedResponse>(const RecordedRequest&)>;

  // The handler captures `this` and runs while the server is serving, so the members it uses have
  // to be constructed before server_ is.
  explicit FakeBackend(Override override = nullptr)
      : override_(std::move(override)),
        server_([this](const RecordedRequest& request) { return answer(request); }) {}
  // Requests left stalled are let go first, so that the server can stop.
  ~FakeBackend() { release(); }

  // From now on, requests that `which` picks are left unanswered until the
  // backend ends. Called before the requests.
  void stall_when(std::function<bool(const RecordedRequest&)> which) {
    // Stored without a lock, and answer() reads it without one, so setting it while requests are
    // coming in would be a data race.
    stall_when_ = std::move(which);
  }

  // The address comes from the running server, so settings are only good while this backend lives.
  // The key and token are the constants that expect_common_headers looks for.
  SupabaseConfig settings(std::string user_id = "user-1") const {
    return {
        .url = server_.url(), .key = kKey, .user_id = std::move(user_id), .access_token = kToken};
  }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Keeps connections open between answers, as the hosted backend does.
  void keep_alive() { server_.set_keep_alive(true); }
  std::size_t connections() const { return server_.connections(); }
  // The target has to match in full, query included, so conversation uploads are found with
  // kConversations and not with the bare table path. The requests are copied, so later traffic
  // does not change a result already taken.
  std::vector<RecordedRequest> posts_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& request : server_.requests())
      if (request.method == "POST" && request.target == path) out.push_back(request);
    return out;
  }
  // Every message row uploaded, in order.
  std::vector<nlohmann::json> message_rows() const {
    // Rows of separate uploads are joined into one list, which loses the upload boundaries; tests
    // that care about the number of uploads count posts_to(kMessages) as well.
    std::vector<nlohmann::json> out;
    for (auto& upload : posts_to(kMessages))
      for (auto& row : nlohmann::json::parse(upload.body)) out.push_back(row);
    return out;
  }

 private:
  static CannedResponse answer_ids(const RecordedRequest& request) {
    // Parsing with exceptions turned off yields a discarded value for a broken body. That is not
    // an array, so it becomes a 400 the run can report instead of an exception inside the server's
    // handler.
    auto rows = nlohmann::json::parse(request.body, nullptr, false);
    if (!rows.is_array()) return {.status = 400, .body = "unreadable body"};
    nlohmann::json ids = nlohmann::json::array();
    for (auto& row : rows) {
      // The object check has to come first, because indexing a number or string by key throws. On
      // an object without the key, indexing adds a null, which then fails the string test and
      // leads to the 400.
      if (!row.is_object() || !row["contact_id"].is_string())
        return {.status = 400, .body = "row without contact_id"};
      ids.push_back({{"contact_id", row["contact_id"]},
                     {"id", "id:" + row["contact_id"].get<std::string>()}});
    }
    // The ids stand in the order of the rows sent, one per row, e.g.
    // {"contact_id":"+15550000001","id":"id:+15550000001"}.
    return {.status = 201, .body = ids.dump()};
  }

  void release() {
    // The flag is set under the mutex so that a handler which has just found it false but is not
    // yet asleep cannot miss the notification.
    std::lock_guard lock(stall_mutex_);
    released_ = true;
    released_changed_.notify_all();
  }

  // Stalling is checked first, then the override, then the default answers. A stalled request is
  // therefore not shown to the override and does not move any counter kept there.
  CannedResponse answer(const RecordedRequest& request) {
    if (stall_when_ && stall_when_(request)) {
      std::unique_lock lock(stall_mutex_);
      // The predicate covers spurious wake-ups as well as a release that came before the wait
      // began; in that case the handler does not sleep at all.
      released_changed_.wait(lock, [&] { return released_; });
      return {.status = 201};
    }
    if (override_) {
      // An override that returns nullopt falls through to the default answer, so it can also serve
      // as a hook: tests use it to count requests or to change the store at a known moment of the
      // run.
      if (auto canned = override_(request)) return *canned;
    }
    if (request.method == "POST" && request.target == kConversations) return answer_ids(request);
    return {.status = 201};
  }

  Override override_;
  std::function<bool(const RecordedRequest&)> stall_when_;
  std::mutex stall_mutex_;  // guards released_
  std::condition_variable released_changed_;
  bool released_ = false;
  // Declared last so that it is built last and destroyed first: the handler must not run before
  // the override, the mutex and the condition variable exist, nor after they are gone.
  testing::HttpServer server_;
};

// Every request carries the four common headers once each, in order: the
// project key as apikey, the session token as bearer. The conversation upload
// also asks for the stored rows back.
void expect_common_headers(const std::vector<RecordedRequest>& requests) {
  for (const auto& request : requests) {
    const std::string prefer = request.target == kConversations
                                   ? "resolution=merge-duplicates,return=representation"
                                   : "resolution=merge-duplicates";
    // The comparison is on a vector of pairs, so a header that is missing, doubled, out of order
    // or has another value fails it.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"apikey", kKey},
        {"Authorization", std::string("Bearer ") + kToken},
        {"Content-Type", "application/json"},
        {"Prefer", prefer},
    };
    EXPECT_EQ(request.headers_named({"apikey", "authorization", "content-type", "prefer"}),
              expected)
        << request.method << " " << request.target;
    // Besides them, only what the protocol itself needs.
    static const std::set<std::string> allowed = {
        "apikey", "authorization", "content-type", "prefer", "host", "accept", "content-length"};
    for (const auto& [name, value] : request.headers) {
      // Header names are case-insensitive in HTTP, so they are lowered before the lookup. The cast
      // to unsigned char is needed because tolower is undefined for negative values.
      std::string lower = name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_TRUE(allowed.count(lower)) << "unexpected header " << name << ": " << value;
    }
  }
}

// "METHOD target" of each request, for comparing whole sequences.
std::vector<std::string> lines(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (auto& request : requests) out.push_back(request.method + " " + request.target);
  return out;
}

// A body with each clock-written time replaced by "T".
std::string without_clock_times(const std::string& body) {
  // Only UTC times with no fraction or one of 3, 6 or 9 digits match, so a time in another form
  // stays in the body and fails the exact comparison. Fields taken from the store, such as
  // last_message_at and timestamp, are left alone because their values are known.
  // "updated_at":"2024-01-02T03:04:05.678+00:00" becomes "updated_at":"T".
  static const std::regex time(
      R"re("(updated_at|last_sync_at)":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00")re");
  return std::regex_replace(body, time, "\"$1\":\"T\"");
}

// A store that cannot be read fails the run with the read's own text, and
// nothing at all reaches the backend: no rows and no status record.
TEST(SyncRun, UnreadableStoreFailsTheRunAndSendsNothing) {
  struct Case {
    const char* what;
    // Prepares the store and may hand back an open database. A case that needs nothing held open
    // during the run returns an empty optional.
    std::function<std::optional<testing::MessagesDb>(const testing::TempHome&)> inject;
    std::string expected;  // the answer, or a part of it
  };
  const Case cases[] = {
      {"missing (no Full Disk Access)", [](const testing::TempHome&) { return std::nullopt; },
       "chat.db not found. Grant Full Disk Access to Keelhaven."},
      {"locked by a writer for the whole run",
       [](const testing::TempHome& home) {
         write_messages_db(home, 3, 2);
         return std::optional(lock_store(home.chat_db_path()));
       },
       "database is locked"},
      {"not a database",
       [](const testing::TempHome& home) {
         write_messages_db(home, 3, 2);
         overwrite_store(home.chat_db_path());
         return std::optional<testing::MessagesDb>();
       },
       "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh home for each case, so that the missing-store case cannot find a store written by
    // another one.
    testing::TempHome home;
    // Kept in a variable although it is not read again: the lock lasts only as long as this
    // object, and it has to outlive the run below. Being declared after `home`, it is also closed
    // before the directory goes away.
    auto holder = c.inject(home);
    FakeBackend backend;
    auto answer = run_imessage_sync(backend.settings());
    ASSERT_FALSE(answer) << *answer;
    EXPECT_NE(answer.error().find(c.expected), std::string::npos) << answer.error();
    EXPECT_EQ(answer.error().find("Synced"), std::string::npos) << answer.error();
    // The message after << is only evaluated when the expectation fails, which means there is at
    // least one request, so index 0 exists then.
    EXPECT_TRUE(backend.requests().empty()) << lines(backend.requests())[0];
  }
}

// Pages in the middle of a checkpointed store overwritten, its header intact:
// the reads fail, and so does the run, without a status record.
TEST(SyncRun, CorruptStoreFailsTheRunAndSendsNothing) {
  testing::TempHome home;
  // 2000 messages are there for size: the file has to reach beyond the pages overwritten below.
  write_messages_db(home, 100, 20);
  {
    auto db = testing::MessagesDb::open(home.chat_db_path());
    ASSERT_TRUE(db) << db.error();
    // Moves the content of the write-ahead log into chat.db and empties the log. Otherwise a
    // reader could take intact copies of the pages from the log and not notice the damage. The
    // database is closed at the end of this block, before the file is changed from outside.
    ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  constexpr std::size_t kPage = 4096;
  // The overwritten range ends at page 96, byte 96 * 4096 = 393216, so a file of more than 97
  // pages is damaged inside and not merely extended by the write.
  ASSERT_GT(std::filesystem::file_size(home.chat_db_path()), 97 * kPage);
  {
    // Opening for both reading and writing keeps the existing content; output mode alone would
    // truncate the file and destroy the header as well.
    std::fstream file(home.chat_db_path(), std::ios::in | std::ios::out | std::ios::binary);
    // A fixed seed gives the same noise in each run, so a failure can be repeated.
    std::mt19937 random(21);
    std::string noise(65 * kPage, '\0');
    for (char& byte : noise) byte = static_cast<char>(random());
    file.seekp(static_cast<std::streamoff>(31 * kPage));  // pages 32 to 96
    file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }
  FakeBackend backend;
  auto answer = run_imessage_sync(backend.settings());
  ASSERT_FALSE(answer) << *answer;
  // Part of SQLite's own text "database disk image is malformed". With the header intact the file
  // still opens as a database, unlike the case above that ends in "file is not a database".
  EXPECT_NE(answer.error().find("malformed"), std::string::npos) << answer.error();
  EXPECT_TRUE(backend.requests().empty()) << lines(backend.requests())[0];
}

// The store locked once the run has read the conversations: the message reads
// that fail count among the failed conversations, the others go on, and the
// status record tells what was read.
TEST(SyncRun, FailedMessageReadIsAFailedConversation) {
  testing::TempHome home;
  write_messages_db(home, 2, 2);
  bool replaced = false;
  FakeBackend backend([&](const RecordedRequest& request) -> std::optional<CannedResponse> {
    // The first message upload marks the moment when the conversations and the first chat's
    // messages have been read. The store is replaced before this upload is answered, so the next
    // chat's read meets the garbage. The flag limits the replacement to once.
    if (request.target == kMessages && !replaced) {
      replace_store_with_garbage(home.chat_db_path());
      replaced = true;
    }
    return std::nullopt;
  });
  auto answer = run_imessage_sync(backend.settings());
  ASSERT_TRUE(answer) << answer.error();
  // regex_match has to cover the whole answer, and [^;]+ allows no further semicolon, so this also
  // checks that no "status not updated" part follows.
  EXPECT_TRUE(std::regex_match(
      *answer, std::regex("Synced 2 conversations, 2 messages; 1 conversations failed: [^;]+")))
      << *answer;
  ASSERT_EQ(backend.posts_to(kMessages).size(), 1u);
  auto status = backend.posts_to(kStatus);
  ASSERT_EQ(status.size(), 1u);
  // The total counts the conversations read, so it stays 2 although the messages of one of them
  // failed.
  EXPECT_EQ(nlohmann::json::parse(status[0].body)["total_conversations"], 2);
}

TEST(SyncRun, OneConversationExactRequests) {
  testing::TempHome home;
  write_messages_db(home, 1, 2);
  FakeBackend backend;
  auto answer = run_imessage_sync(backend.settings());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Synced 1 conversations, 2 messages");

  auto requests = backend.requests();
  // The order is fixed by the data: message rows need the ids from the conversation upload's
  // answer, and the status record reports on the finished run.
  ASSERT_EQ(lines(requests), (std::vector<std::string>{std::string("POST ") + kConversations,
                                                       std::string("POST ") + kMessages,
                                                       std::string("POST ") + kStatus}));
  expect_common_headers(requests);
  // The time is worked out from the fixture: the base 20:26:40 plus 100 * 1 + 2 = 102 seconds is
  // 20:28:22. The unread count is 0 although m1.2 is stored as unread, since the user sent it.
  EXPECT_EQ(
      without_clock_times(requests[0].body),
      R"([{"contact_id":"+15550000001","contact_name":"+15550000001",)"
      R"("contact_phone":"+15550000001","group_name":null,"group_participants":[],)"
      R"("is_group":false,"last_message":"m1.2","last_message_at":"2023-03-08T20:28:22+00:00",)"
      R"("platform":"imessage","unread_count":0,"updated_at":"T","user_id":"user-1"}])");
  // The newest message comes first. The user's own message has no handle, so its sender_id is null
  // and its status "delivered"; the received one carries the handle as sender and is "read".
  EXPECT_EQ(requests[1].body,
            R"([{"attachments":[],"content":"m1.2","content_type":"text",)"
            R"("conversation_id":"id:+15550000001","edited_at":null,)"
            R"("external_id":"FIXTURE-GUID-3","is_from_me":true,"media_url":null,)"
            R"("platform":"imessage","reactions":[],"reply_to":null,"sender_id":null,)"
            R"("sender_name":"Moi","status":"delivered","timestamp":"2023-03-08T20:28:22+00:00",)"
            R"("user_id":"user-1"},)"
            R"({"attachments":[],"content":"m1.1","content_type":"text",)"
            R"("conversation_id":"id:+15550000001","edited_at":null,)"
            R"("external_id":"FIXTURE-GUID-2","is_from_me":false,"media_url":null,)"
            R"("platform":"imessage","reactions":[],"reply_to":null,)"
            R"("sender_id":"+15550000001","sender_name":"+15550000001","status":"read",)"
            R"("timestamp":"2023-03-08T20:28:21+00:00","user_id":"user-1"}])");
  EXPECT_EQ(without_clock_times(requests[2].body),
            R"({"is_online":true,"last_sync_at":"T","platform":"imessage",)"
            R"("total_conversations":1,"total_unread":0,"updated_at":"T","user_id":"user-1"})");
}

// All the requests of a run go over one connection.
TEST(SyncRun, RequestsOfARunShareOneConnection) {
  testing::TempHome home;
  write_messages_db(home, 3, 4);
  FakeBackend backend;
  // Set before the run starts, because a connection closed after an answer would force the client
  // to open another one whatever it does itself.
  backend.keep_alive();
  auto answer = run_imessage_sync(backend.settings());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Synced 3 conversations, 12 messages");
  // One conversation upload, three message uploads (one per chat) and the status record.
  EXPECT_EQ(backend.requests().size(), 5u);
  EXPECT_EQ(backend.connections(), 1u);
}

TEST(SyncRun, ConversationsGoInSlicesOfFiftyAndProgressFollows) {
  struct Case {
    int chats;
    std::vector<std::size_t> slices;
  };
  // The sizes sit on both sides of the two limits, 50 rows per upload and 100 conversations per
  // run. With 51 chats a second slice of one row follows; with 101 the last chat is not read, so
  // the slices are the same as for 100.
  for (const Case& c : {Case{1, {1}}, Case{50, {50}}, Case{51, {50, 1}}, Case{100, {50, 50}},
                        Case{101, {50, 50}}}) {
    SCOPED_TRACE(c.chats);
    testing::TempHome home;
    // One message per chat makes the message count equal to the conversation count, so a single
    // number serves for both below.
    write_messages_db(home, c.chats, 1);
    FakeBackend backend;
    std::vector<std::string> progress;
    // Each report is noted as a phase letter with done/total, so "c50/51" means that 50 of 51
    // conversations have been uploaded.
    auto answer = run_imessage_sync(backend.settings(), [&](const SyncProgress& p) {
      progress.push_back(std::string(p.phase == SyncProgress::Phase::kConversations ? "c" : "m") +
                         std::to_string(p.done) + "/" + std::to_string(p.total));
    });
    ASSERT_TRUE(answer) << answer.error();
    std::size_t read = std::min(c.chats, 100);
    EXPECT_EQ(*answer, "Synced " + std::to_string(read) + " conversations, " +
                           std::to_string(read) + " messages");

    auto requests = backend.requests();
    // For 51 chats that is 2 slices + 51 message uploads + 1 status record = 54 requests.
    ASSERT_EQ(requests.size(), c.slices.size() + read + 1);
    expect_common_headers(requests);
    // Both phases begin with a report of zero done. For 51 chats the whole sequence is c0/51,
    // c50/51, c51/51, then m0/51 up to m51/51.
    std::vector<std::string> expected = {"c0/" + std::to_string(read)};
    std::size_t done = 0;
    for (std::size_t i = 0; i < c.slices.size(); ++i) {
      EXPECT_EQ(requests[i].target, kConversations);
      EXPECT_EQ(nlohmann::json::parse(requests[i].body).size(), c.slices[i]);
      done += c.slices[i];
      expected.push_back("c" + std::to_string(done) + "/" + std::to_string(read));
    }
    // Runs to `read` inclusive: the report of zero and then one after each conversation, which
    // makes read + 1 entries.
    for (std::size_t i = 0; i <= read; ++i)
      expected.push_back("m" + std::to_string(i) + "/" + std::to_string(read));
    EXPECT_EQ(progress, expected);
    auto status = nlohmann::json::parse(requests.back().body);
    EXPECT_EQ(requests.back().target, kStatus);
    EXPECT_EQ(status["total_conversations"], read);
    // Each message finds its conversation's id.
    for (auto& upload : backend.posts_to(kMessages)) {
      auto rows = nlohmann::json::parse(upload.body);
      ASSERT_EQ(rows.size(), 1u);
      std::string id = rows[0]["conversation_id"];
      // Rebuilds the id in the form the fake backend gives out, e.g. "id:+15550000007", so a row
      // sent with a null id or with the bare contact does not pass.
      EXPECT_EQ(id, "id:+1555000" + std::string(id.end() - 4, id.end()));
    }
  }
}

TEST(SyncRun, RejectedSecondSliceEndsTheRun) {
  testing::TempHome home;
  // 51 chats are the fewest that need a second slice: 50 rows, then 1.
  write_messages_db(home, 51, 1);
  int conversation_posts = 0;
  FakeBackend backend([&](const RecordedRequest& request) -> std::optional<CannedResponse> {
    // The counter only moves for conversation uploads, as && skips the increment for other
    // targets. The first upload falls through and gets its ids.
    if (request.target == kConversations && ++conversation_posts == 2)
      return CannedResponse{.status = 409, .body = R"({"code":"23505","message":"dup"})"};
    return std::nullopt;
  });
  auto answer = run_imessage_sync(backend.settings());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            R"(Sync conversations failed: Supabase error: {"code":"23505","message":"dup"})");
  // Although the first 50 conversations were stored, no message upload and no status record
  // follows: a rejected slice ends the run, whereas a rejected message upload only counts as a
  // failed conversation.
  EXPECT_EQ(lines(backend.requests()),
            (std::vector<std::string>(2, std::string("POST ") + kConversations)));
}

// The ids come from the conversation upload's answer. Whatever it leaves out
// is reported, and the run goes on with the rest.
TEST(SyncRun, IdsComeFromTheUploadAnswer) {
  struct Case {
    std::string body;
    std::string answer;
    // A multiset, since each conversation uploads two rows with the same id and the repeats have
    // to be counted.
    std::multiset<std::string> ids;  // conversation ids of the uploaded message rows
  };
  // In the first case chats 1 and 2 get ids, which gives 2 * 2 = 4 messages, and chat 3 is the one
  // failure; the doubled contact counts once in "2 of the 3", and the extra field is ignored. In
  // the last two cases one bad row, with a numeric id or without a contact, spoils the whole
  // answer, so even the well-formed row beside it yields no id.
  const Case cases[] = {
      // Chat 1 named twice (the later id wins), chat 3 missing.
      {R"([{"id":"old","contact_id":"+15550000001"},)"
       R"({"contact_id":"+15550000002","id":"two","more":1},)"
       R"({"id":"new","contact_id":"+15550000001"}])",
       "Synced 3 conversations, 4 messages; 1 conversations failed: Parse error: the answer names "
       "2 of the 3 conversations sent",
       {"new", "new", "two", "two"}},
      {"", "", {}},
      {"<html>", "", {}},
      {R"([{"id":7,"contact_id":"+15550000001"}])", "", {}},
      {R"([{"id":"x","contact_id":"+15550000001"},{"id":"y"}])", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    testing::TempHome home;
    write_messages_db(home, 3, 2);
    FakeBackend backend([&](const RecordedRequest& request) -> std::optional<CannedResponse> {
      if (request.target == kConversations) return CannedResponse{.status = 201, .body = c.body};
      return std::nullopt;
    });
    auto answer = run_imessage_sync(backend.settings());
    // A conversation answer that cannot be used does not fail the run, unlike a rejected upload;
    // the loss shows in the text of the answer instead.
    ASSERT_TRUE(answer) << answer.error();
    if (c.answer.empty()) {
      // Only the start is compared, because the parser's own wording follows it. rfind with
      // position 0 looks for a match at the start only.
      EXPECT_EQ(answer->rfind("Synced 3 conversations, 0 messages; 3 conversations failed: "
                              "Parse error: ",
                              0),
                0u)
          << *answer;
    } else {
      EXPECT_EQ(*answer, c.answer);
    }
    std::multiset<std::string> ids;
    for (auto& row : backend.message_rows()) ids.insert(row["conversation_id"]);
    EXPECT_EQ(ids, c.ids);
    auto status = backend.posts_to(kStatus);
    // The status record is sent even when no message could be uploaded, and it still counts all
    // three conversations read.
    ASSERT_EQ(status.size(), 1u);
    auto row = nlohmann::json::parse(status[0].body);
    EXPECT_EQ(row["total_conversations"], 3);
    EXPECT_EQ(row["is_online"], true);
  }
}

TEST(SyncRun, RejectedMessageUploadsAreCountedWithTheFirstError) {
  testing::TempHome home;
  write_messages_db(home, 4, 2);
  int message_posts = 0;
  FakeBackend backend([&](const RecordedRequest& request) -> std::optional<CannedResponse> {
    if (request.target == kMessages) {
      ++message_posts;
      // Uploads 1 and 3 are refused, 2 and 4 stored, which gives the 4 messages and 2 failed
      // conversations below. The two refusals carry different texts to show that the first is
      // quoted and "later fault" is not.
      if (message_posts == 1) return CannedResponse{.status = 400, .body = "bad rows"};
      if (message_posts == 3) return CannedResponse{.status = 500, .body = "later fault"};
    }
    if (request.target == kStatus) return CannedResponse{.status = 500, .body = "status down"};
    return std::nullopt;
  });
  auto answer = run_imessage_sync(backend.settings());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(
      *answer,
      "Synced 4 conversations, 4 messages; 2 conversations failed: "
      "Supabase error: bad rows; status not updated: Supabase sync status error: status down");
  // Four uploads for four chats: a refusal neither stops the run nor leads to a second try. The
  // same holds for the refused status record, which is sent once.
  EXPECT_EQ(backend.posts_to(kMessages).size(), 4u);
  EXPECT_EQ(backend.posts_to(kStatus).size(), 1u);
}

// Only an answer that says the rows are stored counts: 201 or 204, or a 200
// that holds the rows asked for. A host's or proxy's own page comes with a
// 200 too.
TEST(SyncRun, OnlyAnswersThatStoreCount) {
  const std::string page =
      "<html><body><h1>Maintenance</h1>" + std::string(400, '.') + "</body></html>";
  // Answers quote at most 300 characters of a body. The page has 32 + 400 + 14 = 446, so the cut
  // falls among the dots, and the ellipsis marks it.
  const std::string quoted = page.substr(0, 300) + "…";
  struct Case {
    const char* what;
    std::string target;  // the request answered as below; the others as stored
    CannedResponse response;
    std::string answer;  // the whole answer, or the error of a failed run
  };
  // Message and status uploads do not ask for rows back, so a 200 does not count for them with or
  // without a body. The conversation upload does ask for them, and there the body decides: the
  // same 200 passes with the rows and fails with the page. A 202 only says that the request was
  // taken in, so it counts as a failure too.
  const Case cases[] = {
      {"messages: 204", kMessages, {.status = 204}, "Synced 2 conversations, 4 messages"},
      {"messages: a page with 200",
       kMessages,
       {.status = 200, .body = page},
       "Synced 2 conversations, 0 messages; 2 conversations failed: Supabase error: unexpected "
       "answer 200 OK: " +
           quoted},
      {"messages: 200 without a body",
       kMessages,
       {.status = 200},
       "Synced 2 conversations, 0 messages; 2 conversations failed: Supabase error: unexpected "
       "answer 200 OK without a body"},
      {"messages: 202",
       kMessages,
       {.status = 202, .reason = "Accepted", .body = "later"},
       "Synced 2 conversations, 0 messages; 2 conversations failed: Supabase error: unexpected "
       "answer 202 Accepted: later"},
      {"status: a page with 200",
       kStatus,
       {.status = 200, .body = page},
       "Synced 2 conversations, 4 messages; status not updated: Supabase sync status error: "
       "unexpected answer 200 OK: " +
           quoted},
      {"status: 204", kStatus, {.status = 204}, "Synced 2 conversations, 4 messages"},
      {"conversations: 200 with the rows",
       kConversations,
       {.status = 200,
        .body =
            R"([{"id":"a","contact_id":"+15550000001"},{"id":"b","contact_id":"+15550000002"}])"},
       "Synced 2 conversations, 4 messages"},
      {"conversations: a page with 200",
       kConversations,
       {.status = 200, .body = page},
       "Sync conversations failed: Supabase error: unexpected answer 200 OK: Parse error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempHome home;
    write_messages_db(home, 2, 2);
    FakeBackend backend([&](const RecordedRequest& request) -> std::optional<CannedResponse> {
      if (request.target == c.target) return c.response;
      return std::nullopt;
    });
    auto answer = run_imessage_sync(backend.settings());
    // The expected text itself tells which kind of case this is: one starting with the failure
    // prefix expects an error and no status record, the others a successful run with one status
    // upload.
    if (c.answer.rfind("Sync conversations failed: ", 0) == 0) {
      ASSERT_FALSE(answer) << *answer;
      // Compared by prefix, since the JSON parser's own words come after "Parse error: ".
      EXPECT_EQ(answer.error().rfind(c.answer, 0), 0u) << answer.error();
      EXPECT_TRUE(backend.posts_to(kStatus).empty());
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, c.answer);
      EXPECT_EQ(backend.posts_to(kStatus).size(), 1u);
    }
  }
}

// A backend that answers the conversation upload, then leaves the first
// message upload unanswered: the run answers by its deadline, or once a
// request's own time is up, and makes no request after it; the conversations
// left count as failed and the status record as not written.
TEST(SyncRun, StalledBackendEndsTheRunInTime) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* what;
    TimeLimits limits;
    // Used as part of a regular expression, because the timeout text holds a measured number of
    // milliseconds that differs between runs.
    std::string failure;  // of the stalled request
    std::string status;   // why the status record was not written
  };
  // In each case one limit is short and the other 60 s, so a run that ends early shows which of
  // the two stopped it. The two texts also differ in why the status record was left out.
  const Case cases[] = {
      {"the run's deadline comes first",
       {.run = seconds(2), .request = seconds(60)},
       "HTTP error: no answer within the run's time limit of 2 s",
       "not sent: the run's time limit of 2 s ran out"},
      {"the request's time comes first",
       {.run = seconds(60), .request = milliseconds(1500)},
       "HTTP error: Operation timed out after [0-9]+ milliseconds[^;]*",
       "not sent: the backend left an earlier request unanswered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempHome home;
    write_messages_db(home, 4, 2);
    // Built anew for each case. Its destructor releases the stalled handler at the end of the
    // iteration, so the server can stop before the next case begins.
    FakeBackend backend;
    backend.stall_when([](const RecordedRequest& request) { return request.target == kMessages; });
    // Taken after the database is written, so only the run itself is timed, and on the steady
    // clock, which changes to the system time do not move.
    const auto start = std::chrono::steady_clock::now();
    auto answer = run_imessage_sync(backend.settings(), nullptr, c.limits);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(answer) << answer.error();
    // All four conversations count as failed although only one upload was sent: the three not
    // tried are added to the one that stalled, and the text quoted is that of the stalled request.
    EXPECT_TRUE(
        std::regex_match(*answer, std::regex("Synced 4 conversations, 0 messages; 4 conversations "
                                             "failed: " +
                                             c.failure + "; status not updated: " + c.status)))
        << *answer;
    // The stalled upload is listed although it got no answer in time. What matters is that nothing
    // comes after it, neither the other chats' uploads nor the status record.
    EXPECT_EQ(lines(backend.requests()),
              (std::vector<std::string>{std::string("POST ") + kConversations,
                                        std::string("POST ") + kMessages}));
    // Well before the other limit: 60 s.
    EXPECT_LT(took, seconds(30));
  }
}

// mark_sync_offline is bounded the same way: a silent backend ends it at its
// deadline, and its second write is not tried.
TEST(MarkOffline, StalledBackendEndsItInTime) {
  FakeBackend backend;
  backend.stall_when([](const RecordedRequest&) { return true; });
  const auto start = std::chrono::steady_clock::now();
  // Only the run limit is set here; the limit per request keeps its default.
  auto done = mark_offline(backend.settings(), {.run = std::chrono::seconds(1)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "HTTP error: no answer within the run's time limit of 1 s");
  // The one request is the first platform's record; the second is not sent once the time is used
  // up.
  EXPECT_EQ(backend.requests().size(), 1u);
}

// Chats sharing an identifier (an SMS and an iMessage chat with one number)
// make one conversation row and one message upload; rows with one backend key
// are sent once, and two attachments of one second are two rows.
TEST(SyncRun, EachBackendKeyOncePerUpload) {
  testing::TempHome home;
  {
    auto db = testing::MessagesDb::create(home.chat_db_path());
    ASSERT_TRUE(db) << db.error();
    auto handle = db->add_handle({.id = "+15550000001"});
    auto imessage = db->add_chat({.chat_identifier = "+15550000001", .display_name = "Newest"});
    // Its only message is at second 10 while the other chat's go up to second 30, so the merged
    // row takes the other chat's name, "Newest".
    auto sms = db->add_chat(
        {.chat_identifier = "+15550000001", .display_name = "Older", .service_name = "SMS"});
    db->add_message({.chat = sms, .handle_id = handle, .text = "sms", .date = 10 * kSecond});
    // Two messages alike in chat, sender and second and without text. Only their attachments' file
    // names differ, and that has to be enough to keep them as two rows.
    for (int photo = 0; photo < 2; ++photo) {
      auto message = db->add_message({.chat = imessage,
                                      .handle_id = handle,
                                      .text = nullptr,
                                      .date = 20 * kSecond,
                                      .cache_has_attachments = 1});
      db->add_attachment(
          {.message = message, .filename = "IMG_" + std::to_string(photo) + ".jpeg"});
    }
    // Same chat, sender, text and second, so the two share one backend key and are sent as a
    // single row.
    for (int twice = 0; twice < 2; ++twice)
      db->add_message({.chat = imessage, .handle_id = handle, .text = "ok", .date = 30 * kSecond});
  }
  FakeBackend backend;
  auto answer = run_imessage_sync(backend.settings());
  ASSERT_TRUE(answer) << answer.error();
  // The store holds 1 + 2 + 2 = 5 messages. The repeated "ok" is sent once, which leaves 4, and
  // the count in the answer is of rows sent.
  EXPECT_EQ(*answer, "Synced 1 conversations, 4 messages");
  auto conversations = backend.posts_to(kConversations);
  ASSERT_EQ(conversations.size(), 1u);
  auto rows = nlohmann::json::parse(conversations[0].body);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["contact_name"], "Newest");
  ASSERT_EQ(backend.posts_to(kMessages).size(), 1u);
  std::vector<std::string> sent;
  // A photo message has null content and is recognised by its media_url instead, which holds the
  // attachment's file name here.
  for (auto& row : backend.message_rows())
    sent.push_back(row["content"].is_null() ? row["media_url"].get<std::string>()
                                            : row["content"].get<std::string>());
  // Sorted because the order within the upload is not what this test is about; capitals sort
  // before small letters, so the file names come first.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"IMG_0.jpeg", "IMG_1.jpeg", "ok", "sms"}));
}

// Two runs at once on one store and one backend, each holding its
// conversation upload until the other's has arrived: both read, send and
// answer the same.
TEST(SyncRun, UnreadTotalAndOverlappingRuns) {
  testing::TempHome home;
  {
    auto db = testing::MessagesDb::create(home.chat_db_path());
    ASSERT_TRUE(db) << db.error();
    // Style 43 marks a group chat, whose display name is expected as group_name below.
    auto chat = db->add_chat({.chat_identifier = "chat900", .display_name = "Team", .style = 43});
    auto handle = db->add_handle({.id = "a@b.example"});
    for (int j = 1; j <= 3; ++j)
      db->add_message({.chat = chat, .handle_id = handle, .date = j * kSecond, .is_read = 0});
  }
  std::mutex mutex;  // guards uploads and ended
  std::condition_variable changed;
  int uploads = 0;
  int ended = 0;
  FakeBackend backend([&](const RecordedRequest& request) -> std::optional<CannedResponse> {
    if (request.target == kConversations) {
      std::unique_lock lock(mutex);
      // The handler blocks until the other run's upload is in, which keeps both runs in progress
      // together. This only works because the server handles the two connections at the same time;
      // one after the other, the first would wait without end.
      ++uploads;
      changed.notify_all();
      // A run that ended without uploading lets the other go on.
      changed.wait(lock, [&] { return uploads >= 2 || ended > 0; });
    }
    return std::nullopt;
  });
  // Each thread writes only its own slot, so no lock is needed; the slots are read after both
  // threads have been joined.
  Result<std::string> answers[2];
  std::thread runs[2];
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value, because the loop variable changes while the thread is
    // already running.
    runs[i] = std::thread([&, i] {
      answers[i] = run_imessage_sync(backend.settings());
      // Counted however the run ended, so that a run failing before its upload wakes the other
      // one's handler instead of leaving it waiting.
      std::lock_guard lock(mutex);
      ++ended;
      changed.notify_all();
    });
  }
  for (auto& run : runs) run.join();
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "Synced 1 conversations, 3 messages");
  }
  auto status = backend.posts_to(kStatus);
  // Each run writes its own status record with a total of 3 unread: overlapping runs neither add
  // up to 6 nor skip work the other has done.
  ASSERT_EQ(status.size(), 2u);
  for (const auto& upload : status)
    EXPECT_EQ(nlohmann::json::parse(upload.body)["total_unread"], 3);
  auto conversations = backend.posts_to(kConversations);
  ASSERT_EQ(conversations.size(), 2u);
  for (const auto& upload : conversations) {
    auto conversation = nlohmann::json::parse(upload.body)[0];
    EXPECT_EQ(conversation["group_name"], "Team");
    EXPECT_EQ(conversation["unread_count"], 3);
  }
  EXPECT_EQ(backend.posts_to(kMessages).size(), 2u);
}

TEST(MarkOffline, ImessageThenWhatsapp) {
  FakeBackend backend;
  ASSERT_TRUE(mark_offline(backend.settings()));
  auto requests = backend.requests();
  // Two separate uploads, one row each, to the same table; the platform field in the body is what
  // tells them apart.
  ASSERT_EQ(lines(requests), (std::vector<std::string>(2, std::string("POST ") + kStatus)));
  expect_common_headers(requests);
  // In the order of the uploads, so the index of a request is also that of its platform.
  const char* platforms[] = {"imessage", "whatsapp"};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(
        without_clock_times(requests[i].body),
        std::string(R"({"is_online":false,"last_sync_at":"T","platform":")") + platforms[i] +
            R"(","total_conversations":0,"total_unread":0,"updated_at":"T","user_id":"user-1"})");
  }
}

TEST(MarkOffline, StopsAtTheFirstFailure) {
  struct Case {
    int failing;  // which upload is rejected (1 or 2)
    std::size_t requests;
  };
  // Rejecting the first upload leaves one request, since the second platform is not tried;
  // rejecting the second leaves two. The error is the same in both cases and does not say which
  // platform failed.
  for (const Case& c : {Case{1, 1}, Case{2, 2}}) {
    int uploads = 0;
    FakeBackend backend([&](const RecordedRequest&) -> std::optional<CannedResponse> {
      if (++uploads == c.failing) return CannedResponse{.status = 403, .body = "nope"};
      return std::nullopt;
    });
    auto done = mark_offline(backend.settings());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Supabase sync status error: nope");
    EXPECT_EQ(backend.requests().size(), c.requests);
  }
}

TEST(Settings, AddressesAndUserIdsAsGiven) {
  FakeBackend backend;

  // A trailing "/" is kept: the path then starts with two slashes.
  auto slash = backend.settings();
  // The path constants begin with a slash of their own, so the target becomes
  // "//rest/v1/local_sync_status".
  slash.url += "/";
  ASSERT_TRUE(update_sync_status(slash, "imessage", false, 0, 0));
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0].target, std::string("/") + kStatus);

  // A user id with query characters goes into rows as is.
  ASSERT_TRUE(update_sync_status(backend.settings("a&b#c+d e"), "imessage", true, 0, 0));
  // Index 1, because the request with the doubled slash came first. The user id travels in the
  // JSON body and not in the address, so "&", "#" and "+" need no escaping and must arrive
  // unchanged.
  EXPECT_EQ(nlohmann::json::parse(backend.requests()[1].body)["user_id"], "a&b#c+d e");
}

TEST(Settings, RequestsThatCannotBeSentFailWithHttpError) {
  testing::TempHome home;
  // The sync run reads the store before it sends anything, so a readable store with a chat is
  // needed for the run to get as far as its first request and fail there.
  write_messages_db(home, 1, 1);
  FakeBackend backend;

  // A port on which nothing listens.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one at bind; getsockname then tells
  // which. The socket is bound but not listened on, so once it is closed a connection to that port
  // is refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(probe);
  std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  struct Case {
    std::string url;
    std::string key;
    std::optional<std::string> token;
  };
  // Three addresses that cannot be reached, then five key or token values that may not go into a
  // header: line breaks, a NUL byte and a control character. The NUL case gives its length of 7,
  // because a string built from the bare literal would end at "sec". One case has no token, so the
  // bad key is met without one.
  const Case cases[] = {
      {"", kKey, kToken},
      {"not a url", kKey, kToken},
      {closed, kKey, kToken},
      {backend.settings().url, "secret\r\nX-Injected: 1", kToken},
      {backend.settings().url, "secret\nX-Injected: 1", std::nullopt},
      {backend.settings().url, std::string("sec\0ret", 7), kToken},
      {backend.settings().url, "secret\x01", kToken},
      {backend.settings().url, kKey, "secret\r\nX-Injected: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    SupabaseConfig settings{
        .url = c.url, .key = c.key, .user_id = "user-1", .access_token = c.token};
    auto status = update_sync_status(settings, "imessage", true, 0, 0);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().rfind("HTTP error: ", 0), 0u) << status.error();
    // The prefix alone is not enough; a reason has to follow it.
    EXPECT_GT(status.error().size(), std::string("HTTP error: ").size());
    EXPECT_EQ(status.error().find("secret"), std::string::npos) << "the key leaked";

    auto offline = mark_offline(settings);
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().rfind("HTTP error: ", 0), 0u);

    // The same failure now comes through the conversation upload, the first request of a run, and
    // so carries that step's prefix in front.
    auto run = run_imessage_sync(settings);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().rfind("Sync conversations failed: HTTP error: ", 0), 0u) << run.error();
  }
  // Five of the cases use this backend's real address, so an empty record shows that the bad
  // header values were refused on the client's side, before anything was sent.
  EXPECT_TRUE(backend.requests().empty()) << "a refused key reached the server";
}

}  // namespace
}  // namespace keelhaven::supabase_sync
