// Row forms, the common headers and the strict reading of the id answer.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/utf8.h"
#include "supabase_sync/supabase_sync.h"

namespace keelhaven::supabase_sync {
namespace {

// regex_match tests the whole string, so the fraction must be missing or exactly three, six or
// nine digits long, and the offset must be spelled +00:00. "2024-03-05T14:07:09.123+00:00" passes;
// the same time with ".12" or ending in "Z" does not.
const std::regex kClockTime(
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

// The row's text with the clock-written member replaced by "T", after
// checking that member's form.
std::string text_without_time(nlohmann::json row, const char* member) {
  // A missing member or one that is no string makes at() or get() throw, which fails the test. The
  // row is a copy, so the caller's JSON keeps its real time.
  EXPECT_TRUE(std::regex_match(row.at(member).get<std::string>(), kClockTime)) << row.at(member);
  row[member] = "T";
  return row.dump();
}

// nlohmann::json keeps object members sorted by name, so one comparison of the dumped text pins
// the names, the value types, null against "" and the absence of extra members.
TEST(ConversationRow, WritesEveryMemberInNameOrder) {
  imessage::IMessageConversation chat{.chat_id = "chat123",
                                      .display_name = "Famille",
                                      .contact_id = "chat123",
                                      .is_group = true,
                                      .last_message = "à demain",
                                      .last_message_at = "2024-03-05T14:07:09+00:00",
                                      .unread_count = 3,
                                      .participants = {},
                                      .name = "Famille"};
  EXPECT_EQ(text_without_time(conversation_row(chat, "u1", "imessage"), "updated_at"),
            R"({"contact_id":"chat123","contact_name":"Famille","contact_phone":"chat123",)"
            R"("group_name":"Famille","group_participants":[],"is_group":true,)"
            R"("last_message":"à demain","last_message_at":"2024-03-05T14:07:09+00:00",)"
            R"("platform":"imessage","unread_count":3,"updated_at":"T","user_id":"u1"})");

  // Only the text members are given; the rest keep their defaults. They come out as false, 0, null
  // or an empty list, never as left-out members, and group_name is null because the chat is no
  // group.
  imessage::IMessageConversation single{
      .chat_id = "a@b.example", .display_name = "", .contact_id = "a@b.example"};
  EXPECT_EQ(text_without_time(conversation_row(single, "u1", "imessage"), "updated_at"),
            R"({"contact_id":"a@b.example","contact_name":"","contact_phone":"a@b.example",)"
            R"("group_name":null,"group_participants":[],"is_group":false,"last_message":null,)"
            R"("last_message_at":null,"platform":"imessage","unread_count":0,"updated_at":"T",)"
            R"("user_id":"u1"})");

  single.is_group = true;  // a group with an empty display name keeps ""
  // An empty string and null differ here: null is kept for chats that are not groups.
  EXPECT_EQ(conversation_row(single, "u1", "imessage")["group_name"], "");

  // The name the user knows: a person from the Contacts, a group by its members.
  imessage::IMessageConversation known{.chat_id = "+33612345678",
                                       .display_name = "",
                                       .contact_id = "+33612345678",
                                       .participants = {"+33612345678"},
                                       .name = "Camille Dubois",
                                       .participant_names = {"Camille Dubois"},
                                       .services = {"iMessage", "SMS"}};
  // display_name is empty, so contact_name can only come from name. is_group stays false, which
  // leaves group_name null although a name is known.
  auto row = conversation_row(known, "u1", "imessage");
  EXPECT_EQ(row["contact_name"], "Camille Dubois");
  EXPECT_EQ(row["group_name"], nullptr);
  EXPECT_EQ(row["contact_phone"], "+33612345678");
  imessage::IMessageConversation members{.chat_id = "chat7",
                                         .display_name = "",
                                         .contact_id = "chat7",
                                         .is_group = true,
                                         .participants = {"+33612345678", "+15550001"},
                                         .name = "Camille, +15550001"};
  // For a group without a display name both contact_name and group_name take the name built from
  // its members.
  row = conversation_row(members, "u1", "imessage");
  EXPECT_EQ(row["contact_name"], "Camille, +15550001");
  EXPECT_EQ(row["group_name"], "Camille, +15550001");
  // Braces around plain strings give a JSON array; nlohmann makes an object only when each element
  // is itself a pair that starts with a string. The participants must keep their order and stay
  // handles, not names.
  EXPECT_EQ(row["group_participants"], nlohmann::json({"+33612345678", "+15550001"}));
}

TEST(MessageRow, SenderNameAndStatus) {
  // The first six fields go into the message, and the last two are what the row must say.
  // contacts_name is the input set as the message's sender_name; the field called sender_name here
  // is the expected result.
  struct Case {
    std::optional<std::string> sender;
    std::optional<std::string> contacts_name;
    bool from_me;
    bool read;
    std::optional<std::string> delivery;
    bool unsent;
    const char* sender_name;
    const char* status;
  };
  // The rows fix an order of precedence. For the status, unsent wins over everything, then
  // delivery over is_read for the user's own messages, and is_read decides the rest. For the name,
  // others' messages take the contact's name, then the handle, then "Inconnu"; the user's own take
  // the handle, then "Moi", and pass over the contact's name.
  const Case cases[] = {
      // Others' messages: read or not.
      {std::nullopt, std::nullopt, false, false, std::nullopt, false, "Inconnu", "delivered"},
      {std::nullopt, std::nullopt, false, true, std::nullopt, false, "Inconnu", "read"},
      {"+15550001", std::nullopt, false, false, std::nullopt, false, "+15550001", "delivered"},
      {"+33612345678", "Camille Dubois", false, true, std::nullopt, false, "Camille Dubois",
       "read"},
      // The user's own: their delivery, "sent" also while sending.
      {std::nullopt, std::nullopt, true, false, "sending", false, "Moi", "sent"},
      {std::nullopt, std::nullopt, true, false, "sent", false, "Moi", "sent"},
      {std::nullopt, std::nullopt, true, true, "delivered", false, "Moi", "delivered"},
      {std::nullopt, std::nullopt, true, false, "read", false, "Moi", "read"},
      {std::nullopt, std::nullopt, true, true, "failed", false, "Moi", "failed"},
      // Records without a delivery (read before delivery was known).
      {std::nullopt, std::nullopt, true, false, std::nullopt, false, "Moi", "sent"},
      {"+33612345678", "Camille Dubois", true, true, std::nullopt, false, "+33612345678", "read"},
      // Taken back, whoever sent it.
      {std::nullopt, std::nullopt, true, true, "read", true, "Moi", "deleted"},
      {"+15550001", std::nullopt, false, true, std::nullopt, true, "+15550001", "deleted"},
  };
  for (const auto& c : cases) {
    // Names the expected status in a failure, as the loop's line number would be the same for each
    // case.
    SCOPED_TRACE(c.status);
    imessage::IMessageMessage message{.id = "imsg_1",
                                      .chat_id = "c",
                                      .sender = c.sender,
                                      .is_from_me = c.from_me,
                                      .content_type = "text",
                                      .timestamp = "2024-01-01T00:00:00+00:00",
                                      .is_read = c.read,
                                      .sender_name = c.contacts_name,
                                      .unsent = c.unsent,
                                      .delivery = c.delivery};
    auto row = message_row(message, "conv-1", "u1", "imessage");
    EXPECT_EQ(row["sender_name"], c.sender_name);
    EXPECT_EQ(row["status"], c.status);
    // sender_id is the bare handle or null: neither the contact's name nor the "Moi" and "Inconnu"
    // fallbacks may leak into it. Both branches are wrapped in json because the conditional needs
    // one common type.
    EXPECT_EQ(row["sender_id"], c.sender ? nlohmann::json(*c.sender) : nlohmann::json(nullptr));
  }
}

// Every member, in name order (inside the lists too), the lists as the page
// gives them; the
// identifiers are the store's guids, never the page's "imsg_" ids.
TEST(MessageRow, MembersAsThePageShowsTheMessage) {
  // The page ids and the guids hold different numbers' worth of text ("imsg_9" and "GUID-9"), so a
  // mix-up between them would show in the row. The path has a "~" and a space to show that it goes
  // out as it stands, neither expanded nor escaped.
  imessage::IMessageMessage photo{
      .id = "imsg_9",
      .chat_id = "c",
      .sender = "x@y.example",
      .content = "look",
      .content_type = "image",
      .timestamp = "2024-01-01T00:00:00+00:00",
      .has_attachment = true,
      .attachment_path = "~/Library/Messages/Attachments/a/IMG 1.heic",
      .attachment_mime = "image/heic",
      .reactions = {{.type = "emoji",
                     .emoji = "🔥",
                     .sender = std::nullopt,
                     .is_from_me = true,
                     .timestamp = "2024-01-01T00:01:00+00:00"}},
      .edited_at = "2024-01-01T00:02:00+00:00",
      .reply_to = "imsg_3",
      .attachments = {{.path = "~/Library/Messages/Attachments/a/IMG 1.heic",
                       .mime = "image/heic",
                       .name = "IMG 1.heic",
                       .size = 1234}},
      .guid = "GUID-9",
      .reply_to_guid = "GUID-3"};
  // has_attachment and attachment_mime get no member of their own in the row; the type is found in
  // the attachments list. With no contact's name the sender's address serves as sender_name, and
  // is_read left unset gives "delivered".
  EXPECT_EQ(
      message_row(photo, "conv-9", "u1", "imessage").dump(),
      R"({"attachments":[{"is_audio":false,"is_sticker":false,"mime":"image/heic",)"
      R"("name":"IMG 1.heic","path":"~/Library/Messages/Attachments/a/IMG 1.heic","size":1234}],)"
      R"("content":"look","content_type":"image","conversation_id":"conv-9",)"
      R"("edited_at":"2024-01-01T00:02:00+00:00","external_id":"GUID-9","is_from_me":false,)"
      R"("media_url":"~/Library/Messages/Attachments/a/IMG 1.heic","platform":"imessage",)"
      R"("reactions":[{"emoji":"🔥","is_from_me":true,"sender":null,)"
      R"("timestamp":"2024-01-01T00:01:00+00:00","type":"emoji"}],"reply_to":"GUID-3",)"
      R"("sender_id":"x@y.example","sender_name":"x@y.example",)"
      R"("status":"delivered","timestamp":"2024-01-01T00:00:00+00:00","user_id":"u1"})");

  // Taken back: nothing of what it said or showed goes, even from a record
  // that still holds it.
  photo.unsent = true;
  // The same record is used again with all its content still in place, so the row itself has to
  // drop it. Single values become null while the two lists become empty arrays.
  auto row = message_row(photo, "conv-9", "u1", "imessage");
  EXPECT_EQ(row["status"], "deleted");
  EXPECT_EQ(row["content"], nullptr);
  EXPECT_EQ(row["media_url"], nullptr);
  EXPECT_EQ(row["attachments"], nlohmann::json::array());
  EXPECT_EQ(row["reactions"], nlohmann::json::array());
  EXPECT_EQ(row["edited_at"], nullptr);
  // The guid stays, as it is what ties the deleted row to its message.
  EXPECT_EQ(row["external_id"], "GUID-9");
  // Searching the whole text also catches the content turning up under some other member.
  EXPECT_EQ(row.dump().find("look"), std::string::npos);
}

TEST(StatusRow, MembersAndClockTimes) {
  // Both times come from the clock, but text_without_time replaces just one, so updated_at is
  // checked and replaced by hand first.
  auto row = status_row("u1", "whatsapp", false, 0, 0);
  EXPECT_TRUE(std::regex_match(row["updated_at"].get<std::string>(), kClockTime));
  row["updated_at"] = "T";
  EXPECT_EQ(text_without_time(row, "last_sync_at"),
            R"({"is_online":false,"last_sync_at":"T","platform":"whatsapp",)"
            R"("total_conversations":0,"total_unread":0,"updated_at":"T","user_id":"u1"})");
  // 4294967296 is 2^32, one more than 32 unsigned bits can hold; a narrowed count would come out
  // as 0. Comparing the dumped text also shows that it is written as a plain integer.
  auto big = status_row("u1", "imessage", true, 100, 4294967296ULL);
  EXPECT_EQ(big["total_unread"].dump(), "4294967296");
}

// The backend's time columns take the years 0001..9999: a corrupt date in the
// Messages database must not reach it.
TEST(Times, OnlyYearsOneToNineThousandNineHundredNinetyNineAreStored) {
  struct Case {
    const char* time;
    bool storable;
  };
  // The cases sit on both sides of each edge: 0000-12-31T23:59:59 is one second before the first
  // storable time, and year +10000 starts one second after the last. Years outside four digits
  // carry a sign, and an empty text is no time at all.
  const Case cases[] = {
      {"2024-03-05T14:07:09+00:00", true},    {"0001-01-01T00:00:00+00:00", true},
      {"9999-12-31T23:59:59+00:00", true},    {"0000-12-31T23:59:59+00:00", false},
      {"-0001-01-01T00:00:00+00:00", false},  {"+10000-01-01T00:00:00+00:00", false},
      {"+33658-09-27T01:46:40+00:00", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(storable_time(c.time), c.storable) << c.time;

  imessage::IMessageConversation chat{.chat_id = "c",
                                      .display_name = "c",
                                      .contact_id = "c",
                                      .last_message = "x",
                                      .last_message_at = "+10000-01-01T00:00:00+00:00"};
  // A time that cannot be stored costs the row that one member, not the whole conversation.
  EXPECT_TRUE(conversation_row(chat, "u1", "imessage")["last_message_at"].is_null());
}

TEST(ParseConversationIds, ReadsRowsLaterOnesWinning) {
  // Contact "a" comes twice, with ids "1" and "3", and the later one stays. The "id" inside
  // "extra" is a number and lies deeper, so it must be neither taken for the row's id nor refused
  // for its type. Members may come in either order.
  auto ids = parse_conversation_ids(
      R"([{"id":"1","contact_id":"a","extra":{"id":5,"x":[null]}},)"
      R"({"contact_id":"b","id":"2","name":null},{"id":"3","contact_id":"a"}])");
  // ASSERT rather than EXPECT, as the next line reads the value, which a failed result does not
  // have.
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (ConversationIds{{"a", "3"}, {"b", "2"}}));

  // An empty list is a valid answer with no conversations, not an error, and blanks around the
  // brackets are allowed.
  auto empty = parse_conversation_ids(" [ ] ");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST(ParseConversationIds, RefusesTheWholeAnswerOnAnyFault) {
  // One bad row refuses the good ones beside it as well. A member repeated inside one object is a
  // fault, unlike a contact repeated across rows, where the later row wins. The last body is an
  // ordinary literal because a raw string would not turn \xff into a byte, and that byte can occur
  // nowhere in UTF-8.
  const char* bodies[] = {
      "",
      "not json",
      R"({"id":"1","contact_id":"a"})",
      R"([{"id":"1","contact_id":"a"}] trailing)",
      R"([{"id":"1","contact_id":"a"},{"id":2,"contact_id":"b"}])",
      R"([{"id":null,"contact_id":"a"}])",
      R"([{"id":"1","contact_id":5}])",
      R"([{"id":"1"}])",
      R"([{"contact_id":"a"}])",
      R"([{"id":"1","id":"2","contact_id":"a"}])",
      R"([{"id":"1","contact_id":"a","contact_id":"b"}])",
      R"([{"id":["1"],"contact_id":"a"}])",
      R"([{"id":{"v":"1"},"contact_id":"a"}])",
      R"(["a"])",
      R"([[{"id":"1","contact_id":"a"}]])",
      R"([null])",
      "[{\"id\":\"\xff\",\"contact_id\":\"a\"}]",
  };
  for (const char* body : bodies) {
    auto ids = parse_conversation_ids(body);
    ASSERT_FALSE(ids) << body;
    // rfind with position 0 looks at the start alone, so this is a test for the prefix. The next
    // check asks for some detail after it.
    EXPECT_EQ(ids.error().rfind("Parse error: ", 0), 0u) << ids.error();
    EXPECT_GT(ids.error().size(), std::string("Parse error: ").size()) << body;
    // The message must be valid UTF-8 even when the body is not, so an error that quotes its input
    // may not pass a broken byte on.
    EXPECT_TRUE(base::is_valid_utf8(ids.error())) << body;
  }
}

TEST(Headers, ProjectKeyAsApikeySessionTokenAsBearer) {
  struct Case {
    std::optional<std::string> token;
    const char* bearer;
  };
  const Case cases[] = {
      {"session.jwt", "Bearer session.jwt"},
      {std::nullopt, "Bearer k.e.y"},
      {"", "Bearer k.e.y"},  // an empty token is no token
  };
  // apikey carries the project key whatever the token is; only the bearer changes, falling back to
  // that key. Comparing vectors makes the order of the headers count too. The Prefer value asks
  // PostgREST to merge a row that already exists instead of refusing it.
  for (const auto& c : cases) {
    SupabaseConfig settings{
        .url = "http://x", .key = "k.e.y", .user_id = "u", .access_token = c.token};
    EXPECT_EQ(settings.headers(), (std::vector<std::pair<std::string, std::string>>{
                                      {"apikey", "k.e.y"},
                                      {"Authorization", c.bearer},
                                      {"Content-Type", "application/json"},
                                      {"Prefer", "resolution=merge-duplicates"},
                                  }));
  }
}

}  // namespace
}  // namespace keelhaven::supabase_sync
