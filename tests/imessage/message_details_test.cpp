// Messages as Messages shows them, on stores written the way a current Mac
// writes these rows: reactions on their message, edits and unsends, replies,
// the user's own messages and their delivery, group events, attachments, app
// messages, links and effects. Every page is read both ways (the index-driven
// read and the shown statement) and must come out the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imessage/fast_reads.h"
#include "imessage/imessage.h"
#include "support/messages_db_test.h"
#include "support/plist_writer.h"

namespace keelhaven::imessage {
namespace {

using detail::ReadPath;
using testing::SqlValue;

// Row dates are nanoseconds while the tables below count whole seconds: 45 becomes 45000000000,
// and 0 stays 0, which stands for a date that is not set.
constexpr std::int64_t kSecond = 1000000000;
const std::string kBase = "2001-01-01T00:";

// Expected times go through the library's own conversion, so these tests check which date a field
// takes and not how a date is formatted.
std::string at(std::int64_t seconds) {
  return apple_timestamp_to_iso(static_cast<double>(seconds * kSecond));
}

// Message ids are the ROWID behind a fixed prefix, so row 12 is "imsg_12"; tests use this to tie a
// result to the row they inserted.
std::string imsg(std::int64_t rowid) { return "imsg_" + std::to_string(rowid); }

// The summary has to be bound as a blob, since the column holds binary property-list data.
SqlValue summary(const testing::plist::SummaryInfo& info) {
  return SqlValue::blob(testing::plist::summary_info(info));
}

class MessageDetailsTest : public testing::MessagesDbTest {
 protected:
  // The page of `chat` read both ways; they must agree.
  std::vector<IMessageMessage> page(const std::string& chat, std::uint64_t limit = 100) {
    // Most tests read through this helper, so each expectation they state holds for the
    // index-driven read and for the reference statement alike.
    auto quick = detail::read_messages(chat, limit, ReadPath::fastest);
    auto reference = detail::read_messages(chat, limit, ReadPath::reference);
    EXPECT_TRUE(quick) << quick.error();
    EXPECT_TRUE(reference) << reference.error();
    // An empty page after a failed read lets the caller's size check fail instead of dereferencing
    // a missing result here.
    if (!quick || !reference) return {};
    // Comparing the JSON text covers every field that is serialized, and the order of the messages
    // too, without a list of fields to maintain.
    EXPECT_EQ(Json(*quick).dump(), Json(*reference).dump()) << chat;
    return *quick;
  }

  // The conversations read both ways; they must agree.
  std::vector<IMessageConversation> conversations() {
    // The same double read as for pages. Tests with one chat take element 0, and at(0) throws
    // rather than reading past the end if the list is empty.
    auto quick = detail::read_conversations(100, ReadPath::fastest);
    auto reference = detail::read_conversations(100, ReadPath::reference);
    EXPECT_TRUE(quick) << quick.error();
    EXPECT_TRUE(reference) << reference.error();
    if (!quick || !reference) return {};
    EXPECT_EQ(Json(*quick).dump(), Json(*reference).dump());
    return *quick;
  }

  // Looks a message up by its row, so a test need not know its place on the page. Each call reads
  // the page again, both ways.
  IMessageMessage only(const std::string& chat, std::int64_t rowid) {
    for (const auto& message : page(chat)) {
      if (message.id == imsg(rowid)) return message;
    }
    // ASSERT and FAIL return without a value and cannot be used in a function with a result, so
    // the failure is recorded here and a default message returned.
    ADD_FAILURE() << imsg(rowid) << " is not on the page of " << chat;
    return {};
  }
};

// "<sender or me> <type>[ <emoji>]" for each reaction, in order.
std::vector<std::string> described(const std::vector<IMessageReaction>& reactions) {
  std::vector<std::string> out;
  for (const auto& r : reactions) {
    // A reaction has a sender exactly when it is not the user's own. The next line relies on this
    // when it dereferences the sender.
    EXPECT_EQ(r.is_from_me, !r.sender.has_value());
    std::string line = (r.is_from_me ? std::string("me") : *r.sender) + " " + r.type;
    if (r.emoji) line += " " + *r.emoji;
    out.push_back(line);
  }
  return out;
}

TEST_F(MessageDetailsTest, ReactionsStandOnTheirMessage) {
  const auto chat = db().add_chat({.chat_identifier = "+1555"});
  const auto alice = db().add_handle({.id = "+1555"});
  const auto bob = db().add_handle({.id = "bob@example.com"});
  // One reaction row to write. The key is put in front of the target's guid, so "p:0/" with
  // "TARGET-3" gives "p:0/TARGET-3", and an empty key gives the bare guid.
  struct Reaction {
    std::int64_t handle;  // 0: the user's own
    std::int64_t type;
    const char* key = "p:0/";  // the form of associated_message_guid
    SqlValue emoji = nullptr;
  };
  // Each case gets a target message of its own, so the reactions of one cannot affect another.
  struct Case {
    const char* name;
    std::vector<Reaction> rows;  // in the order Messages writes them, a second apart
    std::vector<std::string> standing;
  };
  const char* fire = "\xf0\x9f\x94\xa5";
  const char* eyes = "\xf0\x9f\x91\x80";
  // A removal takes effect when both sender and kind match: 3000 by the same sender cancels 2000,
  // while 3001, or 3000 by someone else, leaves it. A repeated reaction takes its new place in
  // time: laugh by alice, like by bob, laugh by alice leaves bob's like first and one laugh after
  // it. Placed stickers (1000) are the exception and add up. The check of timestamps after the
  // loop uses the ninth entry by index, so insert new cases behind it.
  std::vector<Case> cases = {
      {"emoji", {{alice, 2006, "p:0/", fire}}, {"+1555 emoji " + std::string(fire)}},
      {"placed sticker", {{alice, 1000}}, {"+1555 sticker"}},
      {"two placed stickers stay",
       {{alice, 1000}, {alice, 1000}},
       {"+1555 sticker", "+1555 sticker"}},
      {"mine", {{0, 2001}}, {"me like"}},
      {"removed by its sender", {{alice, 2000}, {alice, 3000}}, {}},
      {"a removal by someone else", {{alice, 2000}, {bob, 3000}}, {"+1555 love"}},
      {"a removal of another kind", {{alice, 2000}, {alice, 3001}}, {"+1555 love"}},
      {"mine removed, hers kept", {{0, 2000}, {alice, 2000}, {0, 3000}}, {"+1555 love"}},
      {"the same kind again replaces it",
       {{alice, 2003}, {bob, 2001}, {alice, 2003}},
       {"bob@example.com like", "+1555 laugh"}},
      {"another emoji replaces the first",
       {{alice, 2006, "p:0/", fire}, {alice, 2006, "p:0/", eyes}},
       {"+1555 emoji " + std::string(eyes)}},
      {"kinds of one sender side by side",
       {{alice, 2000}, {alice, 2004}},
       {"+1555 love", "+1555 emphasize"}},
      {"named by bp:", {{alice, 2005, "bp:"}}, {"+1555 question"}},
      {"named by the bare guid", {{alice, 2002, ""}}, {"+1555 dislike"}},
      {"a removal without a reaction", {{alice, 3002}}, {}},
  };
  // The position is the type minus 2000, so 2003 is "laugh" and 3003 its removal; reordering the
  // names breaks the loop below.
  const char* kinds[] = {"love",      "like",     "dislike", "laugh",
                         "emphasize", "question", "emoji",   "sticker"};
  for (std::int64_t k = 0; k < 8; ++k) {
    // Type 2006 is the one kind in this table that carries its own character; the other rows leave
    // the column NULL.
    const SqlValue emoji = k == 6 ? SqlValue(fire) : SqlValue(nullptr);
    cases.push_back({kinds[k],
                     {{alice, 2000 + k, "p:0/", emoji}},
                     {"+1555 " + std::string(kinds[k]) + (k == 6 ? " " + std::string(fire) : "")}});
    // The removal repeats the emoji of the reaction it takes back, as both rows are built from the
    // same value.
    cases.push_back(
        {"removed", {{alice, 2000 + k, "p:0/", emoji}, {alice, 3000 + k, "p:0/", emoji}}, {}});
  }

  // One clock runs through all cases and is advanced before each row, so no two rows share a date
  // and the order is fully determined.
  std::int64_t second = 0;
  std::vector<std::int64_t> targets;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A guid for each case links its reactions to its own target, although the targets all have
    // the same text.
    const std::string guid = "TARGET-" + std::to_string(i);
    targets.push_back(db().add_message({.chat = chat,
                                        .handle_id = alice,
                                        .text = "On my way",
                                        .date = ++second * kSecond,
                                        .guid = guid}));
    for (const Reaction& r : cases[i].rows) {
      // The user's own reaction still carries alice's handle, so "me" has to come from is_from_me.
      // The row also has text and is marked unread: treated as a message, it would show up on the
      // page, in the conversation and in the unread count.
      db().add_message({.chat = chat,
                        .handle_id = r.handle == 0 ? alice : r.handle,
                        .text = "Loved \xe2\x80\x9cOn my way\xe2\x80\x9d",
                        .is_from_me = r.handle == 0 ? 1 : 0,
                        .date = ++second * kSecond,
                        .is_read = 0,
                        .associated_message_guid = r.key + guid,
                        .associated_message_type = r.type,
                        .associated_message_emoji = r.emoji});
    }
  }
  ASSERT_TRUE(db().analyze());

  // The 14 written cases and the 16 generated ones make 30 messages, well under the helper's limit
  // of 100, so none is cut off.
  const auto list = page("+1555");
  // Only the messages: no reaction row reached the page.
  ASSERT_EQ(list.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Pages run newest first while cases were inserted oldest first, so case i of 30 is at 29 - i.
    const IMessageMessage& message = list[cases.size() - 1 - i];
    ASSERT_EQ(message.id, imsg(targets[i]));
    EXPECT_EQ(message.content, "On my way");
    EXPECT_EQ(described(message.reactions), cases[i].standing) << cases[i].name;
    for (const auto& reaction : message.reactions) {
      // The times are compared as text. The earliest reaction is at second 2, so a value at or
      // before second 0 would mean its row's date was not used.
      EXPECT_GT(reaction.timestamp, at(0)) << cases[i].name;
    }
  }
  // Oldest first, each with the time of its row.
  const auto& replaced = list[cases.size() - 1 - 8].reactions;
  // This is the ninth case, index 8: bob's like and alice's second laugh remain, and the laugh
  // must have the later time because it comes from the repeated row.
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_LT(replaced[0].timestamp, replaced[1].timestamp);
  // The oldest message is the first case: target at second 1, reaction at second 2. Comparing the
  // raw text also fixes the names and order of the JSON keys.
  EXPECT_EQ(Json(list.back()).at("reactions").dump(),
            R"([{"type":"emoji","emoji":")" + std::string(fire) +
                R"(","sender":"+1555","is_from_me":false,"timestamp":")" + at(2) + R"("}])");

  // The limit counts messages; the conversation shows its newest message and
  // counts no reaction as unread.
  const auto two = page("+1555", 2);
  // The last target has two newer reaction rows. A limit applied to rows instead of messages would
  // be used up by those two.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].id, imsg(targets.back()));
  EXPECT_EQ(two[1].id, imsg(targets[targets.size() - 2]));
  const auto chats = conversations();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].last_message, "On my way");
  // The last case writes a message and then two reaction rows, so the message lies two seconds
  // before the clock's final value. Changing the last case changes this offset.
  EXPECT_EQ(chats[0].last_message_at, at(second - 2));
  EXPECT_EQ(chats[0].unread_count, 0);
}

TEST_F(MessageDetailsTest, ReactionsTiedWithMessagesAndOnOtherParts) {
  const auto chat = db().add_chat({.chat_identifier = "+1"});
  const auto alice = db().add_handle({.id = "+1"});
  // A photo and its caption are parts 0 and 1; a reaction on the caption.
  const auto photo = db().add_message({.chat = chat,
                                       .handle_id = alice,
                                       .text = "\xef\xbf\xbc"
                                               "Beach",
                                       .date = 10 * kSecond,
                                       .cache_has_attachments = 1,
                                       .guid = "PHOTO"});
  db().add_attachment({.message = photo});
  // A reaction sharing the photo's date, and a newer one that is the
  // chat's newest row.
  db().add_message({.chat = chat,
                    .handle_id = alice,
                    .date = 10 * kSecond,
                    .associated_message_guid = "p:1/PHOTO",
                    .associated_message_type = 2001});
  // This unread row is the newest in the chat. The conversation must nevertheless keep the photo's
  // date, second 10, and count nothing as unread.
  db().add_message({.chat = chat,
                    .handle_id = alice,
                    .date = 20 * kSecond,
                    .is_read = 0,
                    .associated_message_guid = "p:0/PHOTO",
                    .associated_message_type = 2000});
  ASSERT_TRUE(db().analyze());

  // Starting from the other value means the check below passes only if the read itself sets the
  // path.
  detail::ReadPath used = ReadPath::reference;
  ASSERT_TRUE(detail::read_messages("+1", 50, ReadPath::fastest, &used));
  EXPECT_EQ(used, ReadPath::fastest);  // a reaction of the same date is no tie
  const auto list = page("+1");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].content, "Beach");
  // Reactions on parts 1 and 0 both end up on the one message, ordered by date and not by part:
  // the like at second 10, then the love at 20.
  EXPECT_EQ(described(list[0].reactions), (std::vector<std::string>{"+1 like", "+1 love"}));
  // The conversation list must also manage without the reference statement when reactions share
  // the deciding date or are newer than it.
  ASSERT_TRUE(detail::read_conversations(50, ReadPath::fastest, &used));
  EXPECT_EQ(used, ReadPath::fastest);
  const auto chats = conversations();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].last_message, "Beach");
  EXPECT_EQ(chats[0].last_message_at, at(10));
  EXPECT_EQ(chats[0].unread_count, 0);
}

TEST_F(MessageDetailsTest, EditsAndUnsends) {
  const auto chat = db().add_chat({.chat_identifier = "+1"});
  const auto alice = db().add_handle({.id = "+1"});
  using Info = testing::plist::SummaryInfo;
  // The first group of fields is what the row stores, the last three what must be read back. Text
  // and body are separate because an edited or unsent message may hold different content in each,
  // or none.
  struct Case {
    const char* name;
    SqlValue text;
    SqlValue body;
    std::int64_t edited;     // date_edited, seconds
    std::int64_t retracted;  // date_retracted, seconds
    SqlValue summary;
    bool attachment;
    std::optional<std::string> content;
    bool unsent;
    // This is not the same as a nonzero date_edited: unsending sets that date as well, and such
    // messages must not appear as edited.
    bool marked_edited;
  };
  // Part ranges are start and length: "Meet at 7" is {0, 9}, and a second part after the 10
  // characters of "still here" is {10, 1}. A nonzero date_edited marks a message as edited even
  // without a summary, but not when a part was unsent. A message counts as unsent when its parts
  // are all gone or date_retracted is set; with one of two parts gone, the rest stays readable and
  // neither mark appears.
  const Case cases[] = {
      // The text column keeps the first version; the body holds the current one.
      {"edited", "Meet at 6", testing::body("Meet at 7"), 50, 0,
       summary(Info{.edits = {{0, {{45 * kSecond, "Meet at 6"}}}}, .parts = {{0, {0, 9}}}}), false,
       "Meet at 7", false, true},
      {"edited twice, body only", nullptr, testing::body("third"), 60, 0,
       summary(Info{.edits = {{0, {{55 * kSecond, "first"}, {58 * kSecond, "second"}}}},
                    .parts = {{0, {0, 5}}}}),
       false, "third", false, true},
      {"edited, no summary", nullptr, testing::body("fixed"), 70, 0, nullptr, false, "fixed", false,
       true},
      // Messages does not always set date_retracted: the summary tells.
      {"unsent by the summary", nullptr, nullptr, 80, 0,
       summary(Info{.unsent_parts = {0}, .parts = {{0, {0, 6}}}}), false, std::nullopt, true,
       false},
      {"unsent, its text column left", "secret", testing::body("secret"), 80, 0,
       summary(Info{.unsent_parts = {0}, .parts = {{0, {0, 6}}}}), false, std::nullopt, true,
       false},
      {"unsent, no part ranges", nullptr, nullptr, 80, 0, summary(Info{.unsent_parts = {0}}), false,
       std::nullopt, true, false},
      {"unsent with date_retracted", nullptr, nullptr, 80, 81, nullptr, false, std::nullopt, true,
       false},
      {"unsent photo", nullptr, testing::body("\xef\xbf\xbc"), 80, 0,
       summary(Info{.unsent_parts = {0}, .parts = {{0, {0, 1}}}}), true, std::nullopt, true, false},
      {"one of two parts unsent", "still here", testing::body("still here"), 90, 0,
       summary(Info{.unsent_parts = {1}, .parts = {{0, {0, 10}}, {1, {10, 1}}}}), false,
       "still here", false, false},
      {"untouched, with a summary", "plain", testing::body("plain"), 0, 0, summary(Info{}), false,
       "plain", false, false},
  };
  std::int64_t date = 0;
  std::vector<std::int64_t> rows;
  for (const Case& c : cases) {
    // The row's position in time comes from the counter, independent of its edit date, so the page
    // order follows the table.
    const auto row = db().add_message({.chat = chat,
                                       .handle_id = alice,
                                       .text = c.text,
                                       .date = ++date * kSecond,
                                       .cache_has_attachments = c.attachment ? 1 : 0,
                                       .attributed_body = c.body,
                                       .date_edited = c.edited * kSecond,
                                       .date_retracted = c.retracted * kSecond,
                                       .message_summary_info = c.summary});
    // The photo case has both the flag and a real attachment row, so hiding the attachment is
    // something the reader has to do for an unsent message.
    if (c.attachment) db().add_attachment({.message = row});
    rows.push_back(row);
  }
  const auto list = page("+1");
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The page is newest first, so the table is matched from its end; the id check below guards
    // this pairing.
    const IMessageMessage& m = list[list.size() - 1 - i];
    ASSERT_EQ(m.id, imsg(rows[i]));
    EXPECT_EQ(m.content, c.content) << c.name;
    EXPECT_EQ(m.unsent, c.unsent) << c.name;
    // The expected time is that of date_edited. In "edited twice" this is second 60, not 55 or 58
    // from the history in the summary.
    EXPECT_EQ(m.edited_at, c.marked_edited ? std::optional(at(c.edited)) : std::nullopt) << c.name;
    if (c.unsent) {
      EXPECT_FALSE(m.has_attachment) << c.name;
      EXPECT_TRUE(m.attachments.empty()) << c.name;
      EXPECT_EQ(m.attachment_path, std::nullopt) << c.name;
      // The photo's type must disappear with it, so an unsent message reads as "text" whatever it
      // held.
      EXPECT_EQ(m.content_type, "text") << c.name;
      // Nothing of the old text anywhere in the record.
      EXPECT_EQ(Json(m).dump().find("secret"), std::string::npos) << c.name;
    }
  }
  // The newest row is the untouched one; before it, an unsent message is
  // the conversation's last message as null.
  db().add_message({.chat = chat,
                    .handle_id = alice,
                    .text = nullptr,
                    .date = 100 * kSecond,
                    .date_edited = 100 * kSecond,
                    .message_summary_info = summary(Info{.unsent_parts = {0}})});
  // The row added at second 100 is newer than the ten cases at seconds 1 to 10. Its missing
  // content must show as null and not fall back to the older "plain".
  EXPECT_EQ(conversations().at(0).last_message, std::nullopt);
}

TEST_F(MessageDetailsTest, RepliesNameTheMessageTheyAnswer) {
  const auto chat = db().add_chat({.chat_identifier = "+1"});
  const auto first =
      db().add_message({.chat = chat, .text = "Dinner?", .date = 1 * kSecond, .guid = "ORIGINAL"});
  // The reply stores the guid of the message it answers, while the reader reports an id, so the
  // guid has to be looked up in the store.
  const auto reply = db().add_message({.chat = chat,
                                       .text = "Yes!",
                                       .is_from_me = 1,
                                       .date = 2 * kSecond,
                                       .thread_originator_guid = "ORIGINAL",
                                       .thread_originator_part = "0:0:7"});
  const auto orphan = db().add_message({.chat = chat,
                                        .text = "To a deleted one",
                                        .date = 3 * kSecond,
                                        .thread_originator_guid = "NOT-IN-THE-STORE"});
  EXPECT_EQ(only("+1", reply).reply_to, imsg(first));
  // A guid that matches no row gives no reply_to, but the message itself still has to be on the
  // page, or only() would fail.
  EXPECT_EQ(only("+1", orphan).reply_to, std::nullopt);
  EXPECT_EQ(only("+1", first).reply_to, std::nullopt);
}

TEST_F(MessageDetailsTest, OwnMessagesHaveNoSenderAndADeliveryState) {
  const auto chat = db().add_chat({.chat_identifier = "+1555"});
  const auto recipient = db().add_handle({.id = "+1555"});
  // The row's raw state comes first and the expected delivery last; dates are in seconds, with 0
  // for not set.
  struct Case {
    const char* name;
    int is_from_me;
    SqlValue is_sent;
    int is_delivered;
    std::int64_t date_delivered;
    std::int64_t date_read;
    std::int64_t error;
    std::optional<std::string> delivery;
  };
  // Received messages have no delivery state even with is_delivered and date_read set. For own
  // messages a nonzero error wins over is_sent, a read date over delivered, and the is_delivered
  // flag suffices without a date. Once the error is back to 0, the other columns decide again.
  const Case cases[] = {
      {"received", 0, 0, 1, 0, 5, 0, std::nullopt},
      {"sending", 1, 0, 0, 0, 0, 0, "sending"},
      {"sent", 1, 1, 0, 0, 0, 0, "sent"},
      {"delivered", 1, 1, 1, 3, 0, 0, "delivered"},
      {"delivered, no date (SMS)", 1, 1, 1, 0, 0, 0, "delivered"},
      {"read", 1, 1, 1, 3, 4, 0, "read"},
      {"failed", 1, 1, 0, 0, 0, 4, "failed"},
      {"failed, then retried and delivered", 1, 1, 1, 9, 0, 0, "delivered"},
  };
  std::int64_t date = 0;
  std::vector<std::int64_t> rows;
  for (const Case& c : cases) {
    // Messages typed on the Mac carry the recipient's handle.
    rows.push_back(db().add_message({.chat = chat,
                                     .handle_id = recipient,
                                     .text = c.name,
                                     .is_from_me = c.is_from_me,
                                     .date = ++date * kSecond,
                                     .date_read = c.date_read * kSecond,
                                     .is_sent = c.is_sent,
                                     .is_delivered = c.is_delivered,
                                     .date_delivered = c.date_delivered * kSecond,
                                     .error = c.error}));
  }
  const auto list = page("+1555");
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const IMessageMessage& m = list[list.size() - 1 - i];
    EXPECT_EQ(m.delivery, cases[i].delivery) << cases[i].name;
    // The own rows were written with the recipient's handle, so taking the sender from the handle
    // alone would name the wrong person here.
    EXPECT_EQ(m.sender, cases[i].is_from_me ? std::nullopt : std::optional<std::string>("+1555"))
        << cases[i].name;
  }
}

TEST_F(MessageDetailsTest, GroupEventsReadAsSentences) {
  const auto group = db().add_chat({.chat_identifier = "chat7", .style = 43});
  const auto alice = db().add_handle({.id = "+15551230001"});
  const auto bob = db().add_handle({.id = "+15551230002"});
  // The first five fields are what the row stores, the rest the event expected from it. A handle
  // of 0 in "other" means that nobody else is involved.
  struct Case {
    std::int64_t item_type;
    std::int64_t action;
    std::int64_t actor;  // 0: the user
    std::int64_t other;
    SqlValue title;
    const char* kind;
    std::optional<std::string> target;
    std::optional<std::string> event_title;
    const char* sentence;
  };
  // The item type and the action together choose the event: type 1 is added with action 0 and
  // removed with 1, type 3 is left, photo changed or photo removed with 0, 1 and 2. For type 2 the
  // title decides the wording: a NULL title reads as the name being removed. Types 4 and 6 share
  // the kind "other" and differ in their sentence alone.
  const Case cases[] = {
      {2, 0, alice, 0, "Porto trip", "renamed", std::nullopt, "Porto trip",
       "+15551230001 named the conversation \xe2\x80\x9cPorto trip\xe2\x80\x9d"},
      {2, 0, 0, 0, "Lisbon", "renamed", std::nullopt, "Lisbon",
       "You named the conversation \xe2\x80\x9cLisbon\xe2\x80\x9d"},
      {2, 0, alice, 0, nullptr, "renamed", std::nullopt, std::nullopt,
       "+15551230001 removed the conversation\xe2\x80\x99s name"},
      {1, 0, alice, bob, nullptr, "added", "+15551230002", std::nullopt,
       "+15551230001 added +15551230002 to the conversation"},
      {1, 1, 0, bob, nullptr, "removed", "+15551230002", std::nullopt,
       "You removed +15551230002 from the conversation"},
      {3, 0, bob, 0, nullptr, "left", std::nullopt, std::nullopt,
       "+15551230002 left the conversation"},
      {3, 1, alice, 0, nullptr, "photo_changed", std::nullopt, std::nullopt,
       "+15551230001 changed the group photo"},
      {3, 2, alice, 0, nullptr, "photo_removed", std::nullopt, std::nullopt,
       "+15551230001 removed the group photo"},
      {4, 0, alice, 0, nullptr, "other", std::nullopt, std::nullopt,
       "+15551230001 changed location sharing"},
      {6, 0, 0, 0, nullptr, "other", std::nullopt, std::nullopt, "You used SharePlay"},
  };
  std::int64_t date = 0;
  for (const Case& c : cases) {
    // For the user's own events the handle is 0 and is_from_me is set. The text is NULL, so the
    // sentence has to be built from the other columns.
    db().add_message({.chat = group,
                      .handle_id = c.actor,
                      .text = nullptr,
                      .is_from_me = c.actor == 0 ? 1 : 0,
                      .date = ++date * kSecond,
                      .item_type = c.item_type,
                      .group_action_type = c.action,
                      .other_handle = c.other,
                      .group_title = c.title});
  }
  const auto list = page("chat7");
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const IMessageMessage& m = list[list.size() - 1 - i];
    EXPECT_EQ(m.content_type, "event") << c.sentence;
    EXPECT_EQ(m.content, c.sentence);
    ASSERT_TRUE(m.event.has_value()) << c.sentence;
    EXPECT_EQ(m.event->kind, c.kind) << c.sentence;
    // The table uses no actors but the user, alice and bob, so whatever is neither 0 nor alice is
    // bob; a further actor needs another branch here.
    EXPECT_EQ(m.event->actor,
              c.actor == 0
                  ? std::nullopt
                  : std::optional<std::string>(c.actor == alice ? "+15551230001" : "+15551230002"))
        << c.sentence;
    EXPECT_EQ(m.event->target, c.target) << c.sentence;
    EXPECT_EQ(m.event->title, c.event_title) << c.sentence;
  }
  // The last element is the first case. The raw text shows that a missing target is written as
  // null and not left out.
  EXPECT_EQ(Json(list[list.size() - 1]).at("event").dump(),
            R"({"kind":"renamed","actor":"+15551230001","target":null,"title":"Porto trip"})");
  // An ordinary message has no event; an event is the newest row: the
  // conversation shows its sentence.
  EXPECT_EQ(Json(page("chat7").at(0)).at("event").at("kind"), "other");
  // The last case has the latest date, and its generated sentence serves as the preview although
  // the row stores no text.
  EXPECT_EQ(conversations().at(0).last_message, "You used SharePlay");
}

TEST_F(MessageDetailsTest, AttachmentsAppsLinksAndEffects) {
  const auto chat = db().add_chat({.chat_identifier = "+1"});
  // Three photos: every attachment in ROWID order (joined out of order),
  // and no placeholder left in the content.
  const auto three = db().add_message({.chat = chat,
                                       .text = "\xef\xbf\xbc\xef\xbf\xbc\xef\xbf\xbc",
                                       .date = 1 * kSecond,
                                       .cache_has_attachments = 1});
  // The ROWIDs are inserted as 30, 10, 20, so an order by insertion would differ from the expected
  // 10, 20, 30. Name and size derive from the ROWID: 10 gives IMG_10.HEIC with 10000 bytes.
  for (const std::int64_t rowid : {30, 10, 20}) {
    const auto id = std::to_string(rowid);
    db().add_attachment({.rowid = rowid,
                         .message = three,
                         .filename = "~/Library/Messages/Attachments/IMG_" + id + ".HEIC",
                         .mime_type = "image/heic",
                         .transfer_name = "IMG_" + id + ".HEIC",
                         .total_bytes = rowid * 1000,
                         .is_sticker = rowid == 30 ? 1 : 0});
  }
  // A caption beside a file, and a hidden attachment (a preview's image).
  const auto captioned = db().add_message(
      {.chat = chat, .text = "Look \xef\xbf\xbc", .date = 2 * kSecond, .cache_has_attachments = 1});
  // The two attachments of this message differ in hide_attachment; the PDF alone may appear in its
  // list.
  db().add_attachment(
      {.message = captioned, .mime_type = "application/pdf", .transfer_name = "plan.pdf"});
  db().add_attachment({.message = captioned, .transfer_name = "hidden.png", .hide_attachment = 1});
  // The audio mark is set on the message row, yet it is expected on the attachment, as is_audio,
  // and in the message's content type.
  const auto voice = db().add_message({.chat = chat,
                                       .text = "\xef\xbf\xbc",
                                       .date = 3 * kSecond,
                                       .cache_has_attachments = 1,
                                       .is_audio_message = 1});
  db().add_attachment(
      {.message = voice, .mime_type = "audio/x-caf", .transfer_name = "Audio Message.caf"});
  // Here the address is in the text and in the payload; in the next message the text is a mere
  // placeholder, so the address has to come from the payload.
  const auto link = db().add_message({.chat = chat,
                                      .text = "https://example.com/trip",
                                      .date = 4 * kSecond,
                                      .balloon_bundle_id = "com.apple.messages.URLBalloonProvider",
                                      .payload_data = SqlValue::blob(testing::plist::link_payload(
                                          "https://example.com/trip", "Trip"))});
  const auto bare_link =
      db().add_message({.chat = chat,
                        .text = "\xef\xbf\xbc",
                        .date = 5 * kSecond,
                        .balloon_bundle_id = "com.apple.messages.URLBalloonProvider",
                        .payload_data = SqlValue::blob(
                            testing::plist::link_payload("https://example.com/map", "Map"))});
  // The identifier has three parts separated by colons, and the last one is what must be reported
  // as the app.
  const std::string plugin =
      "com.apple.messages.MSMessageExtensionBalloonPlugin:ABCDE12345:com.example.games.Messages";
  const auto app = db().add_message({.chat = chat,
                                     .text = "\xef\xbf\xbc",
                                     .date = 6 * kSecond,
                                     .balloon_bundle_id = plugin,
                                     .payload_data = SqlValue::blob(testing::plist::app_payload(
                                         "Games", "Your move!", "Sent a game"))});
  // The caption is empty, so the content must fall back to the payload's last text, "Sent a game";
  // the message before it has a caption, which takes precedence.
  const auto uncaptioned = db().add_message(
      {.chat = chat,
       .text = "\xef\xbf\xbc",
       .date = 7 * kSecond,
       .balloon_bundle_id = plugin,
       .payload_data = SqlValue::blob(testing::plist::app_payload("Games", "", "Sent a game"))});
  const auto ink = db().add_message(
      {.chat = chat,
       .text = "the surprise",
       .is_from_me = 1,
       .date = 8 * kSecond,
       .expressive_send_style_id = "com.apple.MobileSMS.expressivesend.invisibleink"});

  const Json three_json = only("+1", three);
  // With the three placeholders removed nothing is left, and the content becomes null rather than
  // an empty string.
  EXPECT_EQ(three_json.at("content"), nullptr);
  EXPECT_EQ(three_json.at("content_type"), "image");
  // The single path is that of the first attachment by ROWID, 10, not of the first one inserted,
  // 30.
  EXPECT_EQ(three_json.at("attachment_path"), "~/Library/Messages/Attachments/IMG_10.HEIC");
  EXPECT_EQ(three_json.at("attachments").dump(),
            R"([{"path":"~/Library/Messages/Attachments/IMG_10.HEIC","mime":"image/heic",)"
            R"("name":"IMG_10.HEIC","size":10000,"is_sticker":false,"is_audio":false},)"
            R"({"path":"~/Library/Messages/Attachments/IMG_20.HEIC","mime":"image/heic",)"
            R"("name":"IMG_20.HEIC","size":20000,"is_sticker":false,"is_audio":false},)"
            R"({"path":"~/Library/Messages/Attachments/IMG_30.HEIC","mime":"image/heic",)"
            R"("name":"IMG_30.HEIC","size":30000,"is_sticker":true,"is_audio":false}])");

  const auto look = only("+1", captioned);
  // The placeholder goes and so does the space before it: "Look " followed by the placeholder
  // becomes "Look".
  EXPECT_EQ(look.content, "Look");
  ASSERT_EQ(look.attachments.size(), 1u);
  EXPECT_EQ(look.attachments[0].name, "plan.pdf");
  const auto audio = only("+1", voice);
  ASSERT_EQ(audio.attachments.size(), 1u);
  EXPECT_TRUE(audio.attachments[0].is_audio);
  EXPECT_EQ(audio.content_type, "audio");

  // Both links must give the same kind of result, wherever their address is stored.
  for (const auto& [rowid, address] : {std::pair{link, "https://example.com/trip"},
                                       std::pair{bare_link, "https://example.com/map"}}) {
    const auto m = only("+1", rowid);
    EXPECT_EQ(m.content_type, "link");
    EXPECT_EQ(m.content, address);
    // Link previews also have a balloon identifier, but they count as links and must not name an
    // app.
    EXPECT_EQ(m.app, std::nullopt);
  }
  for (const auto& [rowid, caption] :
       {std::pair{app, "Your move!"}, std::pair{uncaptioned, "Sent a game"}}) {
    const auto m = only("+1", rowid);
    EXPECT_EQ(m.content_type, "app");
    EXPECT_EQ(m.app, "com.example.games.Messages");
    EXPECT_EQ(m.content, caption);
  }
  const auto hidden = only("+1", ink);
  // The effect is passed on as the stored identifier, and the text stays readable beside it.
  EXPECT_EQ(hidden.effect, "com.apple.MobileSMS.expressivesend.invisibleink");
  EXPECT_EQ(hidden.content, "the surprise");
  EXPECT_EQ(only("+1", three).effect, std::nullopt);
}

TEST_F(MessageDetailsTest, OlderStoresWithoutTheNewerColumnsStillRead) {
  const auto chat = db().add_chat({.chat_identifier = "+1"});
  const auto alice = db().add_handle({.id = "+1"});
  const auto target = db().add_message(
      {.chat = chat, .handle_id = alice, .text = "Hi", .date = 1 * kSecond, .guid = "T"});
  db().add_message({.chat = chat,
                    .handle_id = alice,
                    .date = 2 * kSecond,
                    .associated_message_guid = "p:0/T",
                    .associated_message_type = 2006,
                    .associated_message_emoji = "\xf0\x9f\x94\xa5"});
  db().add_message(
      {.chat = chat, .text = "re", .date = 3 * kSecond, .thread_originator_guid = "T"});
  // SQLite refuses to drop a column that an index uses, so the index goes first. The rows were
  // written while the columns still existed, which makes this a store with the same messages but
  // less information about them.
  ASSERT_TRUE(
      db().exec("DROP INDEX message_idx_thread_originator_guid; "
                "ALTER TABLE message DROP COLUMN associated_message_emoji; "
                "ALTER TABLE message DROP COLUMN date_retracted; "
                "ALTER TABLE message DROP COLUMN thread_originator_guid; "
                "ALTER TABLE message DROP COLUMN message_summary_info; "
                "ALTER TABLE attachment DROP COLUMN hide_attachment"));
  const auto list = page("+1");
  ASSERT_EQ(list.size(), 2u);
  // The reply is still a message of its own; without the originator's guid its link to the first
  // one is simply absent.
  EXPECT_EQ(list[0].reply_to, std::nullopt);
  ASSERT_EQ(list[1].id, imsg(target));
  // The kind still follows from type 2006, but the character was in the dropped column, so the
  // description ends after "emoji".
  EXPECT_EQ(described(list[1].reactions), std::vector<std::string>{"+1 emoji"});
  EXPECT_EQ(conversations().at(0).last_message, "re");

  // Older still: no reactions at all.
  ASSERT_TRUE(
      db().exec("DROP INDEX message_idx_associated_message2; "
                "ALTER TABLE message DROP COLUMN associated_message_type; "
                "ALTER TABLE message DROP COLUMN associated_message_guid"));
  // Without the type and guid columns nothing distinguishes the reaction row from a message, so it
  // is listed too: two messages plus that row make three.
  EXPECT_EQ(page("+1").size(), 3u);
}

}  // namespace
}  // namespace keelhaven::imessage
