/*
 * Fills a temporary store with rows through db(), reads them back through the conversation and
 * message readers, and checks the decoded lists, their order and their error texts. The fixture's
 * wrappers turn a failed read into a test failure and an empty list; tests that expect an error or
 * choose a read path call the readers directly. Where both the fastest and the reference path run,
 * the same expectations apply to both, so a faster route may not change an answer. Rows get
 * distinct dates where order matters, because the statements sort by date alone. The last tests
 * leave the fixture out and check how the store's path is found.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "imessage/fast_reads.h"
#include "imessage/imessage.h"
#include "imessage/queries.h"
#include "support/messages_db_test.h"

namespace keelhaven::imessage {
namespace {

using testing::MessagesDb;
using testing::SqlValue;

// Stored dates count nanoseconds from 2001-01-01 UTC, so 30 * kSecond reads back as
// 2001-01-01T00:00:30+00:00.
constexpr std::int64_t kSecond = 1000000000;

// Gives the tests plain vectors. A failed read is reported here with its error text and becomes an
// empty list, so a test that indexes the result must check its size first.
class ReaderTest : public testing::MessagesDbTest {
 protected:
  std::vector<IMessageConversation> conversations(std::uint64_t limit) {
    auto result = read_conversations(limit);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : std::vector<IMessageConversation>{};
  }

  // The default limit of 50 exceeds the rows the tests here put in one chat, so nothing is cut off
  // unless a test passes a smaller limit.
  std::vector<IMessageMessage> messages(const std::string& chat, std::uint64_t limit = 50) {
    auto result = read_messages(chat, limit);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : std::vector<IMessageMessage>{};
  }
};

// Keeps the list's order, which callers compare as part of the answer.
std::vector<std::string> chat_ids(const std::vector<IMessageConversation>& list) {
  std::vector<std::string> ids;
  for (const auto& conversation : list) ids.push_back(conversation.chat_id);
  return ids;
}

// A missing body shows as "<null>", which keeps it apart from an empty string in the comparison.
std::vector<std::string> contents(const std::vector<IMessageMessage>& list) {
  std::vector<std::string> texts;
  for (const auto& message : list) texts.push_back(message.content.value_or("<null>"));
  return texts;
}

// The reference statements, character for character: the readers'
// answers are defined by these texts, so the pieces they are joined from
// must give them exactly.
TEST(ReferenceStatements, AreKeptCharacterForCharacter) {
  // The comparison covers spaces and line breaks too. In this statement a chat without messages
  // has a NULL last_date, which SQLite sorts last under DESC, and a chat without an identifier is
  // never listed. Unread counts leave out the user's own messages.
  EXPECT_STREQ(detail::kConversationsQuery, R"sql(SELECT
                c.ROWID,
                c.chat_identifier,
                c.display_name,
                c.style,
                (SELECT m.text FROM message m
                 JOIN chat_message_join cmj ON cmj.message_id = m.ROWID
                 WHERE cmj.chat_id = c.ROWID
                 ORDER BY m.date DESC LIMIT 1) as last_message,
                (SELECT m.date FROM message m
                 JOIN chat_message_join cmj ON cmj.message_id = m.ROWID
                 WHERE cmj.chat_id = c.ROWID
                 ORDER BY m.date DESC LIMIT 1) as last_date,
                (SELECT COUNT(*) FROM message m
                 JOIN chat_message_join cmj ON cmj.message_id = m.ROWID
                 WHERE cmj.chat_id = c.ROWID AND m.is_read = 0 AND m.is_from_me = 0) as unread
             FROM chat c
             WHERE c.chat_identifier IS NOT NULL
             ORDER BY last_date DESC
             LIMIT ?1)sql");
  // The chat is found by its identifier rather than its ROWID. The LEFT JOIN keeps a message whose
  // handle_id matches no handle, with a NULL sender; a plain JOIN would lose such rows.
  EXPECT_STREQ(detail::kMessagesQuery, R"sql(SELECT
                m.ROWID,
                m.text,
                m.is_from_me,
                m.date,
                m.is_read,
                m.cache_has_attachments,
                h.id as sender_id,
                (SELECT a.filename FROM attachment a
                 JOIN message_attachment_join maj ON maj.attachment_id = a.ROWID
                 WHERE maj.message_id = m.ROWID LIMIT 1) as attachment_path,
                (SELECT a.mime_type FROM attachment a
                 JOIN message_attachment_join maj ON maj.attachment_id = a.ROWID
                 WHERE maj.message_id = m.ROWID LIMIT 1) as attachment_mime
             FROM message m
             JOIN chat_message_join cmj ON cmj.message_id = m.ROWID
             JOIN chat c ON c.ROWID = cmj.chat_id
             LEFT JOIN handle h ON h.ROWID = m.handle_id
             WHERE c.chat_identifier = ?1
             ORDER BY m.date DESC
             LIMIT ?2)sql");
}

// Checks the whole JSON text, so a renamed, reordered or added field fails here as well as a wrong
// value.
TEST_F(ReaderTest, ConversationsCarryNamesGroupsLastMessageAndUnreadInDateOrder) {
  const auto alice = db().add_chat({.chat_identifier = "+15550001", .display_name = nullptr});
  // An empty display name stays empty in display_name, but name falls back to the identifier.
  // Style 43 makes the chat a group.
  const auto group = db().add_chat({.chat_identifier = "chat900", .display_name = "", .style = 43});
  // With no messages, this chat must still be listed, after the dated ones and with null for its
  // last message and time.
  const auto quiet = db().add_chat({.chat_identifier = "+15550003", .display_name = "Quiet"});
  // Has no identifier to report, so it must not appear in the output at all.
  db().add_chat({.chat_identifier = nullptr, .display_name = "No identifier"});
  const auto eve = db().add_chat({.chat_identifier = "eve@example.com", .display_name = "Eve"});
  (void)quiet;

  // Alice: the newest message has NULL text; two unread, one of them mine.
  db().add_message({.chat = alice, .text = "older", .date = 10 * kSecond, .is_read = 0});
  db().add_message(
      {.chat = alice, .text = "mine", .is_from_me = 1, .date = 12 * kSecond, .is_read = 0});
  // The newest message decides even when it has no text: last_message must be null, not "mine" or
  // "older".
  db().add_message({.chat = alice, .text = nullptr, .date = 20 * kSecond, .is_read = 1});
  db().add_message({.chat = group, .text = "group hi", .date = 30 * kSecond, .is_read = 0});
  db().add_message({.chat = eve, .text = "from eve", .date = 15 * kSecond});
  ASSERT_TRUE(db().analyze());

  const auto list = conversations(50);
  const Json json = list;
  // The newest dates are 30, 20 and 15 seconds and then none, which gives group, Alice, Eve,
  // Quiet. Alice's unread count is 1, since only "older" is both unread and from someone else.
  EXPECT_EQ(json.dump(),
            R"([{"chat_id":"chat900","display_name":"","contact_id":"chat900","is_group":true,)"
            R"("last_message":"group hi","last_message_at":"2001-01-01T00:00:30+00:00",)"
            R"("unread_count":1,"participants":[],"name":"chat900","participant_names":[],)"
            R"("services":["iMessage"]},)"
            R"({"chat_id":"+15550001","display_name":"+15550001","contact_id":"+15550001",)"
            R"("is_group":false,"last_message":null,"last_message_at":"2001-01-01T00:00:20+00:00",)"
            R"("unread_count":1,"participants":[],"name":"+15550001","participant_names":[],)"
            R"("services":["iMessage"]},)"
            R"({"chat_id":"eve@example.com","display_name":"Eve","contact_id":"eve@example.com",)"
            R"("is_group":false,"last_message":"from eve",)"
            R"("last_message_at":"2001-01-01T00:00:15+00:00","unread_count":0,"participants":[],)"
            R"("name":"Eve","participant_names":[],"services":["iMessage"]},)"
            R"({"chat_id":"+15550003","display_name":"Quiet","contact_id":"+15550003",)"
            R"("is_group":false,"last_message":null,"last_message_at":null,"unread_count":0,)"
            R"("participants":[],"name":"Quiet","participant_names":[],"services":["iMessage"]}])");
}

// Covers zero, an ordinary limit and values that do not fit a signed 64-bit number.
TEST_F(ReaderTest, ConversationLimitIsBoundAsSixtyFourBits) {
  for (int i = 0; i < 4; ++i) {
    const auto chat = db().add_chat({.chat_identifier = "+1555000" + std::to_string(i)});
    // Later chats get later dates, so the newest is +15550003 and a limit of 2 returns it and
    // +15550002.
    db().add_message({.chat = chat, .date = (i + 1) * kSecond});
  }
  EXPECT_TRUE(conversations(0).empty());
  EXPECT_EQ(chat_ids(conversations(2)), (std::vector<std::string>{"+15550003", "+15550002"}));
  // 2^63 and above reach SQLite as negative numbers: no limit at all.
  EXPECT_EQ(conversations(std::uint64_t{1} << 63).size(), 4u);
  // The largest value binds as -1, which SQLite also takes as no limit.
  EXPECT_EQ(conversations(std::numeric_limits<std::uint64_t>::max()).size(), 4u);
  EXPECT_EQ(messages("+15550001", std::numeric_limits<std::uint64_t>::max()).size(), 1u);
}

// One column at a time gets a value of the wrong type, range or encoding. The row with it must
// vanish from the list without failing the read or taking its neighbours along.
TEST_F(ReaderTest, ConversationRowsThatCannotBeDecodedAreLeftOut) {
  struct Case {
    const char* name;
    SqlValue identifier;
    SqlValue display_name;
    SqlValue style;
    SqlValue last_text;
    SqlValue last_date;
    // Whether the conversation should still be listed.
    bool kept;
  };
  // Style must fit 32 bits: -2147483648 is the lowest value that does, and 2147483648 is one too
  // many. A NULL display name is fine but a NULL style is not, and a REAL date is accepted where a
  // text one is not. 0xff never occurs in UTF-8, and 0xc3 must be followed by a continuation byte,
  // which 0x28 is not.
  const Case cases[] = {
      {"good", "+1000", "Good", 45, "hi", 5 * kSecond, true},
      {"real date", "+1001", nullptr, 45, "hi", 2.5e9 + 0.5, true},
      {"style below int32", "+1002", nullptr, -2147483648LL, "hi", 5 * kSecond, true},
      {"style above int32", "+1003", nullptr, 2147483648LL, "hi", 5 * kSecond, false},
      {"style NULL", "+1004", nullptr, nullptr, "hi", 5 * kSecond, false},
      {"style text", "+1005", nullptr, "group", "hi", 5 * kSecond, false},
      {"identifier blob", SqlValue::blob("+1006"), nullptr, 45, "hi", 5 * kSecond, false},
      {"identifier bad UTF-8", "+1007\xff", nullptr, 45, "hi", 5 * kSecond, false},
      {"display name blob", "+1008", SqlValue::blob("x"), 45, "hi", 5 * kSecond, false},
      {"display name bad UTF-8", "+1009", "\xc3\x28", 45, "hi", 5 * kSecond, false},
      {"last text blob", "+1010", nullptr, 45, SqlValue::blob("hi"), 5 * kSecond, false},
      {"last date text", "+1011", nullptr, 45, "hi", "soon", false},
  };
  for (const Case& c : cases) {
    // Each case gets its own chat with a single message, so a bad last text or date can only
    // affect that chat.
    const auto chat = db().add_chat(
        {.chat_identifier = c.identifier, .display_name = c.display_name, .style = c.style});
    db().add_message({.chat = chat, .text = c.last_text, .date = c.last_date});
  }
  std::vector<std::string> kept;
  for (const Case& c : cases) {
    // The string is taken out only for kept cases, because std::get would throw on the identifier
    // that is a blob.
    if (c.kept) kept.push_back(std::get<std::string>(c.identifier.get()));
  }
  auto got = chat_ids(conversations(100));
  // The identifiers in the table rise from +1000, so sorting the answer puts it in the table's
  // order whatever the dates were.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, kept);
}

// Covers a known sender, the user's own message and a handle that no longer resolves, and keeps
// another chat's message out.
TEST_F(ReaderTest, MessagesOfOneChatNewestFirstWithSenders) {
  const auto chat = db().add_chat({.chat_identifier = "+15550001"});
  const auto other = db().add_chat({.chat_identifier = "+15550002"});
  const auto handle = db().add_handle({.id = "+15550001"});
  const auto first = db().add_message(
      {.chat = chat, .handle_id = handle, .text = "first", .date = 1 * kSecond, .is_read = 1});
  // Handle 0 matches no handle row, so the sender comes back empty although the row itself is
  // kept.
  const auto mine = db().add_message({.chat = chat,
                                      .handle_id = 0,
                                      .text = "mine",
                                      .is_from_me = 1,
                                      .date = 2 * kSecond,
                                      .is_read = 0});
  // Handle 999 does not exist either. An is_read of 7 must read as true: any nonzero value counts,
  // not just 1.
  const auto orphan = db().add_message(
      {.chat = chat, .handle_id = 999, .text = nullptr, .date = 3 * kSecond, .is_read = 7});
  // Has the same sender and the newest date of all, so it would come first if the reader filtered
  // by handle instead of by chat.
  db().add_message({.chat = other, .handle_id = handle, .text = "elsewhere", .date = 4 * kSecond});

  const auto list = messages("+15550001");
  ASSERT_EQ(list.size(), 3u);
  const Json json = list;
  // Message ids are "imsg_" followed by the ROWID, and absent values are written as null or an
  // empty array rather than left out.
  EXPECT_EQ(json[0].dump(), R"({"id":"imsg_)" + std::to_string(orphan) +
                                R"(","chat_id":"+15550001","sender":null,"is_from_me":false,)"
                                R"("content":null,"content_type":"text",)"
                                R"("timestamp":"2001-01-01T00:00:03+00:00","is_read":true,)"
                                R"("has_attachment":false,"attachment_path":null,)"
                                R"("attachment_mime":null,"sender_name":null,"reactions":[],)"
                                R"("edited_at":null,"unsent":false,"reply_to":null,)"
                                R"("delivery":null,"event":null,"attachments":[],"app":null,)"
                                R"("effect":null})");
  EXPECT_EQ(list[1].id, "imsg_" + std::to_string(mine));
  EXPECT_EQ(list[1].sender, std::nullopt);
  EXPECT_TRUE(list[1].is_from_me);
  EXPECT_FALSE(list[1].is_read);
  EXPECT_EQ(list[2].id, "imsg_" + std::to_string(first));
  EXPECT_EQ(list[2].sender, "+15550001");
  EXPECT_EQ(list[2].content, "first");

  // The newest message is the orphan, whose NULL text shows as "<null>".
  EXPECT_EQ(contents(messages("+15550001", 1)), (std::vector<std::string>{"<null>"}));
  EXPECT_TRUE(messages("+15550001", 0).empty());
  // An unknown or empty identifier gives an empty list, not an error.
  EXPECT_TRUE(messages("+19999999").empty());
  EXPECT_TRUE(messages("").empty());
}

// A ROWID may be negative in SQLite. The id must carry the minus sign, not the number's unsigned
// form.
TEST_F(ReaderTest, NegativeRowidKeepsItsSign) {
  const auto chat = db().add_chat({.chat_identifier = "+1"});
  db().add_message({.rowid = -42, .chat = chat});
  const auto list = messages("+1");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "imsg_-42");
}

// The flag decides first: 0 gives "text" whatever is attached. With the flag set, the MIME type's
// prefix picks the kind, and "file" covers all else.
TEST_F(ReaderTest, ContentTypeFollowsTheAttachmentFlagAndMimePrefix) {
  struct Case {
    int has_attachments;
    bool attachment_row;
    SqlValue mime;
    const char* expected;
  };
  // The prefix includes the slash and its case matters: "image/" alone is an image, while "image"
  // and "IMAGE/JPEG" are files. A NULL type and a missing attachment row also give "file".
  const Case cases[] = {
      {1, true, "image/jpeg", "image"},     {1, true, "image/", "image"},
      {1, true, "video/mp4", "video"},      {1, true, "audio/x-m4a", "audio"},
      {1, true, "IMAGE/JPEG", "file"},      {1, true, "image", "file"},
      {1, true, "application/pdf", "file"}, {1, true, nullptr, "file"},
      {1, false, nullptr, "file"},          {0, true, "image/jpeg", "text"},
      {0, false, nullptr, "text"},
  };
  int index = 0;
  for (const Case& c : cases) {
    // A chat for each case, "+20", "+21" and so on, so that every read returns exactly one
    // message.
    const std::string id = "+2" + std::to_string(index++);
    const auto chat = db().add_chat({.chat_identifier = id});
    const auto message =
        db().add_message({.chat = chat, .cache_has_attachments = c.has_attachments});
    if (c.attachment_row) {
      db().add_attachment({.message = message,
                           .filename = "~/Library/Messages/Attachments/x.bin",
                           .mime_type = c.mime});
    }
    const auto list = messages(id);
    ASSERT_EQ(list.size(), 1u) << id;
    EXPECT_EQ(list[0].content_type, c.expected) << id;
    EXPECT_EQ(list[0].has_attachment, c.has_attachments != 0) << id;
    // The attachment columns are reported as stored, whatever the flag says.
    EXPECT_EQ(list[0].attachment_path,
              c.attachment_row ? std::optional<std::string>("~/Library/Messages/Attachments/x.bin")
                               : std::nullopt)
        << id;
    // The pointer is null when the case holds SQL NULL, and the reader must then report no type.
    const auto* mime = std::get_if<std::string>(&c.mime.get());
    EXPECT_EQ(list[0].attachment_mime,
              mime != nullptr ? std::optional<std::string>(*mime) : std::nullopt)
        << id;
  }
}

// The message counterpart of the conversation test above: the text of each row names its fault,
// and the rows that should survive start with "kept".
TEST_F(ReaderTest, MessageRowsThatCannotBeDecodedAreLeftOutAndTheRestKept) {
  const auto chat = db().add_chat({.chat_identifier = "+1"});
  const auto bad_handle = db().add_handle({.id = "bad\xff"});
  std::int64_t date = 0;
  // The row gets its text and the next second as its date before tweak runs, so a tweak can
  // overwrite any column, the date included.
  auto add = [&](const char* text, auto&& tweak) {
    testing::MessageRow row;
    row.chat = chat;
    row.text = text;
    row.date = (++date) * kSecond;
    tweak(row);
    db().add_message(row);
  };
  auto keep = [](testing::MessageRow&) {};
  add("kept plain", keep);
  // NULL is not read as false: a flag without a value drops the row.
  add("is_read NULL", [](auto& row) { row.is_read = nullptr; });
  add("is_from_me text", [](auto& row) { row.is_from_me = "yes"; });
  add("flag REAL", [](auto& row) { row.cache_has_attachments = 1.5; });
  add("date NULL", [](auto& row) { row.date = nullptr; });
  add("date text", [](auto& row) { row.date = "soon"; });
  add("kept real date", [](auto& row) { row.date = 2.5e9 + 0.5; });
  // The fault sits in the handle table, yet it costs the message that refers to it.
  add("sender bad UTF-8", [&](auto& row) { row.handle_id = bad_handle; });
  add("text blob", [](auto& row) { row.text = SqlValue::blob("text blob"); });
  // 2^40 does not fit 32 bits and is still accepted as true, unlike a conversation's style, which
  // must fit.
  add("kept large is_read", [](auto& row) { row.is_read = std::int64_t{1} << 40; });
  // Invalid UTF-8 in the text itself.
  db().add_message({.chat = chat, .text = "bad \xed\xa0\x80 surrogate", .date = 99 * kSecond});
  // A fault in the attachment's row drops the message as well, although its own columns are all
  // good.
  const auto with_mime = db().add_message(
      {.chat = chat, .text = "mime blob", .date = 98 * kSecond, .cache_has_attachments = 1});
  db().add_attachment({.message = with_mime, .mime_type = SqlValue::blob("image/png")});

  // Sorted by text, because only the set of survivors matters here and the real date would
  // complicate the order.
  auto got = contents(messages("+1"));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"kept large is_read", "kept plain", "kept real date"}));
}

// Dates before 2001 are negative and valid; one far beyond the calendar still yields a message,
// with a substitute time.
TEST_F(ReaderTest, DatesThroughTheReader) {
  const auto chat = db().add_chat({.chat_identifier = "+1"});
  db().add_message({.chat = chat, .text = "zero", .date = 0});
  db().add_message({.chat = chat, .text = "negative", .date = -86400 * kSecond});
  // Stored as a REAL, it sorts above the two integers, so it comes first in the list.
  db().add_message({.chat = chat, .text = "huge", .date = 1e30});
  const auto list = messages("+1");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].content, "huge");
  // Out of the calendar: the current time, which is after 2020.
  EXPECT_GT(list[0].timestamp, "2020");
  // Timestamps start with a four-digit year, so comparing them as strings compares the years.
  EXPECT_LT(list[0].timestamp, "3000");
  EXPECT_EQ(list[1].timestamp, "2001-01-01T00:00:00+00:00");
  // A day is 86400 seconds, so the negative date falls on the last day of 2000.
  EXPECT_EQ(list[2].timestamp, "2000-12-31T00:00:00+00:00");
  const auto chats = conversations(10);
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].last_message, "huge");
  // The conversation's last date goes through the same fallback.
  EXPECT_GT(chats[0].last_message_at.value_or(""), "2020");
}

// A read that breaks off midway must return the error, not the rows gathered so far, and must
// leave the readers able to work once the store is whole again.
TEST_F(ReaderTest, AStepThatFailsFailsTheRead) {
  const auto chat = db().add_chat({.chat_identifier = "+1"});
  const auto handle = db().add_handle({.id = "+1"});
  db().add_participant(chat, handle);
  db().add_message({.chat = chat, .text = "fine", .date = 1 * kSecond});
  db().add_message({.chat = chat, .text = "boom", .date = 2 * kSecond});
  // Each view fails at run time (integer overflow) on one row, which
  // surfaces as a failed step rather than a failed preparation.
  struct Case {
    const char* name;
    const char* fault;
    const char* repair;
    // Participants are read only for conversations, so the second fault must leave the message
    // reader untouched.
    bool messages_fail;
  };
  // Each fault renames a table and puts a view under the old name, so the readers' SQL still
  // prepares. The absolute value of -9223372036854775808 does not fit 64 bits, and SQLite raises
  // an error when it computes it. In the first view only the row "boom" triggers it. The view
  // spells out ROWID because a view has none of its own.
  const Case cases[] = {
      {"a message's date", R"sql(
         ALTER TABLE message RENAME TO message_rows;
         CREATE VIEW message AS SELECT ROWID AS ROWID, text, is_from_me,
           CASE WHEN text = 'boom' THEN abs(-9223372036854775808) ELSE date END AS date,
           is_read, cache_has_attachments, handle_id, attributedBody FROM message_rows;)sql",
       "DROP VIEW message; ALTER TABLE message_rows RENAME TO message;", true},
      {"a participant", R"sql(
         ALTER TABLE chat_handle_join RENAME TO participant_rows;
         CREATE VIEW chat_handle_join AS SELECT chat_id,
           abs(-9223372036854775808) + handle_id AS handle_id FROM participant_rows;)sql",
       "DROP VIEW chat_handle_join; ALTER TABLE participant_rows RENAME TO chat_handle_join;",
       false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db().exec(c.fault)) << c.name;
    for (const auto path : {detail::ReadPath::fastest, detail::ReadPath::reference}) {
      auto list = detail::read_messages("+1", 10, path);
      if (c.messages_fail) {
        ASSERT_FALSE(list) << c.name;
        EXPECT_EQ(list.error(), "Query error: integer overflow") << c.name;
      } else {
        // The error text is only evaluated when the expectation fails, so a successful result is
        // never asked for one.
        EXPECT_TRUE(list) << c.name << ": " << list.error();
      }
      auto chats = detail::read_conversations(10, path);
      // Conversations fail in both cases, since their statement sorts by message date and their
      // participants come from the other view.
      ASSERT_FALSE(chats) << c.name;
      EXPECT_EQ(chats.error(), "Query error: integer overflow") << c.name;
    }
    // Restores the table before the next case, whose fault expects to find the original names.
    ASSERT_TRUE(db().exec(c.repair)) << c.name;
    EXPECT_EQ(contents(messages("+1")), (std::vector<std::string>{"boom", "fine"})) << c.name;
    EXPECT_EQ(conversations(10).at(0).participants, std::vector<std::string>{"+1"}) << c.name;
  }
}

// Rows that are committed but not yet copied into chat.db itself must be read as well, on both
// paths.
TEST_F(ReaderTest, SeesRowsTheMessagesAppHasOnlyInItsWriteAheadLog) {
  const auto chat = db().add_chat({.chat_identifier = "+1"});
  const auto handle = db().add_handle({.id = "+1"});
  db().add_message({.chat = chat, .handle_id = handle, .text = "old", .date = 1 * kSecond});
  // Moves everything so far into the main file and empties the log, so "old" is in the file and
  // what follows is only in the log.
  ASSERT_TRUE(db().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  // The writer keeps its connection open, so these rows stay in the log.
  db().add_participant(chat, handle);
  db().add_message({.chat = chat,
                    .handle_id = handle,
                    .text = nullptr,
                    .date = 2 * kSecond,
                    .is_read = 0,
                    .attributed_body = testing::body("new \xf0\x9f\x99\x82")});
  // Proves the setup: the main file alone holds one message, so the second one below can only have
  // come from the log.
  ASSERT_EQ(testing::messages_in_main_file(home_.chat_db_path(), home_.path()), 1);

  for (const auto path : {detail::ReadPath::fastest, detail::ReadPath::reference}) {
    auto list = detail::read_messages("+1", 50, path);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(contents(*list), (std::vector<std::string>{"new \xf0\x9f\x99\x82", "old"}));
    auto chats = detail::read_conversations(10, path);
    ASSERT_TRUE(chats) << chats.error();
    ASSERT_EQ(chats->size(), 1u);
    EXPECT_EQ((*chats)[0].last_message, "new \xf0\x9f\x99\x82");
    // Only the new message was added with is_read 0.
    EXPECT_EQ((*chats)[0].unread_count, 1);
    EXPECT_EQ((*chats)[0].participants, (std::vector<std::string>{"+1"}));
  }
}

// The text column is used whenever it is not NULL, even when empty. Otherwise the archived body is
// decoded, and a body that cannot be decoded means no content rather than a lost message.
TEST_F(ReaderTest, BodiesComeFromAttributedBodyWhenTextIsNull) {
  const auto chat = db().add_chat({.chat_identifier = "+1"});
  struct Case {
    SqlValue text;
    SqlValue body;
    std::optional<std::string> content;
  };
  // The raw bytes of a good archive, kept as a plain string so that the cases can store them as
  // TEXT or cut them short.
  const std::string archive = std::get<SqlValue::Blob>(testing::body("archived").get()).bytes;
  // An empty text must come back as "" and not as "archived". The archive that lacks its last byte
  // must give nothing, not the part that could still be read.
  const Case cases[] = {
      {nullptr, testing::body("only archived"), "only archived"},
      {"plain text", testing::body("archived"), "plain text"},  // the text column wins
      {"", testing::body("archived"), ""},
      {nullptr, SqlValue::blob(""), std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {nullptr, archive, std::nullopt},  // stored as TEXT, not a blob
      {nullptr, SqlValue::blob(archive.substr(0, archive.size() - 1)), std::nullopt},
      {nullptr, SqlValue::blob("\x04\x0bstreamtyped garbage"), std::nullopt},
      // An attachment's placeholder alone leaves no text.
      {nullptr, testing::body("\xef\xbf\xbc"), std::nullopt},
  };
  std::int64_t date = 0;
  for (const Case& c : cases) {
    db().add_message(
        {.chat = chat, .text = c.text, .date = ++date * kSecond, .attributed_body = c.body});
  }
  for (const auto path : {detail::ReadPath::fastest, detail::ReadPath::reference}) {
    auto list = detail::read_messages("+1", 50, path);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), std::size(cases));  // no row is dropped for its body
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      // The cases were added oldest first and the list is newest first, so the index runs
      // backwards: case 0 is the last of the nine entries.
      EXPECT_EQ((*list)[std::size(cases) - 1 - i].content, cases[i].content) << i;
    }
  }
  // The conversation's last message is decoded the same way.
  db().add_message({.chat = chat,
                    .text = nullptr,
                    .date = 100 * kSecond,
                    .attributed_body = testing::body("latest")});
  EXPECT_EQ(conversations(10).at(0).last_message, "latest");
}

// Participants follow the handles' ROWIDs, appear once per id, and leave out an id that is not
// valid UTF-8 without dropping the conversation.
TEST_F(ReaderTest, ParticipantsAreTheChatsHandlesInRowidOrderOnce) {
  const auto group = db().add_chat({.chat_identifier = "chat1", .style = 43});
  const auto single = db().add_chat({.chat_identifier = "+3"});
  const auto nobody = db().add_chat({.chat_identifier = "+9"});
  // The ROWIDs are set by hand so that the expected order is known.
  const auto first = db().add_handle({.rowid = 10, .id = "+1"});
  const auto second = db().add_handle({.rowid = 20, .id = "b@example.com"});
  const auto third = db().add_handle({.rowid = 30, .id = "+3"});
  // The same address on another service is a second handle but not a second participant; "+1"
  // keeps the place of ROWID 10.
  const auto same_as_first = db().add_handle({.rowid = 40, .id = "+1", .service = "SMS"});
  const auto bad = db().add_handle({.rowid = 50, .id = "bad\xff"});
  // Joined in a mixed order on purpose: a reader that followed the join rows would put "+3" first.
  for (const auto handle : {third, same_as_first, first, bad, second}) {
    db().add_participant(group, handle);
  }
  db().add_participant(single, third);
  // The dates fix the conversations' order as group, single, nobody, which is the order of the
  // expected lists below.
  db().add_message({.chat = group, .date = 3 * kSecond});
  db().add_message({.chat = single, .date = 2 * kSecond});
  db().add_message({.chat = nobody, .date = 1 * kSecond});

  const std::vector<std::vector<std::string>> expected = {
      {"+1", "b@example.com", "+3"}, {"+3"}, {}};
  for (const auto path : {detail::ReadPath::fastest, detail::ReadPath::reference}) {
    auto list = detail::read_conversations(10, path);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*list)[i].participants, expected[i]) << i;
  }
  // Older stores have no such table: no participants, and the rest as usual.
  ASSERT_TRUE(db().exec("DROP TABLE chat_handle_join"));
  for (const auto path : {detail::ReadPath::fastest, detail::ReadPath::reference}) {
    auto list = detail::read_conversations(10, path);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 3u);
    for (const auto& conversation : *list) EXPECT_TRUE(conversation.participants.empty());
  }
}

// Four threads read the same store at once, and each must get complete answers every time.
TEST_F(ReaderTest, ReadsOnSeveralThreadsShareNothing) {
  for (int i = 0; i < 5; ++i) {
    const auto chat = db().add_chat({.chat_identifier = "+1" + std::to_string(i)});
    // With ten messages to a chat, chat i takes the seconds from i * 10 to i * 10 + 9, so no two
    // dates are equal.
    for (int j = 0; j < 10; ++j) db().add_message({.chat = chat, .date = (i * 10 + j) * kSecond});
  }
  // Declared before the threads and joined on below, so it outlives every thread that counts on
  // it.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // Each thread then reads its own chat, "+10" to "+13".
    threads.emplace_back([&good, t] {
      for (int round = 0; round < 25; ++round) {
        auto chats = read_conversations(50);
        auto list = read_messages("+1" + std::to_string(t), 50);
        if (chats && chats->size() == 5 && list && list->size() == 10) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads with 25 rounds each; one failed or short read anywhere makes the count less than
  // 100.
  EXPECT_EQ(good.load(), 100);
}

// The conversation reader gives advice on permissions, while the message reader passes on SQLite's
// own words.
TEST_F(ReaderTest, MissingDatabaseGivesEachReaderItsOwnText) {
  // The test's own connection is closed before the file is removed, so nothing still holds the old
  // store open.
  db().close();
  std::filesystem::remove(home_.chat_db_path());
  auto conversations = read_conversations(50);
  ASSERT_FALSE(conversations);
  EXPECT_EQ(conversations.error(), "chat.db not found. Grant Full Disk Access to Keelhaven.");
  auto messages = read_messages("+1", 50);
  ASSERT_FALSE(messages);
  EXPECT_EQ(messages.error(), "Failed to open chat.db: unable to open database file");
  // Opening read-only never creates the file.
  EXPECT_FALSE(std::filesystem::exists(home_.chat_db_path()));
}

// A store without the join table and a file that is not SQLite at all both open, and are only
// found out when a statement is prepared. Hence "SQL error" here rather than "Failed to open".
TEST_F(ReaderTest, FileThatIsNotAMessagesDatabaseFailsAtPreparation) {
  db().close();
  std::filesystem::remove(home_.chat_db_path());
  {
    auto other = MessagesDb::create(home_.chat_db_path());
    ASSERT_TRUE(other);
    // Both statements use this table, so both readers must name it in their error.
    ASSERT_TRUE(other->exec("DROP TABLE chat_message_join"));
  }
  auto conversations = read_conversations(50);
  ASSERT_FALSE(conversations);
  EXPECT_EQ(conversations.error(), "SQL error: no such table: chat_message_join");
  auto messages = read_messages("+1", 50);
  ASSERT_FALSE(messages);
  EXPECT_EQ(messages.error(), "SQL error: no such table: chat_message_join");

  std::filesystem::remove(home_.chat_db_path());
  // The temporary stream is closed at the end of this statement, so all 4096 bytes are written
  // before the reads. They lack the header that marks a SQLite file.
  std::ofstream(home_.chat_db_path()) << std::string(4096, 'x');
  conversations = read_conversations(50);
  ASSERT_FALSE(conversations);
  EXPECT_EQ(conversations.error(), "SQL error: file is not a database");
  messages = read_messages("+1", 50);
  ASSERT_FALSE(messages);
  EXPECT_EQ(messages.error(), "SQL error: file is not a database");
}

// Counts the directory's entries, including "." and ".." and the descriptor opendir itself uses.
// That surplus is the same on every call, so results are only good for comparing with each other.
int open_descriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// Follows the number of open descriptors to show when a connection is reused, replaced or closed.
TEST_F(ReaderTest, EachThreadKeepsOneConnectionWhileThePathNamesTheSameStore) {
  const auto chat = db().add_chat({.chat_identifier = "+1"});
  db().add_message({.chat = chat});
  // Closed before the first count, so the writer's descriptors do not blur the comparison.
  db().close();
  const int before = open_descriptors();
  // On a thread of its own, which starts without a connection.
  std::thread([&] {
    EXPECT_EQ(chat_ids(conversations(10)), std::vector<std::string>{"+1"});
    // The first read leaves something open, and this count is the level that repeated reads must
    // hold.
    const int kept = open_descriptors();
    EXPECT_GT(kept, before);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(read_conversations(10));
      EXPECT_TRUE(read_messages("+1", 10));
    }
    // Three more rounds of both readers add nothing, so the two share the thread's connection
    // instead of opening one each.
    EXPECT_EQ(open_descriptors(), kept);

    // Another store at the path is read, not the one the connection has open.
    {
      auto other = MessagesDb::create(home_.chat_db_path());
      ASSERT_TRUE(other);
      // The new store has a different chat, "+2", so an answer of "+1" would show that the old
      // file was still being read.
      other->add_message({.chat = other->add_chat({.chat_identifier = "+2"})});
    }
    EXPECT_EQ(chat_ids(conversations(10)), std::vector<std::string>{"+2"});

    // A file that is no store, then none: nothing stays open.
    std::filesystem::remove(home_.chat_db_path());
    std::ofstream(home_.chat_db_path()) << std::string(4096, 'x');
    EXPECT_FALSE(read_conversations(10));
    EXPECT_FALSE(read_messages("+1", 10));
    // After failed reads the count is back where it was before the thread first read, so the
    // earlier connection is closed too.
    EXPECT_EQ(open_descriptors(), before);
    std::filesystem::remove(home_.chat_db_path());
    EXPECT_FALSE(read_messages("+1", 10));
    EXPECT_EQ(open_descriptors(), before);
  }).join();
}

// HOME comes first, and the user database is asked only when HOME is empty or unset.
TEST(ChatDbPath, ComesFromHomeOrTheUserDatabase) {
  testing::TempHome home;
  EXPECT_EQ(get_chat_db_path().value_or(""), home.path() + "/Library/Messages/chat.db");
  // A trailing slash in HOME must not lead to a double slash in the path.
  setenv("HOME", (home.path() + "/").c_str(), 1);
  EXPECT_EQ(get_chat_db_path().value_or(""), home.path() + "/Library/Messages/chat.db");

  const passwd* entry = getpwuid(getuid());
  // A user without an entry or home directory there has nothing to compare with, so this half is
  // passed over.
  if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] != '\0') {
    // Copied at once, because getpwuid returns storage that a later call may overwrite.
    std::string dir = entry->pw_dir;
    if (dir.back() != '/') dir += '/';
    // An empty HOME must count as no HOME; taken literally, it would give a path starting at the
    // root directory.
    setenv("HOME", "", 1);
    EXPECT_EQ(get_chat_db_path().value_or(""), dir + "Library/Messages/chat.db");
    unsetenv("HOME");
    EXPECT_EQ(get_chat_db_path().value_or(""), dir + "Library/Messages/chat.db");
  }
}

// Runs in a child process because giving up root cannot be undone. The child exits with 2 if it
// could not set up such a user, 1 if a result or text is wrong, and 0 if the path lookup and both
// readers all report the missing home directory.
TEST(ChatDbPath, FailsWithoutAnyHome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a passwd entry";
  // In a child: no HOME, and a user id that the user database does not know.
  EXPECT_EXIT(
      {
        unsetenv("HOME");
        if (setuid(54321) != 0 || getpwuid(54321) != nullptr) std::_Exit(2);
        const auto path = get_chat_db_path();
        const auto read = read_conversations(10);
        const auto messages = read_messages("+1", 10);
        const bool ok = !path && path.error() == "Cannot find home directory" && !read &&
                        read.error() == "Cannot find home directory" && !messages &&
                        messages.error() == "Cannot find home directory";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace keelhaven::imessage
