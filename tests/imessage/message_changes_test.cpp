// Changes to messages already in the store, as the watcher looks for them:
// each write a Mac makes (a reaction added or taken back, an edit, an unsend,
// a failed send and its retry, delivered, read) is one update with the new
// state, nothing is reported twice or at the start, and the memory kept
// stays within its window.
#include "imessage/message_changes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "imessage/imessage.h"
#include "support/messages_db_test.h"
#include "support/plist_writer.h"

namespace keelhaven::imessage {
namespace {

using testing::SqlValue;

// Dates in the store count nanoseconds, so a step at second 12 writes 12 * 1000000000 =
// 12000000000.
constexpr std::int64_t kSecond = 1000000000;

class MessageChangesTest : public testing::MessagesDbTest {
 protected:
  // MAX(ROWID) over an empty table is NULL, which gives a result without a value and so 0 here. A
  // query that fails also returns 0, but marks the test as failed first.
  std::int64_t newest() {
    auto rowid = db().query_integer("SELECT MAX(ROWID) FROM message");
    EXPECT_TRUE(rowid);
    return rowid && *rowid ? **rowid : 0;
  }

  // Looks for changes as the watcher does after reading the new rows.
  std::vector<NewMessage> look() {
    // The newest ROWID is read once and used both as the upper bound of this look and as the start
    // of the next, so no row falls between two looks or is covered by both.
    const std::int64_t last = newest();
    auto updates = changes_.read(home_.chat_db_path(), seen_, last);
    EXPECT_TRUE(updates) << updates.error();
    // This moves on even when the read failed, so one failure does not make the next look report
    // old rows as well.
    seen_ = last;
    return updates ? *updates : std::vector<NewMessage>{};
  }

  // Call this after the set-up rows are written: what is in the store now becomes the known state,
  // and later looks report differences from it.
  void start() {
    seen_ = newest();
    ASSERT_TRUE(changes_.baseline(home_.chat_db_path(), seen_));
  }

  // A failed ASSERT leaves this helper, not the test that called it; the failure is still
  // recorded, with the SQL that caused it.
  void exec(const std::string& sql) { ASSERT_TRUE(db().exec(sql)) << sql; }

  // This object carries the remembered state from one look to the next, so a test must keep using
  // the same one after start().
  MessageChanges changes_;
  std::int64_t seen_ = 0;
};

// The leading space lets callers append the clause directly to an UPDATE statement.
std::string where(std::int64_t rowid) { return " WHERE ROWID = " + std::to_string(rowid); }

TEST_F(MessageChangesTest, EachWriteOfAMacIsOneUpdateWithTheNewState) {
  const auto chat = db().add_chat({.chat_identifier = "+1555"});
  const auto group = db().add_chat({.chat_identifier = "chat9", .style = 43});
  const auto alice = db().add_handle({.id = "+1555"});
  const auto theirs = db().add_message(
      {.chat = chat, .handle_id = alice, .text = "On my way", .date = 1 * kSecond, .guid = "T"});
  // The received message now stands in two chats, so one change to it must come out as two
  // updates, one for each chat.
  db().link_chat_message(group, theirs, 1 * kSecond);
  // Own messages start without an error and undelivered, which leaves room for the failed,
  // delivered and read steps below to change them.
  auto own = [&](std::int64_t second, const char* text) {
    return db().add_message({.chat = chat,
                             .handle_id = alice,
                             .text = text,
                             .is_from_me = 1,
                             .date = second * kSecond,
                             .is_delivered = 0});
  };
  // Each of these messages serves particular steps: plan is edited, delivered and read, retry
  // fails and recovers, oops is unsent, and the last two share a read receipt.
  const auto plan = own(2, "Meet at 6");
  const auto retry = own(3, "Bring the tickets");
  const auto oops = own(4, "wrong chat");
  const auto first = own(5, "first");
  const auto second = own(6, "second");
  // Older reactions and failures are the state at the start, not changes.
  db().add_message({.chat = chat,
                    .handle_id = alice,
                    .date = 7 * kSecond,
                    .associated_message_guid = "p:0/T",
                    .associated_message_type = 2003});
  own(8, "failed long ago");
  // The row just added has the highest ROWID, so newest() finds it.
  exec("UPDATE message SET error = 4" + where(newest()));
  start();
  // A look right after the baseline must be silent, although the store already holds a reaction
  // and a failed send.
  EXPECT_TRUE(look().empty());

  struct Step {
    const char* name;
    std::function<void()> write;
    std::vector<std::string> updated;  // "chat id", in order
    // The default does nothing, so steps that expect no update, or have nothing more to check, can
    // leave it out.
    std::function<void(const IMessageMessage&)> check = [](const IMessageMessage&) {};
  };
  // The first step inserts the love reaction as the next row, so its ROWID is today's highest plus
  // one. The second step deletes by this number; an insert placed before the first step would make
  // it point at the wrong row.
  const std::string love_rowid = std::to_string(newest() + 1);
  const std::vector<Step> steps = {
      {"a reaction arrives",
       [&] {
         db().add_message({.chat = chat,
                           .handle_id = alice,
                           .date = 10 * kSecond,
                           .associated_message_guid = "p:0/T",
                           .associated_message_type = 2000});
       },
       {"+1555 imsg_" + std::to_string(theirs), "chat9 imsg_" + std::to_string(theirs)},
       [](const IMessageMessage& m) {
         // The laugh (2003) from the set-up comes first and the new love (2000) second, hence
         // index 1.
         ASSERT_EQ(m.reactions.size(), 2u);
         EXPECT_EQ(m.reactions[1].type, "love");
       }},
      {"it is taken back: the row deleted and its removal written",
       [&] {
         // Deletion and removal row share one transaction, and the look comes after COMMIT, so the
         // two writes count as one change. The removal's type is the reaction's plus 1000: 3000
         // takes back 2000.
         exec("BEGIN; DELETE FROM message WHERE ROWID = " + love_rowid + ";");
         db().add_message({.chat = chat,
                           .handle_id = alice,
                           .date = 11 * kSecond,
                           .associated_message_guid = "p:0/T",
                           .associated_message_type = 3000});
         exec("COMMIT");
       },
       {"+1555 imsg_" + std::to_string(theirs), "chat9 imsg_" + std::to_string(theirs)},
       [](const IMessageMessage& m) {
         ASSERT_EQ(m.reactions.size(), 1u);
         EXPECT_EQ(m.reactions[0].type, "laugh");
       }},
      {"an edit",
       [&] {
         // The history of part 0 holds the earlier text and its time. The part's range is start 0
         // and length 9, the length of "Meet at 7".
         const std::string summary = testing::plist::summary_info(
             {.edits = {{0, {{12 * kSecond, "Meet at 6"}}}}, .parts = {{0, {0, 9}}}});
         // The text column is left at "Meet at 6", so the expected "Meet at 7" can only come from
         // the new body. The blobs are bound as parameters, which is why this UPDATE goes through
         // query_integer.
         auto stmt = "UPDATE message SET date_edited = " + std::to_string(12 * kSecond) +
                     ", attributedBody = ?1, message_summary_info = ?2" + where(plan);
         ASSERT_TRUE(
             db().query_integer(stmt, {testing::body("Meet at 7"), SqlValue::blob(summary)}));
       },
       {"+1555 imsg_" + std::to_string(plan)},
       [](const IMessageMessage& m) {
         EXPECT_EQ(m.content, "Meet at 7");
         EXPECT_TRUE(m.edited_at.has_value());
       }},
      {"a send fails",
       [&] { exec("UPDATE message SET error = 4" + where(retry)); },
       {"+1555 imsg_" + std::to_string(retry)},
       [](const IMessageMessage& m) { EXPECT_EQ(m.delivery, "failed"); }},
      {"delivered",
       [&] {
         exec("UPDATE message SET is_delivered = 1, date_delivered = " +
              std::to_string(13 * kSecond) + where(plan));
       },
       {"+1555 imsg_" + std::to_string(plan)},
       [](const IMessageMessage& m) { EXPECT_EQ(m.delivery, "delivered"); }},
      {"read",
       [&] {
         // The message was delivered in the step before; adding date_read alone moves it on to
         // "read".
         exec("UPDATE message SET date_read = " + std::to_string(14 * kSecond) + where(plan));
       },
       {"+1555 imsg_" + std::to_string(plan)},
       [](const IMessageMessage& m) { EXPECT_EQ(m.delivery, "read"); }},
      {"the failed send retried",
       [&] { exec("UPDATE message SET error = 0" + where(retry)); },
       {"+1555 imsg_" + std::to_string(retry)},
       [](const IMessageMessage& m) { EXPECT_EQ(m.delivery, "sent"); }},
      {"unsent (the summary alone tells)",
       [&] {
         // Part 0 covers all 10 characters of "wrong chat", so taking it back unsends the whole
         // message. No date_retracted is written.
         const std::string summary =
             testing::plist::summary_info({.unsent_parts = {0}, .parts = {{0, {0, 10}}}});
         ASSERT_TRUE(db().query_integer(
             "UPDATE message SET text = NULL, date_edited = " + std::to_string(15 * kSecond) +
                 ", message_summary_info = ?1" + where(oops),
             {SqlValue::blob(summary)}));
       },
       {"+1555 imsg_" + std::to_string(oops)},
       [](const IMessageMessage& m) {
         EXPECT_TRUE(m.unsent);
         EXPECT_EQ(m.content, std::nullopt);
       }},
      {"two read in one receipt, written one by one at the same time",
       [&] {
         exec("UPDATE message SET date_read = " + std::to_string(16 * kSecond) + where(first));
       },
       {"+1555 imsg_" + std::to_string(first)}},
      {"... the second",
       [&] {
         // This date equals the one the previous look already saw. Looking merely for dates later
         // than the newest known one would miss this row.
         exec("UPDATE message SET date_read = " + std::to_string(16 * kSecond) + where(second));
       },
       {"+1555 imsg_" + std::to_string(second)}},
      {"read flags of received messages, and a chat renamed",
       [&] {
         // Reading a received message changes no delivery state of an own message, and a chat's
         // name is no part of a message, so neither write may produce an update.
         exec("UPDATE message SET is_read = 1, date_read = " + std::to_string(17 * kSecond) +
              where(theirs));
         exec("UPDATE chat SET display_name = 'Renamed'");
       },
       {}},
      {"a new message with its reaction: news of its own, not a change",
       [&] {
         // Both rows lie above the last ROWID seen. The reaction's target is itself new, so it is
         // left to the reading of new messages and not reported here.
         db().add_message({.chat = chat, .handle_id = alice, .date = 18 * kSecond, .guid = "N"});
         db().add_message({.chat = chat,
                           .handle_id = alice,
                           .date = 19 * kSecond,
                           .associated_message_guid = "p:0/N",
                           .associated_message_type = 2001});
       },
       {}},
      {"nothing", [] {}, {}},
  };
  // The steps share one store and build on each other, so their order matters: "read" expects a
  // delivered message, and the retry expects the earlier failure.
  for (const Step& step : steps) {
    step.write();
    const auto updates = look();
    std::vector<std::string> got;
    for (const auto& update : updates) got.push_back(update.chat_id + " " + update.message.id);
    // The comparison includes order: for the message in two chats, "+1555" must come before
    // "chat9".
    EXPECT_EQ(got, step.updated) << step.name;
    for (const auto& update : updates) {
      step.check(update.message);
      // Exactly as the page reads it now.
      auto page = read_messages(update.chat_id, 100);
      ASSERT_TRUE(page);
      const auto same = std::find_if(page->begin(), page->end(),
                                     [&](const auto& m) { return m.id == update.message.id; });
      // This stops the test before the end iterator would be dereferenced below.
      ASSERT_NE(same, page->end()) << step.name;
      EXPECT_EQ(Json(update.message).dump(), Json(*same).dump()) << step.name;
    }
    // And nothing twice.
    EXPECT_TRUE(look().empty()) << step.name;
  }
}

TEST_F(MessageChangesTest, OnlyTheNewestRowsAreWatchedButReactionsReachAnyTarget) {
  const auto chat = db().add_chat({.chat_identifier = "+1"});
  const auto old = db().add_message(
      {.chat = chat, .text = "old", .is_from_me = 1, .date = 1 * kSecond, .guid = "OLD"});
  // With the old message this makes 21 rows, so it lies well outside a window of the newest 10.
  for (int i = 0; i < 20; ++i) db().add_message({.chat = chat, .date = (2 + i) * kSecond});
  // The window has to be replaced before start(), because the baseline is stored in the object
  // assigned here.
  changes_ = MessageChanges(10);
  start();
  // Out of the window: its delivery is not looked at.
  exec("UPDATE message SET date_delivered = 5" + where(old));
  EXPECT_TRUE(look().empty());
  // A reaction to it is a new row, in the window.
  db().add_message({.chat = chat,
                    .date = 30 * kSecond,
                    .associated_message_guid = "OLD",
                    .associated_message_type = 2004});
  // The reaction names its target by the bare guid, without a "p:0/" prefix. The new row is in the
  // window, and the update it causes is for the old message, which is not.
  const auto updates = look();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].message.id, "imsg_" + std::to_string(old));
  ASSERT_EQ(updates[0].message.reactions.size(), 1u);
  EXPECT_EQ(updates[0].message.reactions[0].type, "emphasize");
}

}  // namespace
}  // namespace keelhaven::imessage
