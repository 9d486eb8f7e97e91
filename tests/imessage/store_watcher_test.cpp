// The store watcher on real files: a writer connection that stays open (as
// Messages does, so new rows live only in chat.db-wal), GIO's monitors, the
// worker thread. Waits are for conditions and bounded; nothing here
// measures time.
#include "imessage/store_watcher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/serial_worker.h"
#include "imessage/imessage.h"
#include "support/collector.h"
#include "support/messages_db_test.h"

namespace keelhaven::imessage {
namespace {

using namespace std::chrono_literals;
using testing::MessagesDb;

constexpr std::int64_t kSecond = 1000000000;

std::vector<std::string> ids(const std::vector<NewMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.chat_id + " " + m.message.id);
  return out;
}

std::string imsg(std::int64_t rowid) { return "imsg_" + std::to_string(rowid); }

class StoreWatcherTest : public testing::MessagesDbTest {
 protected:
  std::unique_ptr<StoreWatcher> watch(StoreWatcher::Options options = {}) {
    auto watcher = std::make_unique<StoreWatcher>(
        home_.chat_db_path(), worker_,
        [this](const NewMessage& message) { collected_.add(message); }, options);
    EXPECT_TRUE(watcher->wait_ready(20s));
    return watcher;
  }

  // Adds messages to `chat` until the watcher reports one of them, which
  // shows that it has its position on the store: whatever is added from then
  // on is reported. Each waits `pause` for its event before the next comes
  // (longer than the watcher's settle time, so that a new store gets quiet).
  void until_reported(MessagesDb& db, std::int64_t chat, std::chrono::milliseconds pause = 50ms) {
    for (int i = 0; i < 100; ++i) {
      const std::string probe = imsg(db.add_message({.chat = chat, .text = "probe"}));
      const auto before = collected_.items().size();
      for (const auto& event : collected_.wait_for(before + 1, pause)) {
        if (event.message.id == probe) return;
      }
    }
    ADD_FAILURE() << "no message added was reported";
  }

  base::SerialWorker worker_{"test-reader"};
  testing::Collector<NewMessage> collected_;
};

TEST_F(StoreWatcherTest, RowsOnlyInTheLogAreReportedOnceEachAsTheReaderGivesThem) {
  auto& db = *db_;
  const auto alice = db.add_handle({.id = "+1555"});
  const auto one = db.add_chat({.chat_identifier = "+1555"});
  const auto group = db.add_chat({.chat_identifier = "chat42", .style = 43});
  db.add_message({.chat = one, .text = "before", .date = 1 * kSecond});
  ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  const auto watcher = watch();

  const auto body_only =
      db.add_message({.chat = one,
                      .handle_id = alice,
                      .text = nullptr,
                      .date = 2 * kSecond,
                      .is_read = 0,
                      .attributed_body = testing::body("hello \xf0\x9f\x91\x8b")});
  const auto photo = db.add_message(
      {.chat = group, .handle_id = alice, .date = 3 * kSecond, .cache_has_attachments = 1});
  db.add_attachment({.message = photo});
  const auto both =
      db.add_message({.chat = one, .text = "to both", .is_from_me = 1, .date = 4 * kSecond});
  db.link_chat_message(group, both, 4 * kSecond);
  ASSERT_EQ(testing::messages_in_main_file(home_.chat_db_path(), home_.path()), 1);

  const auto got = collected_.wait_for(4);
  EXPECT_EQ(ids(got), (std::vector<std::string>{"+1555 " + imsg(body_only), "chat42 " + imsg(photo),
                                                "+1555 " + imsg(both), "chat42 " + imsg(both)}));
  // Each message exactly as the reader gives it for its chat.
  for (const auto& event : got) {
    auto page = read_messages(event.chat_id, 50);
    ASSERT_TRUE(page) << page.error();
    const auto same = std::find_if(page->begin(), page->end(),
                                   [&](const auto& m) { return m.id == event.message.id; });
    ASSERT_NE(same, page->end());
    EXPECT_EQ(Json(event.message).dump(), Json(*same).dump());
  }
  EXPECT_EQ(got[0].message.content, "hello \xf0\x9f\x91\x8b");
  EXPECT_EQ(got[1].message.content_type, "image");
}

TEST_F(StoreWatcherTest, ChangesToExistingRowsReportNothing) {
  auto& db = *db_;
  const auto chat = db.add_chat({.chat_identifier = "+1"});
  const auto old = db.add_message({.chat = chat, .text = "old", .is_read = 0});
  const auto watcher = watch();
  ASSERT_TRUE(db.exec("UPDATE message SET is_read = 1, date_read = 5 WHERE ROWID = " +
                      std::to_string(old)));
  ASSERT_TRUE(db.exec("UPDATE chat SET display_name = 'Renamed'"));
  const auto fresh = db.add_message({.chat = chat, .text = "new"});
  const auto got = collected_.wait_for(1);
  EXPECT_EQ(ids(got), (std::vector<std::string>{"+1 " + imsg(fresh)}));
}

TEST_F(StoreWatcherTest, MissingAndReplacedFilesAreSurvivedWithoutFloods) {
  db_->close();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(home_.chat_db_path() + suffix);
  }
  std::filesystem::remove_all(home_.path() + "/Library");
  // Written in place, a store's history is told from news by the time it
  // has been left alone: long enough here that a loaded machine does not
  // pause the writer for as long.
  constexpr auto kSettle = 250ms;
  const auto watcher = watch({.poll = 100ms, .settle = kSettle});

  // The store appears with history, is replaced by another whose history
  // has higher ROWIDs, goes, and comes back: none of the history is news.
  const auto store_with_history = [&](const char* chat_identifier, std::int64_t first_rowid) {
    auto created = MessagesDb::create(home_.chat_db_path());
    ASSERT_TRUE(created) << created.error();
    db_.emplace(std::move(*created));
    const auto chat = db_->add_chat({.chat_identifier = chat_identifier});
    for (int i = 0; i < 5; ++i) db_->add_message({.rowid = first_rowid + i, .chat = chat});
    until_reported(*db_, chat, kSettle + 50ms);
  };
  store_with_history("+1", 1);
  db_->close();
  store_with_history("+2", 100);
  db_->close();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(home_.chat_db_path() + suffix);
  }
  store_with_history("+3", 200);

  std::set<std::string> reported;
  for (const auto& event : collected_.items()) {
    EXPECT_EQ(event.message.content, "probe") << event.message.id;
    EXPECT_TRUE(reported.insert(event.message.id).second) << event.message.id;
  }
}

TEST_F(StoreWatcherTest, AStoreReplacedRightAfterACommitLosesNothing) {
  const auto watcher = watch({.settle = 20ms});
  std::vector<std::string> committed;
  for (int attempt = 0; attempt < 20; ++attempt) {
    until_reported(*db_, db_->add_chat({.chat_identifier = "+" + std::to_string(attempt)}));
    // The next store, made beside this one and closed.
    const std::string next = home_.path() + "/next.db";
    {
      auto made = MessagesDb::create(next);
      ASSERT_TRUE(made) << made.error();
      const auto chat = made->add_chat({.chat_identifier = "history"});
      for (int i = 0; i < 3; ++i)
        made->add_message({.rowid = 1000 * (attempt + 1) + i, .chat = chat});
    }
    const auto chat = db_->add_chat({.chat_identifier = "last of " + std::to_string(attempt)});
    committed.push_back(imsg(db_->add_message({.chat = chat, .text = "committed"})));
    std::this_thread::sleep_for(2ms);  // the replacement's timing, not a wait for a result
    // The writer goes, leaving the commit in the log; the store is replaced
    // as a whole: its log and index go and the next file is renamed over it.
    db_->close_leaving_log();
    std::filesystem::remove(home_.chat_db_path() + "-wal");
    std::filesystem::remove(home_.chat_db_path() + "-shm");
    ASSERT_EQ(std::rename(next.c_str(), home_.chat_db_path().c_str()), 0);
    auto reopened = MessagesDb::open(home_.chat_db_path());
    ASSERT_TRUE(reopened) << reopened.error();
    db_.emplace(std::move(*reopened));
  }
  until_reported(*db_, db_->add_chat({.chat_identifier = "+last"}));

  std::vector<std::string> got;
  std::set<std::string> reported;
  for (const auto& event : collected_.items()) {
    if (event.message.content == "committed") got.push_back(event.message.id);
    EXPECT_NE(event.chat_id, "history") << event.message.id;
    EXPECT_TRUE(reported.insert(event.chat_id + " " + event.message.id).second) << event.message.id;
  }
  EXPECT_EQ(got, committed);
}

TEST_F(StoreWatcherTest, ARowThatCannotBeReadIsReadAgainNotSkipped) {
  auto& db = *db_;
  const auto chat = db.add_chat({.chat_identifier = "+1"});
  testing::Collector<std::string> errors;
  const auto watcher = watch({.on_error = [&](const std::string& error) { errors.add(error); }});
  // The message and, in the same commit, a fault that fails reading its
  // chats at run time.
  ASSERT_TRUE(db.exec("BEGIN"));
  const auto added = db.add_message({.chat = chat});
  ASSERT_TRUE(db.exec(R"sql(
    ALTER TABLE chat_message_join RENAME TO join_rows;
    CREATE VIEW chat_message_join AS SELECT chat_id,
      abs(-9223372036854775808) + message_id AS message_id, message_date FROM join_rows;
    COMMIT;)sql"));
  EXPECT_EQ(errors.wait_for(1), std::vector<std::string>{"Query error: integer overflow"});
  EXPECT_TRUE(collected_.items().empty());

  ASSERT_TRUE(
      db.exec("DROP VIEW chat_message_join; ALTER TABLE join_rows RENAME TO chat_message_join;"));
  EXPECT_EQ(ids(collected_.wait_for(1)), std::vector<std::string>{"+1 " + imsg(added)});
}

TEST_F(StoreWatcherTest, TheNewestMessagesDeletedIsTheSameStore) {
  auto& db = *db_;
  const auto chat = db.add_chat({.chat_identifier = "+1"});
  db.add_message({.chat = chat});
  const auto newest = db.add_message({.chat = chat});
  const auto position = newest_position(home_.chat_db_path());
  ASSERT_TRUE(position) << position.error();
  ASSERT_EQ(position->rowid, newest);
  ASSERT_TRUE(db.exec("DELETE FROM chat_message_join WHERE message_id = " + std::to_string(newest) +
                      "; DELETE FROM message WHERE ROWID = " + std::to_string(newest)));
  auto page = read_messages_after(home_.chat_db_path(), *position, 10);
  ASSERT_TRUE(page) << page.error();
  EXPECT_FALSE(page->other_store);
  const auto next = db.add_message({.chat = chat});
  page = read_messages_after(home_.chat_db_path(), *position, 10);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(ids(page->messages), std::vector<std::string>{"+1 " + imsg(next)});
}

TEST_F(StoreWatcherTest, ACommitReadableOnlyAWhileAfterItsWriteIsReportedWithoutThePoll) {
  // A writer that keeps the store open and syncs every commit, each sync
  // taking 40 ms (as full syncs on a Mac can): a commit's log write, which
  // the monitors report, comes that long before the commit can be read.
  if (auto probe = base::run_captured("strace", {"-o", "/dev/null", "true"});
      !probe || probe->exit_code != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  auto& db = *db_;
  const auto chat = db.add_chat({.chat_identifier = "+1"});
  auto writer =
      base::spawn_piped("strace", {"-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync,fdatasync",
                                   "-e", "inject=fsync,fdatasync:delay_exit=40000", "sqlite3",
                                   "-bail", home_.chat_db_path()});
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(
      base::write_all(writer->stdin_write.get(), ".timeout 5000\nPRAGMA synchronous = FULL;\n"));
  const auto watcher = watch({.poll = std::chrono::hours(1)});  // no safety net
  std::vector<std::string> expected;
  for (int i = 1; i <= 3; ++i) {
    const std::string guid = "slow-" + std::to_string(i);
    ASSERT_TRUE(base::write_all(writer->stdin_write.get(),
                                "BEGIN; INSERT INTO message (guid, text, date) VALUES ('" + guid +
                                    "', 'slow', 0); INSERT INTO chat_message_join VALUES (" +
                                    std::to_string(chat) + ", last_insert_rowid(), 0); COMMIT;\n"));
    // Each alone: nothing written after it would notice it instead.
    const auto got = collected_.wait_for(i, 5s);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(i)) << "commit " << i << " was not reported";
    EXPECT_EQ(got.back().message.content, "slow");
  }
  writer->stdin_write.reset();
  int status = 0;
  waitpid(writer->pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(StoreWatcherTest, ABurstArrivesWholeAndInOrderAPageAtATime) {
  auto& db = *db_;
  const auto chat = db.add_chat({.chat_identifier = "+1"});
  const auto watcher = watch({.page_rows = 64});
  constexpr int kBurst = 3000;
  ASSERT_TRUE(db.exec("BEGIN"));
  std::vector<std::string> expected;
  for (int i = 0; i < kBurst; ++i) {
    expected.push_back("+1 " + imsg(db.add_message({.chat = chat, .date = i * kSecond})));
  }
  ASSERT_TRUE(db.exec("COMMIT"));
  EXPECT_EQ(ids(collected_.wait_for(kBurst)), expected);
}

TEST_F(StoreWatcherTest, NothingIsReportedAfterTheWatcherIsGone) {
  auto& db = *db_;
  const auto chat = db.add_chat({.chat_identifier = "+1"});
  {
    const auto watcher = watch();
    db.add_message({.chat = chat});
    collected_.wait_for(1);
  }
  const auto after = db.add_message({.chat = chat});
  // A watcher started now reports what comes next, and the gone one's
  // checks of the same changes would have run by then.
  testing::Collector<NewMessage> later;
  StoreWatcher second(home_.chat_db_path(), worker_,
                      [&](const NewMessage& message) { later.add(message); });
  ASSERT_TRUE(second.wait_ready(20s));
  const auto next = db.add_message({.chat = chat});
  EXPECT_EQ(ids(later.wait_for(1)), std::vector<std::string>{"+1 " + imsg(next)});
  EXPECT_EQ(collected_.items().size(), 1u) << imsg(after);
}

// The writes a Mac makes to messages already there, live on a WAL store, each
// raise exactly one update with the new state and no new-message event; a
// probe message after each shows that nothing else came meanwhile.
TEST_F(StoreWatcherTest, EachChangeAMacWritesIsOneUpdateAndNoNewMessage) {
  auto& db = *db_;
  const auto alice = db.add_handle({.id = "+1555"});
  const auto chat = db.add_chat({.chat_identifier = "+1555"});
  const auto theirs = db.add_message(
      {.chat = chat, .handle_id = alice, .text = "On my way", .date = 1 * kSecond, .guid = "T"});
  const auto mine = db.add_message({.chat = chat,
                                    .handle_id = alice,
                                    .text = "Meet at 6",
                                    .is_from_me = 1,
                                    .date = 2 * kSecond,
                                    .is_delivered = 0});
  testing::Collector<NewMessage> updates;
  StoreWatcher::Options options;
  options.on_update = [&updates](const NewMessage& message) { updates.add(message); };
  const auto watcher = watch(options);
  // Each probe is waited for until it comes: the next event is its.
  until_reported(db, chat, 20s);

  auto set = [&](const std::string& sql) { ASSERT_TRUE(db.exec(sql)) << sql; };
  const std::string where_mine = " WHERE ROWID = " + std::to_string(mine);
  std::int64_t love = 0;
  struct Step {
    const char* name;
    std::function<void()> write;
    std::int64_t message;
    std::function<void(const IMessageMessage&)> check;
  };
  const std::vector<Step> steps = {
      {"a reaction arrives",
       [&] {
         love = db.add_message({.chat = chat,
                                .handle_id = alice,
                                .date = 3 * kSecond,
                                .associated_message_guid = "p:0/T",
                                .associated_message_type = 2000});
       },
       theirs,
       [](const IMessageMessage& m) {
         ASSERT_EQ(m.reactions.size(), 1u);
         EXPECT_EQ(m.reactions[0].type, "love");
       }},
      {"taken back: deleted, and its removal written",
       [&] {
         set("BEGIN; DELETE FROM message WHERE ROWID = " + std::to_string(love));
         db.add_message({.chat = chat,
                         .handle_id = alice,
                         .date = 4 * kSecond,
                         .associated_message_guid = "p:0/T",
                         .associated_message_type = 3000});
         set("COMMIT");
       },
       theirs, [](const IMessageMessage& m) { EXPECT_TRUE(m.reactions.empty()); }},
      {"edited",
       [&] {
         ASSERT_TRUE(db.query_integer(
             "UPDATE message SET attributedBody = ?1, date_edited = ?2" + where_mine,
             {testing::body("Meet at 7"), 5 * kSecond}));
       },
       mine,
       [](const IMessageMessage& m) {
         EXPECT_EQ(m.content, "Meet at 7");
         EXPECT_TRUE(m.edited_at.has_value());
       }},
      {"failed", [&] { set("UPDATE message SET error = 4" + where_mine); }, mine,
       [](const IMessageMessage& m) { EXPECT_EQ(m.delivery, "failed"); }},
      {"retried and delivered",
       [&] {
         set("UPDATE message SET error = 0, is_delivered = 1, date_delivered = " +
             std::to_string(6 * kSecond) + where_mine);
       },
       mine, [](const IMessageMessage& m) { EXPECT_EQ(m.delivery, "delivered"); }},
      {"read",
       [&] { set("UPDATE message SET date_read = " + std::to_string(7 * kSecond) + where_mine); },
       mine, [](const IMessageMessage& m) { EXPECT_EQ(m.delivery, "read"); }},
  };
  for (const Step& step : steps) {
    const std::size_t news_before = collected_.items().size();
    const std::size_t updates_before = updates.items().size();
    step.write();
    const auto got = updates.wait_for(updates_before + 1);
    ASSERT_EQ(got.size(), updates_before + 1) << step.name;
    EXPECT_EQ(got.back().message.id, imsg(step.message)) << step.name;
    step.check(got.back().message);
    // The update is the message as the page reads it now.
    auto page = read_messages("+1555", 100);
    ASSERT_TRUE(page) << page.error();
    const auto same = std::find_if(page->begin(), page->end(),
                                   [&](const auto& m) { return m.id == imsg(step.message); });
    ASSERT_NE(same, page->end());
    EXPECT_EQ(Json(got.back().message).dump(), Json(*same).dump()) << step.name;
    // Nothing more: the probe's event comes after anything the step raised.
    until_reported(db, chat, 20s);
    EXPECT_EQ(updates.items().size(), updates_before + 1) << step.name;
    for (std::size_t i = news_before; i < collected_.items().size(); ++i) {
      EXPECT_EQ(collected_.items()[i].message.content, "probe") << step.name;
    }
  }
}

}  // namespace
}  // namespace keelhaven::imessage
