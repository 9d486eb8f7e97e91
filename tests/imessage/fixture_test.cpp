// The generated benchmark database is only read by the benchmark; this keeps
// its generator honest on a small shape.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>

#include "imessage/imessage.h"
#include "support/messages_db.h"

namespace keelhaven::imessage {
namespace {

std::int64_t scalar(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    value = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return value;
}

TEST(LargeMessagesDb, IsSkewedConsistentAndReadable) {
  testing::TempHome home;
  auto generated = testing::generate_large_messages_db(
      home.chat_db_path(), {.chats = 100, .messages = 5000, .messages_in_wal = 300, .seed = 7});
  ASSERT_TRUE(generated) << generated.error();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(home.chat_db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chat"), 100);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM message"), 5000);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM chat_message_join"), 5000);
  // The busiest chat holds a large share; some chats hold nothing.
  EXPECT_GT(scalar(db,
                   "SELECT MAX(n) FROM (SELECT COUNT(*) n FROM chat_message_join "
                   "GROUP BY chat_id)"),
            1000);
  EXPECT_GT(scalar(db,
                   "SELECT COUNT(*) FROM chat WHERE ROWID NOT IN "
                   "(SELECT chat_id FROM chat_message_join)"),
            0);
  EXPECT_EQ(scalar(db,
                   "SELECT COUNT(*) FROM chat_message_join j JOIN message m "
                   "ON m.ROWID = j.message_id WHERE j.message_date IS NOT m.date"),
            0);
  EXPECT_GT(scalar(db, "SELECT COUNT(*) FROM message_attachment_join"), 0);
  EXPECT_GT(scalar(db, "SELECT COUNT(*) FROM sqlite_stat1"), 0);
  // As a current Mac keeps it: WAL mode with the newest rows still in the
  // log, participants for every chat, and most bodies only archived.
  EXPECT_EQ(testing::messages_in_main_file(home.chat_db_path(), home.path()), 4700);
  EXPECT_EQ(scalar(db,
                   "SELECT COUNT(*) FROM chat WHERE ROWID NOT IN "
                   "(SELECT chat_id FROM chat_handle_join)"),
            0);
  EXPECT_GT(scalar(db,
                   "SELECT MIN(n) FROM (SELECT COUNT(*) n FROM chat_handle_join j JOIN chat c "
                   "ON c.ROWID = j.chat_id WHERE c.style = 43 GROUP BY c.ROWID)"),
            2);
  const std::int64_t body_only = scalar(db,
                                        "SELECT COUNT(*) FROM message WHERE text IS NULL AND "
                                        "typeof(attributedBody) = 'blob'");
  EXPECT_GT(body_only, 5000 * 55 / 100);
  EXPECT_LT(body_only, 5000 * 65 / 100);
  sqlite3_close(db);

  const auto busiest = testing::busiest_chat_identifier(home.chat_db_path());
  ASSERT_TRUE(busiest) << busiest.error();
  auto conversations = read_conversations(100);
  ASSERT_TRUE(conversations) << conversations.error();
  EXPECT_EQ(conversations->size(), 100u);
  auto messages = read_messages(*busiest, std::uint64_t{1} << 63);
  ASSERT_TRUE(messages) << messages.error();
  EXPECT_GT(messages->size(), 1000u);
  // Every body reads back, whichever column holds it (attachments alone
  // leave no text); and the rest of what Messages writes is there: a tenth
  // of the rows are reactions, and there are edits, replies, several
  // attachments, delivery states.
  std::map<std::string, int> seen;
  for (const auto& message : *messages) {
    if (message.attachments.empty()) {
      EXPECT_TRUE(message.content.has_value()) << message.id;
    }
    seen["reactions"] += static_cast<int>(message.reactions.size());
    seen["edited"] += message.edited_at.has_value();
    seen["replies"] += message.reply_to.has_value();
    seen["several attachments"] += message.attachments.size() > 1;
    seen["read"] += message.delivery == "read";
  }
  for (const auto& [what, count] : seen) EXPECT_GT(count, 0) << what;
  sqlite3* reopened = nullptr;
  ASSERT_EQ(sqlite3_open_v2(home.chat_db_path().c_str(), &reopened, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  const std::int64_t reactions =
      scalar(reopened, "SELECT COUNT(*) FROM message WHERE associated_message_type >= 2000");
  EXPECT_GT(reactions, 5000 * 8 / 100);
  EXPECT_LT(reactions, 5000 * 12 / 100);
  EXPECT_GT(scalar(reopened, "SELECT COUNT(*) FROM message WHERE item_type != 0"), 0);
  sqlite3_close(reopened);
}

}  // namespace
}  // namespace keelhaven::imessage
