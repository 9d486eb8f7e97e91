// The index-driven reads against the reference statements: the same answers
// (order, ties, NULLs, dropped rows, limits) on a generated store and on a
// store built to hold every awkward case, and the reference statements
// wherever the store lacks what the fast reads need.
#include "imessage/fast_reads.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "imessage/imessage.h"
#include "support/messages_db_test.h"

namespace keelhaven::imessage {
namespace {

using detail::ReadPath;
using testing::MessagesDb;
using testing::SqlValue;

constexpr std::int64_t kSecond = 1000000000;
const std::uint64_t kLimits[] = {
    0, 1, 2, 3, 50, std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()};

std::vector<std::string> all_identifiers(const std::string& path) {
  std::vector<std::string> ids;
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(
      db, "SELECT DISTINCT chat_identifier FROM chat WHERE typeof(chat_identifier) = 'text'", -1,
      &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return ids;
}

// Compares both paths on every limit, for the conversation list and for the
// messages of each of `chats`. Returns how many reads the fast path answered.
int expect_same_answers(const std::vector<std::string>& chats) {
  int fast = 0;
  for (const std::uint64_t limit : kLimits) {
    ReadPath used = ReadPath::reference;
    auto quick = detail::read_conversations(limit, ReadPath::fastest, &used);
    auto reference = detail::read_conversations(limit, ReadPath::reference);
    EXPECT_TRUE(quick && reference);
    if (!quick || !reference) return fast;
    EXPECT_EQ(Json(*quick).dump(), Json(*reference).dump()) << "conversations, limit " << limit;
    fast += used == ReadPath::fastest;
    for (const std::string& chat : chats) {
      auto quick_messages = detail::read_messages(chat, limit, ReadPath::fastest, &used);
      auto reference_messages = detail::read_messages(chat, limit, ReadPath::reference);
      EXPECT_TRUE(quick_messages && reference_messages);
      if (!quick_messages || !reference_messages) return fast;
      EXPECT_EQ(Json(*quick_messages).dump(), Json(*reference_messages).dump())
          << "messages of " << chat << ", limit " << limit;
      fast += used == ReadPath::fastest;
    }
  }
  return fast;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(FastReads, GeneratedStoreGivesTheReferenceAnswersAndIsLeftUntouched) {
  testing::TempHome home;
  auto generated = testing::generate_large_messages_db(
      home.chat_db_path(), {.chats = 80, .messages = 8000, .messages_in_wal = 500, .seed = 11});
  ASSERT_TRUE(generated) << generated.error();
  auto chats = all_identifiers(home.chat_db_path());
  chats.push_back("no such chat");
  const std::string main_before = file_bytes(home.chat_db_path());
  const std::string wal_before = file_bytes(home.chat_db_path() + "-wal");
  ASSERT_FALSE(wal_before.empty());

  const int fast = expect_same_answers(chats);
  // Every read but those of the rare chats with tied dates went the fast way.
  EXPECT_GT(fast, static_cast<int>(std::size(kLimits) * chats.size() * 9 / 10));

  // Reading wrote nothing: neither file changed.
  EXPECT_TRUE(file_bytes(home.chat_db_path()) == main_before);
  EXPECT_TRUE(file_bytes(home.chat_db_path() + "-wal") == wal_before);
}

using FastReadsFixture = testing::MessagesDbTest;

TEST_F(FastReadsFixture, AwkwardStoreGivesTheReferenceAnswers) {
  auto& d = db();
  const auto alice = d.add_handle({.id = "+1001"});
  // Chats of equal newest dates (kept in scan order), undated chats, a chat
  // whose newest date is shared by three messages inserted out of ROWID
  // order, NULL and REAL dates, a TEXT date (sorted above every number, its
  // row dropped after the limit), an undecodable chat at the window's edge,
  // a message in two chats, and unread counts over both.
  const auto tie_a = d.add_chat({.chat_identifier = "+2001"});
  const auto tie_b = d.add_chat({.chat_identifier = "+2002"});
  d.add_chat({.chat_identifier = "+2003", .display_name = "empty"});
  const auto tied_top = d.add_chat({.chat_identifier = "+2004"});
  const auto null_dates = d.add_chat({.chat_identifier = "+2005"});
  const auto real_dates = d.add_chat({.chat_identifier = "+2006"});
  const auto text_date = d.add_chat({.chat_identifier = "+2007"});
  const auto bad_style = d.add_chat({.chat_identifier = "+2008", .style = "x"});
  const auto shared = d.add_chat({.chat_identifier = "+2009"});
  d.add_chat({.chat_identifier = nullptr});
  d.add_chat({.chat_identifier = "+2010"});

  d.add_message({.chat = tie_a, .text = "a", .date = 50 * kSecond});
  d.add_message({.chat = tie_b, .text = "b", .date = 50 * kSecond, .is_read = 0});
  for (const std::int64_t rowid : {300, 100, 200}) {
    d.add_message({.rowid = rowid,
                   .chat = tied_top,
                   .handle_id = alice,
                   .text = nullptr,
                   .date = 40 * kSecond,
                   .is_read = 0,
                   .attributed_body = testing::body("tied " + std::to_string(rowid))});
  }
  d.add_message({.chat = tied_top, .text = "older", .date = 10 * kSecond});
  d.add_message({.chat = null_dates, .text = "null 1", .date = nullptr});
  d.add_message({.chat = null_dates, .text = "null 2", .date = nullptr});
  d.add_message({.chat = real_dates, .text = "real", .date = 30.5 * kSecond});
  d.add_message({.chat = real_dates, .text = "integer", .date = 30 * kSecond});
  d.add_message({.chat = text_date, .text = "text date", .date = "soon"});
  d.add_message({.chat = text_date, .text = "numeric", .date = 20 * kSecond});
  d.add_message({.chat = bad_style, .text = "dropped", .date = 45 * kSecond});
  const auto both =
      d.add_message({.chat = shared, .text = "twice", .date = 35 * kSecond, .is_read = 0});
  d.link_chat_message(tie_a, both, 35 * kSecond);
  d.add_message(
      {.chat = shared, .text = "unread mine", .is_from_me = 1, .date = 34 * kSecond, .is_read = 0});
  // Reactions: a chat of reactions alone (undated, as a chat without
  // messages), one whose newest rows are unread reactions above a message,
  // and reactions sharing the date that decides a chat's place.
  const auto only_reactions = d.add_chat({.chat_identifier = "+2011"});
  const auto reacted = d.add_chat({.chat_identifier = "+2012"});
  const auto target = d.add_message(
      {.chat = reacted, .text = "target", .date = 48 * kSecond, .guid = "AWKWARD-TARGET"});
  (void)target;
  for (const auto& [chat, date] : {std::pair{only_reactions, 70}, std::pair{reacted, 70},
                                   std::pair{reacted, 48}, std::pair{tie_a, 50}}) {
    d.add_message({.chat = chat,
                   .handle_id = alice,
                   .date = date * kSecond,
                   .is_read = 0,
                   .associated_message_guid = "p:0/AWKWARD-TARGET",
                   .associated_message_type = 2001});
  }
  ASSERT_TRUE(d.analyze());

  auto chats = all_identifiers(home_.chat_db_path());
  const int fast = expect_same_answers(chats);
  EXPECT_GT(fast, 0);

  ReadPath used = ReadPath::reference;
  ASSERT_TRUE(detail::read_conversations(50, ReadPath::fastest, &used));
  EXPECT_EQ(used, ReadPath::fastest);
  // The tied chat's page comes from the reference statement, the others
  // from the index.
  ASSERT_TRUE(detail::read_messages("+2004", 50, ReadPath::fastest, &used));
  EXPECT_EQ(used, ReadPath::reference);
  ASSERT_TRUE(detail::read_messages("+2006", 50, ReadPath::fastest, &used));
  EXPECT_EQ(used, ReadPath::fastest);
  // A page that ends before the tied messages does not need the reference.
  d.add_message({.chat = tied_top, .text = "newest", .date = 60 * kSecond});
  ASSERT_TRUE(detail::read_messages("+2004", 1, ReadPath::fastest, &used));
  EXPECT_EQ(used, ReadPath::fastest);
}

TEST_F(FastReadsFixture, DuplicateIdentifiersAndDanglingEntriesUseTheReference) {
  auto& d = db();
  const auto first = d.add_chat({.chat_identifier = "+1", .service_name = "iMessage"});
  const auto second = d.add_chat({.chat_identifier = "+1", .service_name = "SMS"});
  d.add_message({.chat = first, .text = "imessage", .date = 2 * kSecond});
  d.add_message({.chat = second, .text = "sms", .date = 1 * kSecond});
  d.link_chat_message(second, 999, 3 * kSecond);  // no such message, and the newest entry
  ReadPath used = ReadPath::fastest;
  auto list = detail::read_messages("+1", 50, ReadPath::fastest, &used);
  ASSERT_TRUE(list);
  EXPECT_EQ(used, ReadPath::reference);
  EXPECT_EQ(list->size(), 2u);
  auto conversations = detail::read_conversations(50, ReadPath::fastest, &used);
  ASSERT_TRUE(conversations);
  EXPECT_EQ(used, ReadPath::reference);
  expect_same_answers({"+1"});
}

TEST_F(FastReadsFixture, StoresWithoutWhatTheIndexReadsNeedUseTheReference) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"no (chat_id, message_date, message_id) index",
       "DROP INDEX chat_message_join_idx_message_date_id_chat_id"},
      {"no (is_read, is_from_me) index", "DROP INDEX message_idx_is_read"},
      {"no index of chat_message_join by message",
       "DROP INDEX chat_message_join_idx_message_id_only"},
      {"a partial index only",
       "DROP INDEX chat_message_join_idx_message_date_id_chat_id; CREATE INDEX partial_date ON "
       "chat_message_join(chat_id, message_date, message_id) WHERE chat_id > 100"},
      {"no message_date column",
       "DROP INDEX chat_message_join_idx_message_date_id_chat_id; ALTER TABLE chat_message_join "
       "DROP COLUMN message_date"},
      {"message_date off from message.date", "UPDATE chat_message_join SET message_date = 0"},
  };
  for (const Case& c : cases) {
    db().close();
    auto created = MessagesDb::create(home_.chat_db_path());
    ASSERT_TRUE(created);
    db_.emplace(std::move(*created));
    const auto chat = db().add_chat({.chat_identifier = "+1"});
    db().add_message({.chat = chat, .text = "first", .date = 1 * kSecond});
    db().add_message({.chat = chat,
                      .text = nullptr,
                      .date = 2 * kSecond,
                      .is_read = 0,
                      .attributed_body = testing::body("second")});
    ASSERT_TRUE(db().exec(c.sql)) << c.name;

    ReadPath used = ReadPath::fastest;
    auto conversations = detail::read_conversations(50, ReadPath::fastest, &used);
    ASSERT_TRUE(conversations) << c.name << ": " << conversations.error();
    EXPECT_EQ(used, ReadPath::reference) << c.name;
    ASSERT_EQ(conversations->size(), 1u) << c.name;
    EXPECT_EQ((*conversations)[0].last_message, "second") << c.name;
    EXPECT_EQ((*conversations)[0].unread_count, 1) << c.name;
    auto messages = detail::read_messages("+1", 50, ReadPath::fastest, &used);
    ASSERT_TRUE(messages) << c.name;
    EXPECT_EQ(used, ReadPath::reference) << c.name;
    ASSERT_EQ(messages->size(), 2u) << c.name;
    EXPECT_EQ((*messages)[0].content, "second") << c.name;
  }
}

}  // namespace
}  // namespace keelhaven::imessage
