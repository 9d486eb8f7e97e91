// The store watcher on real files: a writer connection that stays open (as
// Messages does, so new rows live only in chat.db-wal), GIO's monitors, the
// worker thread. Waits are bounded; nothing here measures time.
#include "imessage/store_watcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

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
  const auto watcher = watch({.poll = 100ms, .settle = 100ms});

  // The store appears with history: none of it is new.
  auto created = MessagesDb::create(home_.chat_db_path());
  ASSERT_TRUE(created);
  db_.emplace(std::move(*created));
  const auto chat = db_->add_chat({.chat_identifier = "+1"});
  for (int i = 0; i < 5; ++i) db_->add_message({.chat = chat});
  std::this_thread::sleep_for(500ms);  // several polls see the store as it is
  const auto first_new = db_->add_message({.chat = chat, .text = "first new"});
  EXPECT_EQ(ids(collected_.wait_for(1)), (std::vector<std::string>{"+1 " + imsg(first_new)}));

  // Replaced by another store whose old rows have higher ROWIDs.
  db_->close();
  created = MessagesDb::create(home_.chat_db_path());
  ASSERT_TRUE(created);
  db_.emplace(std::move(*created));
  const auto other = db_->add_chat({.chat_identifier = "+2"});
  for (int i = 0; i < 5; ++i) db_->add_message({.rowid = 100 + i, .chat = other});
  std::this_thread::sleep_for(500ms);
  const auto second_new = db_->add_message({.chat = other, .text = "second new"});
  EXPECT_EQ(ids(collected_.wait_for(2)),
            (std::vector<std::string>{"+1 " + imsg(first_new), "+2 " + imsg(second_new)}));

  // Gone again: nothing reported, nothing breaks.
  db_->close();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(home_.chat_db_path() + suffix);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(collected_.items().size(), 2u);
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
  db.add_message({.chat = chat});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(collected_.items().size(), 1u);
}

}  // namespace
}  // namespace keelhaven::imessage
