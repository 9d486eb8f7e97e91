// End to end against the local backend: real PostgreSQL with the backend
// schema behind the loopback gateway (scripts/local_backend), which checks
// keys and tokens as the hosted gateway does, fed from Messages databases
// built on disk. The application sends the project's anon key as `apikey` and
// the user's session token as bearer, as the web application hands them over.
#include "local_backend.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/process.h"
#include "store_faults.h"
#include "supabase_sync/supabase_sync.h"
#include "support/messages_db.h"

namespace keelhaven::supabase_sync {
namespace {

// One second in the unit of the fixtures' message dates, which are nanoseconds: 10 * kSecond is
// 10,000,000,000. Tests place messages whole seconds apart, or in the same second where repeated
// keys are the point.
constexpr std::int64_t kSecond = 1'000'000'000;

// A request made directly, as the web application or a curious client would.
struct Raw {
  // Stays 0 when no answer came at all, a value no HTTP response carries, so a caller's status
  // check fails as well.
  long status = 0;
  std::string body;
};

// Sends one request and hands back whatever the gateway answered. An HTTP error status is a normal
// result here, since many cases expect 400, 401 or 403; a test failure is recorded only when no
// response arrives. The headers are taken by value, so moving them into the request leaves the
// caller's copy usable for the next case.
Raw request(const std::string& url, const std::string& method, base::Headers headers,
            std::optional<std::string> body = std::nullopt) {
  base::HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  // Bounds the whole exchange, so a gateway that hangs turns into a failed test instead of a suite
  // that never ends.
  request.total_timeout = std::chrono::seconds(30);
  auto response = base::http_send(request);
  if (!response) {
    // ADD_FAILURE is used because the fatal ASSERT macros return without a value and so cannot
    // stand in a function that returns one. The test therefore goes on with the empty result.
    ADD_FAILURE() << response.error();
    return {};
  }
  return {response->status, response->body};
}

// Adds to the suite what the tests share: credentials in the two shapes needed (a config for the
// sync, headers for direct requests), a Messages store with known contents and a text image of the
// stored rows. The helpers read the shared backend_, so they may be called only between suite
// set-up and tear-down. If the backend did not start, the inherited SetUp ends the test before its
// body can use the empty gateway details.
class LocalBackendTest : public LocalBackendSuite {
 protected:
  // Refers into backend_, which the suite deletes in its tear-down; do not keep the reference
  // beyond a test.
  static const GatewayInfo& gateway() { return backend_->gateway; }

  // The project's anon key and the user's session token, as a web application passes them.
  static SupabaseConfig settings() {
    return {.url = gateway().url,
            .key = gateway().anon_key,
            .user_id = gateway().user_id,
            .access_token = gateway().user_token};
  }

  static base::Headers user_headers() {
    // The two headers do different jobs: apikey gets the request past the gateway's key check, and
    // the bearer decides whose rows it may touch. With apikey alone the request runs as the
    // anonymous role, which the refusal cases below rely on.
    return {{"apikey", gateway().anon_key}, {"Authorization", "Bearer " + gateway().user_token}};
  }

  // Three chats: a one-to-one chat with three messages, a group with two, an
  // address without messages. Two received messages are unread.
  static void write_fixture(const testing::TempHome& home) {
    // The totals the tests expect come from here: 3 conversations, 5 messages (3 + 2 + 0) and 2
    // unread (the photo and the first group message). Changing a row means changing the literal
    // results in the tests that call this.
    auto db = testing::MessagesDb::create(home.chat_db_path());
    // A fatal assertion here leaves only this helper, not the calling test. The caller goes on and
    // is stopped by its own check of the sync result.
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
    // Empty text is kept apart from missing text: the sent message above has a null text and must
    // be stored as null, while this one must come out as an empty string with a media_url. Being
    // unread, it gets the status delivered and adds one to the unread count.
    auto photo = db->add_message({.chat = one,
                                  .handle_id = alice,
                                  .text = "",
                                  .date = 12 * kSecond,
                                  .is_read = 0,
                                  .cache_has_attachments = 1});
    db->add_attachment({.message = photo});
    db->add_message(
        {.chat = group, .handle_id = bob, .text = "on dîne ?", .date = 20 * kSecond, .is_read = 0});
    // The same sender and text as the message before, one second later: the two must stay separate
    // rows, which the count of 2 for chat42 checks.
    db->add_message({.chat = group, .handle_id = bob, .text = "on dîne ?", .date = 21 * kSecond});
    ASSERT_TRUE(db->analyze());
  }

  // Joins the stored conversations and messages into one text, so that two moments can be compared
  // with a single equality. The order is fixed, with media_url separating photos of the same
  // second. Conversation ids are included, so a row deleted and inserted again under a new id
  // shows as a change. local_sync_status is not covered; tests that care about it query it
  // separately.
  static std::string snapshot() {
    return backend_->query(
               "select user_id, platform, contact_id, id, contact_name, contact_phone, group_name, "
               "group_participants, is_group, last_message, last_message_at, unread_count "
               "from local_conversations order by contact_id") +
           backend_->query(
               "select user_id, platform, conversation_id, timestamp, is_from_me, sender_id, "
               "content, content_type, media_url, sender_name, status "
               "from local_messages order by conversation_id, timestamp, media_url");
  }
};

// The parts build on each other: the second run needs the rows of the first, and the last check,
// that no status record is online, holds only because mark_offline ran before the refused writes.
TEST_F(LocalBackendTest, RunsMergeStatusFollowsAndForeignWritesAreRefused) {
  testing::TempHome home;
  write_fixture(home);

  // First run: rows stored, every message tied to the conversation of its chat.
  auto first = run_imessage_sync(settings());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "Synced 3 conversations, 5 messages");
  // The left join keeps a conversation without messages, and counting m.conversation_id instead of
  // rows gives it 0, not 1. The counts 3, 0 and 2 add up to the 5 messages reported.
  EXPECT_EQ(backend_->query("select c.contact_id, count(m.conversation_id) "
                            "from local_conversations c left join local_messages m "
                            "on m.conversation_id = c.id and m.user_id = c.user_id "
                            "group by c.contact_id order by c.contact_id"),
            "+15550000001|3\na@b.example|0\nchat42|2\n");
  // psql prints booleans as t and f, and both null and empty text as nothing between the bars, so
  // this check does not tell a null group_name from an empty one.
  EXPECT_EQ(backend_->query("select contact_name, group_name, is_group, unread_count "
                            "from local_conversations order by contact_id"),
            "+15550000001||f|1\na@b.example||f|0\nFamille|Famille|t|1\n");
  // coalesce makes null visible: the sent message prints <null>, while the photo's empty text
  // prints nothing before the bar. Without it the two would look alike.
  EXPECT_EQ(backend_->query("select coalesce(content, '<null>'), sender_name, status, "
                            "media_url is not null from local_messages m "
                            "join local_conversations c on c.id = m.conversation_id "
                            "where c.contact_id = '+15550000001' order by timestamp"),
            "salut|+15550000001|read|f\n<null>|Moi|delivered|f\n|+15550000001|delivered|t\n");
  EXPECT_EQ(backend_->query("select platform, is_online, total_conversations, total_unread "
                            "from local_sync_status"),
            "imessage|t|3|2\n");

  // Second identical run: the same rows, none added.
  auto before = snapshot();
  auto second = run_imessage_sync(settings());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(snapshot(), before);
  // Counts the status table too, which snapshot leaves out: a second run must update the user's
  // imessage record, not add another.
  EXPECT_EQ(backend_->query("select (select count(*) from local_conversations), "
                            "(select count(*) from local_messages), "
                            "(select count(*) from local_sync_status)"),
            "3|5|1\n");

  // Offline mark: both platforms offline, the time moved on.
  auto synced_at = backend_->query("select last_sync_at from local_sync_status");
  // No whatsapp record exists yet, as the sync wrote only imessage. The mark therefore has to
  // create one as well as reset the totals of the other from 3 and 2 to 0.
  auto offline = mark_offline(settings());
  ASSERT_TRUE(offline) << offline.error();
  EXPECT_EQ(backend_->query("select platform, is_online, total_conversations, total_unread "
                            "from local_sync_status order by platform"),
            "imessage|f|0|0\nwhatsapp|f|0|0\n");
  // psql ends its output with a newline, which must be cut off before the time goes back into SQL
  // as a literal. The comparison is strict, so a mark that left the time alone would count 0.
  EXPECT_EQ(backend_->query("select count(*) from local_sync_status where platform = 'imessage' "
                            "and last_sync_at > '" +
                            synced_at.substr(0, synced_at.size() - 1) + "'"),
            "1\n");

  // Refused: the anon key alone (row-level security), someone else's user id,
  // and the session token sent as the only key (the gateway's key check).
  struct Case {
    // Sent as apikey; the token, when present, goes along as bearer. Leaving the token empty makes
    // the first case anonymous although it names the right user id.
    std::string key;
    std::optional<std::string> token;
    std::string user_id;
    std::string expected;  // in the error text
  };
  // 42501 is PostgreSQL's insufficient_privilege, which also reports row-level security
  // violations, so the first two cases are turned down by the database. The third is turned down
  // by the gateway's key check, before any row is looked at, hence a different text.
  const Case cases[] = {
      {gateway().anon_key, std::nullopt, gateway().user_id, R"("code":"42501")"},
      {gateway().anon_key, gateway().user_token, "00000000-0000-4000-8000-000000000001",
       R"("code":"42501")"},
      {gateway().user_token, std::nullopt, gateway().user_id, "Invalid API key"},
  };
  auto stored = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    SupabaseConfig foreign{
        .url = gateway().url, .key = c.key, .user_id = c.user_id, .access_token = c.token};
    auto run = run_imessage_sync(foreign);
    ASSERT_FALSE(run);
    // rfind with position 0 can match only at the start, so this is a prefix test. The closing
    // brace sign in the prefix shows that the backend's own JSON answer follows the sync's
    // wording.
    EXPECT_EQ(run.error().rfind("Sync conversations failed: Supabase error: {", 0), 0u)
        << run.error();
    EXPECT_NE(run.error().find(c.expected), std::string::npos) << run.error();
    // Tries to write an online record. The offline mark left no record online, so a single write
    // that got through for any of the cases would show in the count after the loop.
    auto status = update_sync_status(foreign, "imessage", true, 0, 0);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().rfind("Supabase sync status error: {", 0), 0u) << status.error();
  }
  EXPECT_EQ(snapshot(), stored);
  EXPECT_EQ(backend_->query("select count(*) from local_sync_status where is_online"), "0\n");
}

// A store that cannot be read fails the run with the read's own text and
// leaves every stored row as it was, the status record included; a status
// write the backend refuses is told in the answer.
TEST_F(LocalBackendTest, UnreadableStoreOrRefusedStatusLeavesTheRecordAsItWas) {
  testing::TempHome home;
  write_fixture(home);
  // On a thread of its own, whose connection to the store closes with it, so
  // that another process can take the store's lock below.
  Result<std::string> first = fail("not run");
  // Joined before first is read, so the result is complete and visible to this thread. Should the
  // run never assign it, the initial "not run" failure remains and the assertion reports it.
  std::thread([&] { first = run_imessage_sync(settings()); }).join();
  ASSERT_TRUE(first) << first.error();
  // Includes last_sync_at, so a status write that repeats the same totals would still be noticed.
  // It complements snapshot, which does not read this table.
  const auto record = [] {
    return backend_->query(
        "select platform, is_online, total_conversations, total_unread, last_sync_at "
        "from local_sync_status");
  };
  const std::string stored = snapshot() + record();
  // The first 15 characters are exactly imessage|t|3|2| and end just before last_sync_at, whose
  // value differs from run to run.
  ASSERT_EQ(record().substr(0, 15), "imessage|t|3|2|");

  struct Case {
    const char* what;
    // Damages the store and returns whatever must stay alive for the damage to last: the
    // connection holding the lock, or nothing when the file itself was changed.
    std::function<std::optional<testing::MessagesDb>()> inject;
    std::string expected;  // in the error
  };
  const std::string store = home.chat_db_path();
  // The order matters, as the cases share one file and do not restore it: locking needs an intact
  // store, overwriting then ruins it, and removing it comes last. What each expects is therefore
  // the state left by its own step.
  const Case cases[] = {
      {"locked by a writer", [&] { return std::optional(lock_store(store)); },
       "database is locked"},
      {"not a database",
       [&] {
         overwrite_store(store);
         return std::nullopt;
       },
       "file is not a database"},
      {"missing (no Full Disk Access)",
       [&] {
         std::filesystem::remove(store);
         return std::nullopt;
       },
       "chat.db not found. Grant Full Disk Access to Keelhaven."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives to the end of the loop body, so the lock is still held while the sync below tries to
    // read the store, and is gone before the next case.
    auto holder = c.inject();
    auto run = run_imessage_sync(settings());
    ASSERT_FALSE(run) << *run;
    EXPECT_NE(run.error().find(c.expected), std::string::npos) << run.error();
    EXPECT_EQ(snapshot() + record(), stored);
  }

  // The status record refused (the table no longer open to users): the rows
  // are stored, and the answer says the record was not.
  write_fixture(home);
  // The last case above removed the store, so the fixture was written anew. Only the status table
  // is closed here; conversations and messages stay writable, which lets the run get as far as the
  // status write.
  backend_->query("revoke insert, update on local_sync_status from authenticated");
  auto refused = run_imessage_sync(settings());
  // Given back before the first assertion on the result: a failing ASSERT leaves the test at once,
  // and the emptying before each test does not restore privileges, so later tests would find the
  // table closed.
  backend_->query("grant insert, update on local_sync_status to authenticated");
  ASSERT_TRUE(refused) << refused.error();
  // The run still counts as a success because the rows were stored. The refused record is told
  // after the semicolon, as a prefix test up to the start of the backend's JSON.
  EXPECT_EQ(refused->rfind("Synced 3 conversations, 5 messages; status not updated: Supabase sync "
                           "status error: {",
                           0),
            0u)
      << *refused;
  EXPECT_NE(refused->find(R"("code":"42501")"), std::string::npos) << *refused;
  // stored is the snapshot followed by the record, so its last record().size() characters are the
  // status line from the first run. The refused write must not have changed it, time included.
  EXPECT_EQ(record(), stored.substr(stored.size() - record().size()));
}

// Chats sharing an identifier, two photos in one second, a message sent twice
// in one second, and a corrupt date: all in one run, nothing refused, nothing
// lost but what the backend cannot store.
TEST_F(LocalBackendTest, RepeatedKeysAndCorruptDatesDoNotFailTheirSlice) {
  testing::TempHome home;
  {
    auto db = testing::MessagesDb::create(home.chat_db_path());
    ASSERT_TRUE(db) << db.error();
    auto alice = db->add_handle({.id = "+15550000001"});
    auto bob = db->add_handle({.id = "+15550000002"});
    auto imessage = db->add_chat({.chat_identifier = "+15550000001"});
    // Same identifier as the chat before but another service. The two chats must end in one
    // conversation, which is why three chats are reported as 2 conversations.
    auto sms = db->add_chat({.chat_identifier = "+15550000001", .service_name = "SMS"});
    auto other = db->add_chat({.chat_identifier = "+15550000002"});
    db->add_message({.chat = sms, .handle_id = alice, .text = "by sms", .date = 5 * kSecond});
    // Both photos share chat, sender, time and a null text; of the values set here, only the file
    // name tells them apart. Both must survive as rows of their own.
    for (const char* name : {"IMG_0001.jpeg", "IMG_0002.jpeg"}) {
      auto photo = db->add_message({.chat = imessage,
                                    .handle_id = alice,
                                    .text = nullptr,
                                    .date = 10 * kSecond,
                                    .cache_has_attachments = 1});
      db->add_attachment({.message = photo, .filename = name});
    }
    // Two equal messages in one second are expected to become one stored row, in contrast to the
    // two photos.
    for (int twice = 0; twice < 2; ++twice)
      db->add_message({.chat = imessage, .handle_id = alice, .text = "ok", .date = 20 * kSecond});
    // Year 33658 and year -1168: no time column takes them.
    db->add_message({.chat = other, .handle_id = bob, .text = "fine", .date = 30 * kSecond});
    // Both dates lie beyond the range of a 64-bit integer (about 9.2e18 either way). 1e21
    // nanoseconds is 1e12 seconds, some 31,700 years, and -1e20 goes back about 3,170 years. The
    // valid message beside them must still be stored.
    db->add_message({.chat = other, .handle_id = bob, .text = "future", .date = 1e21});
    db->add_message({.chat = other, .handle_id = bob, .text = "past", .date = -1e20});
    ASSERT_TRUE(db->analyze());
  }

  auto run = run_imessage_sync(settings());
  ASSERT_TRUE(run) << run.error();
  // Of the 8 messages added, 2 are skipped for their dates and the repeated "ok" counts once: by
  // sms, two photos, ok and fine make 5.
  EXPECT_EQ(*run,
            "Synced 2 conversations, 5 messages; 2 messages skipped: date outside years 0001-9999");
  // coalesce labels a photo by its file name, and ordering by media_url settles the tie between
  // the two. The second conversation prints t because its last_message_at is left null, although
  // "fine" has a valid date; a bad date must not cost the conversation its row.
  EXPECT_EQ(backend_->query("select c.contact_id, c.last_message_at is null, "
                            "string_agg(coalesce(m.content, m.media_url), ',' "
                            "order by m.timestamp, m.media_url) "
                            "from local_conversations c join local_messages m "
                            "on m.conversation_id = c.id group by c.contact_id, c.last_message_at "
                            "order by c.contact_id"),
            "+15550000001|f|by sms,IMG_0001.jpeg,IMG_0002.jpeg,ok\n"
            "+15550000002|t|fine\n");
}

// Past the 1,000 rows a read answers, the conversations just uploaded, the
// oldest stored one among them, still get their messages.
TEST_F(LocalBackendTest, ManyStoredConversationsStillTieTheirMessages) {
  backend_->query(
      "insert into local_conversations (user_id, platform, contact_id) "
      "select '" +
      gateway().user_id +
      "', 'imessage', 'stored-' || lpad(g::text, 4, '0') "
      "from generate_series(1, 1200) g");
  auto oldest_id =
      backend_->query("select id from local_conversations where contact_id = 'stored-0001'");
  // Proves the limit is really in force: of the 1,200 rows just inserted for this user, an
  // unfiltered read answers 1,000. Without this check the test could pass while never meeting the
  // situation it is for.
  auto all =
      request(gateway().url + "/rest/v1/local_conversations?select=id", "GET", user_headers());
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(nlohmann::json::parse(all.body).size(), 1000u);

  testing::TempHome home;
  {
    auto db = testing::MessagesDb::create(home.chat_db_path());
    ASSERT_TRUE(db) << db.error();
    // One chat matches a row stored beforehand and the other is new, so both an updated and an
    // inserted conversation have to get their ids back for the messages.
    auto old_chat = db->add_chat({.chat_identifier = "stored-0001"});
    auto fresh = db->add_chat({.chat_identifier = "fresh"});
    db->add_message({.chat = old_chat, .text = "new in an old chat", .date = 50 * kSecond});
    db->add_message({.chat = fresh, .text = "first", .date = 40 * kSecond});
  }
  auto run = run_imessage_sync(settings());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(*run, "Synced 2 conversations, 2 messages");
  // An id is a UUID of 36 characters in text form, so substr(0, 36) drops psql's newline.
  // oldest_id was read before the sync; finding it here shows that the old conversation was
  // updated in place, not replaced. "first" sorts before "new in an old chat".
  EXPECT_EQ(backend_->query("select c.id, c.contact_id, m.content from local_messages m join "
                            "local_conversations c on c.id = m.conversation_id order by m.content"),
            backend_->query("select id from local_conversations where contact_id = 'fresh'")
                    .substr(0, 36) +
                "|fresh|first\n" + oldest_id.substr(0, 36) + "|stored-0001|new in an old chat\n");
}

// The gateway answers as the hosted gateway and REST interface do.
TEST_F(LocalBackendTest, GatewayChecksKeysAndAnswersLikeTheHostedOne) {
  const std::string conversations = gateway().url + "/rest/v1/local_conversations";
  const std::string own = gateway().user_id;
  // The unread count is taken as JSON, not as a number, so that a case can send the string "many"
  // and provoke a type error.
  auto row = [](const std::string& user, const std::string& contact, nlohmann::json unread = 0) {
    return nlohmann::json{{"user_id", user},
                          {"platform", "imessage"},
                          {"contact_id", contact},
                          {"unread_count", std::move(unread)}}
        .dump();
  };
  const base::Headers anon_only = {{"apikey", gateway().anon_key}};
  const base::Headers user = user_headers();
  // The Prefer header turns a POST into an upsert: a row whose key already exists is updated
  // instead of refused.
  base::Headers merge = user;
  merge.push_back({"Content-Type", "application/json"});
  merge.push_back({"Prefer", "resolution=merge-duplicates"});

  struct Case {
    const char* what;
    std::string method;
    base::Headers headers;
    std::optional<std::string> body;
    long status;
    std::string expected;  // in the body
  };
  // The same database code, 42501, answers 401 for an anonymous caller and 403 for a signed-in
  // one. 21000 arises because one upsert may not touch a row twice, and 22P02 because "many" is no
  // number. The final read with the service key must find an empty list: the table was emptied
  // before the test, and the writes ahead of it were all refused, so it also checks that they left
  // nothing behind.
  const Case cases[] = {
      {"no key", "GET", {}, std::nullopt, 401, "No API key found in request"},
      {"a session token as the key",
       "GET",
       {{"apikey", gateway().user_token}, {"Authorization", "Bearer " + gateway().user_token}},
       std::nullopt,
       401,
       "Invalid API key"},
      {"another registered key as bearer",
       "GET",
       {{"apikey", gateway().anon_key}, {"Authorization", "Bearer " + gateway().service_key}},
       std::nullopt,
       401,
       R"("code":"PGRST301")"},
      {"a forged bearer",
       "GET",
       {{"apikey", gateway().anon_key}, {"Authorization", "Bearer a.b.c"}},
       std::nullopt,
       401,
       R"("code":"PGRST301")"},
      {"anon reads", "GET", anon_only, std::nullopt, 401, R"("code":"42501")"},
      {"a user writes for another", "POST", merge,
       "[" + row("00000000-0000-4000-8000-000000000001", "x") + "]", 403, R"("code":"42501")"},
      {"a key twice in one upsert", "POST", merge, "[" + row(own, "x") + "," + row(own, "x") + "]",
       400, R"("code":"21000")"},
      {"a value of the wrong type", "POST", merge, "[" + row(own, "x", "many") + "]", 400,
       R"("code":"22P02")"},
      {"the same key as bearer",
       "GET",
       {{"apikey", gateway().service_key}, {"Authorization", "Bearer " + gateway().service_key}},
       std::nullopt,
       200,
       "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = request(conversations, c.method, c.headers, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_NE(answer.body.find(c.expected), std::string::npos) << answer.body;
  }

  // in.(…) with values that need quoting.
  const std::vector<std::string> odd = {"a,b", "p(1)", R"(q"x)", R"(back\slash)", "plain"};
  // "left out" is stored but not named in the filter below; if it came back, the filter would have
  // been ignored.
  std::string rows = "[" + row(own, "left out");
  for (const auto& contact : odd) rows += "," + row(own, contact);
  rows += "]";
  ASSERT_EQ(request(conversations, "POST", merge, rows).status, 201);
  // The values are quoted for the filter and then percent-encoded: %22 is a quote, %2C a comma,
  // %5C a backslash. Within quotes a backslash escapes the next character, so %22q%5C%22x%22
  // decodes to "q\"x" and means q"x. Without the quotes, the comma in a,b would split it into two
  // values.
  auto listed = request(conversations +
                            "?select=contact_id&order=contact_id&contact_id=in.(%22a%2Cb%22,"
                            "%22p(1)%22,%22q%5C%22x%22,%22back%5C%5Cslash%22,plain)",
                        "GET", user);
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::vector<std::string> found;
  for (auto& item : nlohmann::json::parse(listed.body)) found.push_back(item["contact_id"]);
  // The answer comes ordered by contact_id, so the expected list has to be sorted too: a,b then
  // back\slash, p(1), plain and q"x.
  auto sorted = odd;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(found, sorted);
}

// PATCH changes the rows its filters pick, as the caller: row-level security
// hides other users' rows and refuses to hand a row over to another user.
TEST_F(LocalBackendTest, GatewayPatchesTheRowsItsFiltersPick) {
  const std::string conversations = gateway().url + "/rest/v1/local_conversations";
  const std::string other = "00000000-0000-4000-8000-000000000001";
  // Inserted as the database owner, because a signed-in user could not create the other user's
  // row. Both users have a contact "a", so a filter on the contact alone matches two rows unless
  // row-level security hides one.
  backend_->query(
      "insert into local_conversations (user_id, platform, contact_id, contact_name) values ('" +
      gateway().user_id + "', 'whatsapp', 'a', 'Alice'), ('" + gateway().user_id +
      "', 'whatsapp', 'b', null), ('" + other + "', 'whatsapp', 'a', 'Alice')");
  base::Headers user = user_headers();
  user.push_back({"Content-Type", "application/json"});
  // Asks for the changed rows in the answer, which makes it 200 with a body. Without this header a
  // successful PATCH answers 204 and nothing else.
  base::Headers representation = user;
  representation.push_back({"Prefer", "return=representation"});

  struct Case {
    const char* what;
    std::string query;
    base::Headers headers;
    std::string body;
    long status;
    std::string answer;  // the whole body, or a part of it for errors
  };
  // The cases run on the same three rows in this order. The first sets "a" to 3, the second finds
  // "b" by its null name and sets it to 4, and the refused ones, which try to write 5 or another
  // owner, must leave those values for the final check.
  const Case cases[] = {
      {"eq. filters, the minimal answer", "?platform=eq.whatsapp&contact_id=eq.a", user,
       R"({"unread_count":3,"group_participants":["x"]})", 204, ""},
      {"is.null, the changed rows answered", "?contact_name=is.null&select=contact_id,unread_count",
       representation, R"({"unread_count":4})", 200, R"([{"contact_id":"b","unread_count":4}])"},
      {"no filter", "", user, R"({"unread_count":5})", 400,
       R"("code":"21000","details":null,"hint":null,"message":"UPDATE requires a WHERE clause")"},
      {"a row handed to another user", "?contact_id=eq.b", user,
       R"({"user_id":")" + other + R"("})", 403, R"("code":"42501")"},
      {"anon",
       "?contact_id=eq.a",
       {{"apikey", gateway().anon_key}},
       R"({"unread_count":5})",
       401,
       R"("code":"42501")"},
      {"an array body", "?contact_id=eq.a", user, R"([{"unread_count":5}])", 400,
       R"("code":"PGRST102")"},
      {"an unknown column", "?contact_id=eq.a", user, R"({"unread":5})", 400,
       R"("code":"PGRST204")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = request(conversations + c.query, "PATCH", c.headers, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // A success has to match in full, so that an extra row or a body on a 204 is caught. For
    // errors a part is enough, since the rest of the message may vary.
    if (c.status < 300) {
      EXPECT_EQ(answer.body, c.answer);
    } else {
      EXPECT_NE(answer.body.find(c.answer), std::string::npos) << answer.body;
    }
  }
  // The other user's row of the same contact stayed as it was.
  EXPECT_EQ(backend_->query("select user_id = '" + other +
                            "', contact_id, unread_count, group_participants "
                            "from local_conversations order by 1, 2"),
            "f|a|3|{x}\nf|b|4|{}\nt|a|0|{}\n");
}

// DELETE removes the rows its filters pick, as the caller: row-level
// security keeps other users' rows out of reach, and a DELETE without filter
// is refused as the hosted projects refuse it.
TEST_F(LocalBackendTest, GatewayDeletesTheRowsItsFiltersPick) {
  const std::string messages = gateway().url + "/rest/v1/local_messages";
  const std::string own = gateway().user_id;
  const std::string other = "00000000-0000-4000-8000-000000000001";
  // The message insert below takes its user and conversation ids from these two rows: crossed with
  // three values, they give six messages, three for each user.
  backend_->query("insert into local_conversations (user_id, platform, contact_id) values ('" +
                  own + "', 'imessage', 'a'), ('" + other + "', 'imessage', 'a')");
  // Per user: a legacy row (no identifier) on each platform, and an identified one.
  backend_->query(
      "insert into local_messages (user_id, platform, external_id, conversation_id, "
      "\"timestamp\", is_from_me, content) "
      "select c.user_id, p.platform, p.external_id, c.id, p.at, false, p.content "
      "from local_conversations c, (values ('imessage', null, 'legacy', timestamptz '2024-01-01'), "
      "('whatsapp', null, 'legacy wa', '2024-01-01'), ('imessage', 'g1', 'kept', '2024-01-02')) "
      "as p(platform, external_id, content, at)");
  base::Headers user = user_headers();
  base::Headers representation = user;
  representation.push_back({"Prefer", "return=representation"});

  struct Case {
    const char* what;
    std::string query;
    base::Headers headers;
    long status;
    std::string answer;  // the whole body, or a part of it for errors
  };
  // The refused cases come first, while all six messages are there to be lost. The next one
  // removes the single row that fits its filters, and the last repeats that removal to show that
  // matching nothing is a success, 204, not an error. An unknown column in a filter answers
  // PostgreSQL's 42703, undefined_column.
  const Case cases[] = {
      {"no filter", "", user, 400,
       R"("code":"21000","details":null,"hint":null,"message":"DELETE requires a WHERE clause")"},
      {"anon", "?external_id=is.null", {{"apikey", gateway().anon_key}}, 401, R"("code":"42501")"},
      {"a limit", "?external_id=is.null&limit=1", user, 400, R"("code":"PGRST100")"},
      {"an unknown column", "?mood=eq.x", user, 400, R"("code":"42703")"},
      {"eq. and is.null, the removed rows answered",
       "?user_id=eq." + own + "&platform=eq.imessage&external_id=is.null&select=content",
       representation, 200, R"([{"content":"legacy"}])"},
      {"nothing left to remove", "?platform=eq.imessage&external_id=is.null", user, 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = request(messages + c.query, "DELETE", c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status < 300) {
      EXPECT_EQ(answer.body, c.answer);
    } else {
      EXPECT_NE(answer.body.find(c.answer), std::string::npos) << answer.body;
    }
  }
  // Five of the six rows remain. The caller's legacy whatsapp row survives the platform filter,
  // and the other user's legacy imessage row survives even the last case, which names no user.
  EXPECT_EQ(
      backend_->query("select user_id = '" + own + "', content from local_messages order by 1, 2"),
      "f|kept\nf|legacy\nf|legacy wa\nt|kept\nt|legacy wa\n");
}

// Session tokens expire; the refresh token gets a fresh one. A second gateway
// on the same database, with one-second tokens.
TEST_F(LocalBackendTest, ExpiredTokensAreRefusedAndRefreshed) {
  const std::string script =
      std::string(KEELHAVEN_SOURCE_DIR) + "/scripts/local_backend/gateway.mjs";
  // env sets the PG variables for this child alone, pointing it at the running database through
  // its socket folder. It is given the same user id as the suite's gateway, which the refreshed
  // session is checked against.
  auto started = base::spawn_piped(
      "env", {"PGHOST=" + backend_->dir + "/socket", "PGPORT=5432", "PGDATABASE=keelhaven",
              "PGUSER=authenticator", "node", script, "--user", gateway().user_id,
              "--token-lifetime", "1", "--exit-on-stdin-close"});
  ASSERT_TRUE(started) << started.error();
  base::PipedChild child = std::move(*started);
  auto line = read_line(child.stdout_read.get(), std::chrono::seconds(30));
  ASSERT_TRUE(line) << line.error() << drain(child.stderr_read.get());
  auto info = GatewayInfo::parse(*line);
  ASSERT_TRUE(info) << info.error();

  const std::string rows = info->url + "/rest/v1/local_sync_status";
  // Uses the key from this gateway's own start line, not the one from the suite's gateway.
  auto with = [&](const std::string& token) {
    return base::Headers{{"apikey", info->anon_key}, {"Authorization", "Bearer " + token}};
  };
  // More than twice the one-second lifetime, so the token has expired even where times are kept in
  // whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto expired = request(rows, "GET", with(info->user_token));
  EXPECT_EQ(expired.status, 401);
  EXPECT_NE(expired.body.find("JWT expired"), std::string::npos) << expired.body;

  const std::string token_url = info->url + "/auth/v1/token?grant_type=refresh_token";
  // Carries no bearer: a client whose session token has expired must be able to refresh with the
  // project key and the refresh token alone.
  base::Headers json = {{"apikey", info->anon_key}, {"Content-Type", "application/json"}};
  auto wrong = request(token_url, "POST", json, R"({"refresh_token":"guess"})");
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  auto refreshed = request(token_url, "POST", json,
                           nlohmann::json{{"refresh_token", info->refresh_token}}.dump());
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  auto session = nlohmann::json::parse(refreshed.body);
  EXPECT_EQ(session["user"]["id"], gateway().user_id);
  // Sent right after the refresh, because this gateway hands out tokens that last one second; a
  // pause here could let the new one expire too.
  auto fresh = request(rows, "GET", with(session["access_token"]));
  EXPECT_EQ(fresh.status, 200) << fresh.body;

  // Closes the child's input, on which it was told to exit, and waits for it; after about 30
  // seconds it is sent SIGTERM. The suite's own gateway keeps running.
  LocalBackend::stop_child(child);
}

// A deployment of the schema from before messages had identifiers, with
// rows of two users, upgraded by applying backend/schema.sql: every row kept,
// row-level security as it was, a legacy row adopted by the first upload of
// its message (no duplicate), and applying the file again changes nothing.
TEST_F(LocalBackendTest, SchemaUpgradesADeploymentKeyedByContent) {
  const std::string source = KEELHAVEN_SOURCE_DIR;
  const std::string database = "migration";
  // Clears what an interrupted run on the same server may have left. The statement goes through
  // the "postgres" database because PostgreSQL cannot drop the database a session is connected to.
  backend_->query("drop database if exists migration", "postgres");
  backend_->query("create database migration", "postgres");
  // psql runs the files in the order given and, with ON_ERROR_STOP, ends at the first failing
  // statement, which the helper reports as a test failure.
  backend_->psql({"-f", source + "/scripts/local_backend/auth_stand_in.sql", "-f",
                  source + "/tests/supabase_sync/fixtures/schema_keyed_by_content.sql"},
                 database);
  // Chosen so that the first user sorts before the second, which keeps the order of the listings
  // below predictable.
  const std::string one = "00000000-0000-4000-8000-0000000000a1";
  const std::string two = "00000000-0000-4000-8000-0000000000b2";
  // Both users have a chat "c" with the same messages: a received text, a
  // sent one, two photos of one second; and a status record.
  backend_->query(
      "insert into local_conversations (user_id, platform, contact_id, contact_name) values ('" +
          one + "', 'imessage', 'c', 'Alice'), ('" + two + "', 'imessage', 'c', 'Alice'), ('" +
          one +
          "', 'whatsapp', 'w', 'Bob'); "
          "insert into local_messages (user_id, platform, conversation_id, \"timestamp\", "
          "is_from_me, sender_id, content, media_url, sender_name, status) "
          "select c.user_id, c.platform, c.id, m.at::timestamptz, m.mine, m.sender, m.content, "
          "m.media, 'Alice', 'read' from local_conversations c, (values "
          "('2024-01-01T10:00:00Z', false, '+1555', 'hello', null), "
          "('2024-01-01T10:01:00Z', true, null, 'bye', null), "
          "('2024-01-01T10:02:00Z', false, '+1555', null, 'IMG_1.jpeg'), "
          "('2024-01-01T10:02:00Z', false, '+1555', null, 'IMG_2.jpeg')) "
          "as m(at, mine, sender, content, media) where c.contact_id = 'c'; "
          "insert into local_sync_status (user_id, platform, total_conversations) values ('" +
          one + "', 'imessage', 1), ('" + two + "', 'imessage', 1)",
      database);

  // Reads only columns the old schema has too, so the same query works before and after the
  // upgrade; external_id must not be added here. Column 8 of the ordering is media_url, which
  // separates the two photos of one second.
  const auto rows = [&] {
    return backend_->query(
               "select m.user_id, c.platform, c.contact_id, m.\"timestamp\", m.is_from_me, "
               "m.sender_id, "
               "m.content, m.media_url, m.content_type, m.sender_name, m.status "
               "from local_messages m join local_conversations c on c.id = m.conversation_id "
               "order by 1, 2, 3, 4, 5, 8",
               database) +
           backend_->query(
               "select user_id, platform, contact_id, id, contact_name "
               "from local_conversations order by 1, 2, 3",
               database) +
           backend_->query(
               "select user_id, platform, total_conversations from local_sync_status "
               "order by 1, 2",
               database);
  };
  // Lists policies, the row-security switches of the tables and the grants to both client roles,
  // so a rule that is dropped, widened or added shows as a difference. The backslash makes the
  // underscore in the LIKE pattern literal.
  const auto security = [&] {
    return backend_->query(
        "select tablename, policyname, permissive, roles, cmd, qual, with_check from pg_policies "
        "where schemaname = 'public' order by 1, 2; "
        "select relname, relrowsecurity, relforcerowsecurity from pg_class "
        "where relname like 'local\\_%' and relkind = 'r' order by 1; "
        "select table_name, grantee, privilege_type from information_schema.role_table_grants "
        "where table_schema = 'public' and grantee in ('anon', 'authenticated') order by 1, 2, 3",
        database);
  };
  // Runs `sql` as a signed-in user, as the gateway does; answers the
  // output, or the error text when `fails`.
  const auto as_user = [&](const std::string& user, const std::string& sql, bool fails = false) {
    // SET LOCAL lasts until the transaction ends, so role and claims apply to just this statement.
    // The claims carry the user id as sub, as a session token would.
    const std::string script =
        "begin; set local role authenticated; set local request.jwt.claims = '{\"sub\":\"" + user +
        "\",\"role\":\"authenticated\"}'; " + sql + "; commit;";
    // Calls psql directly because the backend's helper counts any error as a test failure, while
    // some statements here are meant to be refused. The exit code is compared with fails, so an
    // unexpected success is reported as well.
    auto run = base::run_captured(
        "psql", {"-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-h", backend_->dir + "/socket",
                 "-p", "5432", "-U", "postgres", "-d", database, "-c", script});
    EXPECT_TRUE(run);
    if (!run) return std::string();
    EXPECT_EQ(run->exit_code != 0, fails) << sql << ": " << run->standard_error;
    return fails ? run->standard_error : run->standard_output;
  };
  const auto conversation_of = [&](const std::string& user) {
    auto id = backend_->query(
        "select id from local_conversations where user_id = '" + user + "' and contact_id = 'c'",
        database);
    return id.substr(0, id.size() - 1);
  };
  const std::string stored = rows();
  const std::string rules = security();
  // Makes sure the listing really contains a known policy; two empty listings would compare as
  // equal and prove nothing.
  ASSERT_NE(rules.find("own messages"), std::string::npos) << rules;

  backend_->psql({"-f", source + "/backend/schema.sql"}, database);
  EXPECT_EQ(rows(), stored);
  EXPECT_EQ(security(), rules);

  // Each user sees their own rows only, and writes no row for another.
  EXPECT_EQ(as_user(one, "select count(*) from local_messages"), "4\n");
  EXPECT_EQ(as_user(two, "select user_id, contact_id from local_conversations"), two + "|c\n");
  const std::string insert =
      "insert into local_messages (user_id, platform, external_id, conversation_id, "
      "\"timestamp\", is_from_me, sender_id, content, media_url, sender_name, status) values ";
  EXPECT_NE(as_user(one,
                    insert + "('" + two + "', 'imessage', 'x', '" + conversation_of(two) +
                        "', now(), false, null, 'forged', null, null, 'read')",
                    true)
                .find("row-level security"),
            std::string::npos);
  // The row names the caller as its user but points into the other user's conversation. Checking
  // user_id alone would let it in, so the policy has to look at the conversation's owner too. The
  // id is fetched as the database owner, since the caller cannot see it.
  EXPECT_NE(as_user(one,
                    insert + "('" + one + "', 'imessage', 'x', '" + conversation_of(two) +
                        "', now(), false, null, 'into their chat', null, null, 'read')",
                    true)
                .find("row-level security"),
            std::string::npos);

  // The first uploads under identifiers adopt the stored rows: the edited
  // text replaces the old one, the photos take one row each, a new message
  // adds one, and the other user's rows are untouched.
  const std::string c1 = conversation_of(one);
  // content and media are pasted in as SQL expressions, so the caller writes the quotes itself and
  // can pass null. The sender is +1555 even for sent messages.
  const auto row = [&](const std::string& id, const std::string& at, bool mine,
                       const std::string& content, const std::string& media) {
    return "('" + one + "', 'imessage', '" + id + "', '" + c1 + "', '" + at + "', " +
           (mine ? "true" : "false") + ", '+1555', " + content + ", " + media +
           ", 'Alice', 'read')";
  };
  // A plain insert without a conflict clause, so matching the legacy rows has to happen inside the
  // database. "bye" was stored with a null sender and other text, yet must be adopted; the two
  // photos share their second and must each take the row with their own file name.
  as_user(one, insert + row("g-hello", "2024-01-01T10:00:00Z", false, "'hello'", "null") + ", " +
                   row("g-bye", "2024-01-01T10:01:00Z", true, "'bye (edited)'", "null") + ", " +
                   row("g-photo2", "2024-01-01T10:02:00Z", false, "null", "'IMG_2.jpeg'") + ", " +
                   row("g-photo1", "2024-01-01T10:02:00Z", false, "null", "'IMG_1.jpeg'") + ", " +
                   row("g-new", "2024-01-01T10:03:00Z", false, "'new'", "null"));
  // A missing identifier prints as a dash. The other user keeps four such rows; the caller has
  // none left, but five identified ones: four adopted and one new.
  const std::string adopted =
      "select user_id = '" + one +
      "', coalesce(external_id, '-'), coalesce(content, media_url) from local_messages "
      "order by 1, 2, 3";
  EXPECT_EQ(backend_->query(adopted, database),
            "f|-|IMG_1.jpeg\nf|-|IMG_2.jpeg\nf|-|bye\nf|-|hello\n"
            "t|g-bye|bye (edited)\nt|g-hello|hello\nt|g-new|new\nt|g-photo1|IMG_1.jpeg\n"
            "t|g-photo2|IMG_2.jpeg\n");
  // Sent again, changed: the same row.
  as_user(one, insert + row("g-hello", "2024-01-01T10:00:00Z", false, "'hello!'", "null"));
  EXPECT_EQ(backend_->query("select count(*), string_agg(content, ',') from local_messages "
                            "where external_id = 'g-hello'",
                            database),
            "1|hello!\n");

  // Applied once more: nothing changes, rows, numbering and rules included.
  const auto everything = [&] {
    // Adds row_id, identifiers, indexes, triggers and column definitions to the earlier listings,
    // so rows that were renumbered or objects created a second time under another name would show.
    return backend_->query(
               "select row_id, user_id, platform, external_id, conversation_id, "
               "\"timestamp\", content, media_url, reactions, attachments "
               "from local_messages order by row_id",
               database) +
           rows() + security() +
           backend_->query(
               "select indexname, indexdef from pg_indexes where schemaname = "
               "'public' order by 1; "
               "select tgname, tgrelid::regclass from pg_trigger where not "
               "tgisinternal order by 1; "
               "select table_name, column_name, data_type, column_default, "
               "is_nullable from information_schema.columns where table_schema = "
               "'public' order by 1, 2",
               database);
  };
  // Taken after the uploads, so the second application meets rows that already have identifiers as
  // well as the other user's that do not.
  const std::string upgraded = everything();
  backend_->psql({"-f", source + "/backend/schema.sql"}, database);
  EXPECT_EQ(everything(), upgraded);
  // PostgreSQL refuses to drop a database that is in use. Each query above ran in a psql process
  // of its own that has ended, so no session is left on it.
  backend_->query("drop database migration", "postgres");
}

}  // namespace
}  // namespace keelhaven::supabase_sync
