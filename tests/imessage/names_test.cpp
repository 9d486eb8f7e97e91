// Conversations as the user knows them: chats of one person across services
// gathered into one conversation (on both read paths), and names from the
// Contacts, read from address book files as the Mac writes them.
#include <gtest/gtest.h>

#include <limits>

#include "contacts/contacts.h"
#include "imessage/fast_reads.h"
#include "imessage/imessage.h"
#include "support/address_book_db.h"
#include "support/messages_db_test.h"

namespace keelhaven::imessage {
namespace {

using detail::ReadPath;
using testing::AddressBookDb;

// Store dates count nanoseconds from the start of 2001 in UTC, so 32 * kSecond reads back as
// 2001-01-01T00:00:32+00:00.
constexpr std::int64_t kSecond = 1000000000;

// Tests fill the message store through db(), optionally write an address book under home_ and load
// it, then read back through conversations(), which holds both read paths to the same answer.
class NamesTest : public testing::MessagesDbTest {
 protected:
  // The published contacts live outside the fixture, so without this reset the names loaded by one
  // test would still be there for the next one in the same process.
  void TearDown() override { contacts::publish(nullptr); }

  // Reads the home's address books into the current snapshot.
  void load_contacts() {
    // The "FR" region is what lets a card's national number match an international handle: "06 12
    // 34 56 78" has to be found for +33612345678.
    contacts::publish(std::make_shared<const contacts::AddressBook>(
        contacts::read_address_books(home_.path(), "FR")));
  }

  // The conversation list, after checking that both read paths give it.
  std::vector<IMessageConversation> conversations(std::uint64_t limit) {
    // Starts at the value the check below must not see, so that check passes only if the call
    // itself reports having taken the fastest path. A silent switch to the reference path would
    // otherwise compare that path with itself.
    ReadPath used = ReadPath::reference;
    auto fast = detail::read_conversations(limit, ReadPath::fastest, &used);
    auto reference = detail::read_conversations(limit, ReadPath::reference);
    EXPECT_TRUE(fast && reference);
    // EXPECT_TRUE records a failure but carries on, and the ASSERT macros can't be used in a
    // function that returns a value. This return keeps the lines below from dereferencing a failed
    // result.
    if (!fast || !reference) return {};
    EXPECT_EQ(used, ReadPath::fastest);
    // Comparing the JSON text covers the serialized fields in one go, order of conversations
    // included, and prints both lists when they differ.
    EXPECT_EQ(Json(*fast).dump(), Json(*reference).dump()) << "limit " << limit;
    return *fast;
  }

  std::int64_t person(const char* id) { return db().add_handle({.id = id}); }
};

TEST_F(NamesTest, OnePersonsChatsOnEveryServiceAreOneConversation) {
  const auto camille = person("+33612345678");
  // The same number gets a second handle row for SMS, so the two chats share no handle id and can
  // only be matched by the number.
  const auto camille_sms = db().add_handle({.id = "+33612345678", .service = "SMS"});
  const auto imessage = db().add_chat({.chat_identifier = "+33612345678",
                                       .display_name = "",
                                       .service_name = "iMessage",
                                       .guid = "iMessage;-;+33612345678"});
  // Hugo's number differs from Camille's in the last digit only, and his chat sits between hers in
  // the table: neither a loose match nor adjacency may merge them.
  const auto hugo = db().add_chat({.chat_identifier = "+33612345679", .display_name = ""});
  const auto sms = db().add_chat({.chat_identifier = "+33612345678",
                                  .display_name = "",
                                  .service_name = "SMS",
                                  .guid = "SMS;-;+33612345678"});
  db().add_participant(imessage, camille);
  db().add_participant(sms, camille_sms);
  db().add_participant(hugo, person("+33612345679"));
  // Each chat has unread messages and its own newest one; the SMS chat's is
  // the newest of all, Hugo's comes between the two.
  db().add_message({.chat = imessage,
                    .handle_id = camille,
                    .text = "on iMessage",
                    .date = 10 * kSecond,
                    .is_read = 0});
  db().add_message({.chat = imessage,
                    .handle_id = camille,
                    .text = "still iMessage",
                    .date = 11 * kSecond,
                    .is_read = 0});
  db().add_message({.chat = hugo, .text = "hugo", .date = 20 * kSecond, .is_read = 0});
  db().add_message({.chat = sms,
                    .handle_id = camille_sms,
                    .text = "by SMS",
                    .date = 30 * kSecond,
                    .is_read = 0,
                    .service = "SMS"});
  // Unread in the store but sent by the user, so it must not be counted: the SMS chat holds three
  // unread rows and adds 2.
  db().add_message({.chat = sms,
                    .text = "mine",
                    .is_from_me = 1,
                    .date = 31 * kSecond,
                    .is_read = 0,
                    .service = "SMS"});
  db().add_message({.chat = sms,
                    .handle_id = camille_sms,
                    .text = "newest",
                    .date = 32 * kSecond,
                    .is_read = 0,
                    .service = "SMS"});
  ASSERT_TRUE(db().analyze());

  const auto all = conversations(50);
  ASSERT_EQ(all.size(), 2u);
  const IMessageConversation& merged = all[0];
  EXPECT_EQ(merged.chat_id, "+33612345678");
  EXPECT_EQ(merged.last_message, "newest");
  EXPECT_EQ(merged.last_message_at, "2001-01-01T00:00:32+00:00");
  EXPECT_EQ(merged.unread_count, 4);  // 2 by SMS (not the user's own) + 2 on iMessage
  // SMS comes first although the iMessage chat was added first.
  EXPECT_EQ(merged.services, (std::vector<std::string>{"SMS", "iMessage"}));
  // Two handle rows with one id give a single participant.
  EXPECT_EQ(merged.participants, std::vector<std::string>{"+33612345678"});
  EXPECT_EQ(all[1].chat_id, "+33612345679");
  EXPECT_EQ(all[1].services, std::vector<std::string>{"iMessage"});

  // Limits count conversations, not chats.
  EXPECT_TRUE(conversations(0).empty());
  // A limit applied to chats before merging would keep only the SMS chat and count 2 unread
  // instead of 4.
  const auto one = conversations(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].unread_count, 4);
  EXPECT_EQ(conversations(2).size(), 2u);
  // The largest unsigned value doesn't fit a signed 64-bit integer and wraps to 0 if one is added,
  // yet it must still give the whole list.
  EXPECT_EQ(conversations(std::numeric_limits<std::uint64_t>::max()).size(), 2u);

  // The thread holds the messages of both chats.
  auto thread = read_messages("+33612345678", 50);
  ASSERT_TRUE(thread) << thread.error();
  std::vector<std::string> texts;
  for (const auto& message : *thread) texts.push_back(message.content.value_or(""));
  // Newest first across both chats, by date: 32, 31, 30, 11, then 10 seconds.
  EXPECT_EQ(texts, (std::vector<std::string>{"newest", "mine", "by SMS", "still iMessage",
                                             "on iMessage"}));
}

TEST_F(NamesTest, NamesComeFromTheChatTheContactsOrTheMembers) {
  {
    auto book = AddressBookDb::create(testing::address_book_path(home_.path())).value();
    book.add_card(
        {.first_name = "Camille", .last_name = "Dubois", .phone_numbers = {"06 12 34 56 78"}});
    // Mixed case on the card, lower case in the handle below: addresses must match regardless of
    // case.
    book.add_card({.first_name = "Hugo",
                   .last_name = "Moreau",
                   .email_addresses = {"Hugo.Moreau@Example.com"}});
    book.add_card({.last_name = "Laurent", .phone_numbers = {"+33 6 12 34 56 80"}});
    book.add_card({.organization = "Boulangerie", .phone_numbers = {"01 42 00 00 01"}});
    // A number that already has its country code must keep it, whatever the region: this one stays
    // +442071230001.
    book.add_card({.first_name = "Zoé", .phone_numbers = {"+44 20 7123 0001"}});
    book.close();
  }
  // Must follow the block above, which writes and closes the book, because this reads the files
  // once into a snapshot.
  load_contacts();

  // The chats below refer to these by index. Index 4 is the one without a card.
  const char* const members[] = {"+33612345678", "hugo.moreau@example.com",
                                 "+33612345680", "+33142000001",
                                 "+33699999999", "+442071230001"};
  std::vector<std::int64_t> handles;
  for (const char* id : members) handles.push_back(person(id));
  struct Chat {
    const char* identifier;
    // An SqlValue rather than a string, so that a row can hold NULL as well as the empty string.
    testing::SqlValue display_name;
    int style;
    std::vector<std::size_t> members;
  };
  const Chat chats[] = {
      {"+33612345678", "", 45, {0}},                  // a known person
      {"hugo.moreau@example.com", nullptr, 45, {1}},  // by address; display_name NULL
      {"+33699999999", "", 45, {4}},                  // nobody the user knows
      {"+33612345680", "Cousin", 45, {2}},            // the chat's own name stays
      {"chat100", "", 43, {0, 1, 2, 3, 4, 5}},        // unnamed group of six
      {"chat200", "", 43, {4, 0}},                    // unnamed group of two
      {"chat300", "Famille", 43, {0, 1}},             // named group
      {"chat400", "", 43, {}},                        // group listing nobody
      {"12345", "", 45, {}},                          // a short code
  };
  // Counts down one second per chat from 100, so the newest-first list comes back in table order
  // and list[i] matches chats[i].
  std::int64_t date = 100;
  for (const Chat& chat : chats) {
    const auto rowid = db().add_chat({.chat_identifier = chat.identifier,
                                      .display_name = chat.display_name,
                                      .style = chat.style});
    for (const std::size_t m : chat.members) db().add_participant(rowid, handles[m]);
    // Newest first, in table order.
    db().add_message({.chat = rowid,
                      .handle_id = chat.members.empty() ? 0 : handles[chat.members.back()],
                      .date = date-- * kSecond});
  }
  ASSERT_TRUE(db().analyze());

  const auto list = conversations(50);
  ASSERT_EQ(list.size(), std::size(chats));
  std::vector<std::string> names;
  for (const auto& conversation : list) names.push_back(conversation.name);
  // One person's chat shows the full name, an unnamed group the short ones: first name, else last
  // name, else organization. Past four members the rest become a count, so six give four names and
  // "+2". A member without a card appears by handle, and a chat with no members falls back to its
  // identifier.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Camille Dubois", "Hugo Moreau", "+33699999999", "Cousin",
                                      "Camille, Hugo, Laurent, Boulangerie +2",
                                      "Camille, +33699999999", "Famille", "chat400", "12345"}));
  // display_name keeps the store's value.
  EXPECT_EQ(list[0].display_name, "");
  // This chat's column is NULL, which reads as the chat identifier, while the empty string above
  // stays empty.
  EXPECT_EQ(list[1].display_name, "hugo.moreau@example.com");
  const Json group = list[4];
  // The unknown member at index 4 keeps its place as null, so the names still line up with the
  // participants.
  EXPECT_EQ(group["participant_names"].dump(),
            R"(["Camille Dubois","Hugo Moreau","Laurent","Boulangerie",null,"Zoé"])");

  // Senders of a thread carry their names; the user's own and unknown ones null.
  const auto thread_id = db().add_chat({.chat_identifier = "chat500", .style = 43});
  // Added after the list was read, so this chat doesn't disturb the count of conversations checked
  // above.
  db().add_message({.chat = thread_id, .handle_id = handles[0], .date = 1 * kSecond});
  db().add_message({.chat = thread_id, .handle_id = handles[4], .date = 2 * kSecond});
  db().add_message({.chat = thread_id, .is_from_me = 1, .date = 3 * kSecond});
  // Threads come newest first: index 0 is the user's own message at 3 seconds, 1 the unknown
  // sender's, 2 Camille's.
  for (const ReadPath path : {ReadPath::fastest, ReadPath::reference}) {
    auto thread = detail::read_messages("chat500", 10, path);
    ASSERT_TRUE(thread) << thread.error();
    ASSERT_EQ(thread->size(), 3u);
    EXPECT_EQ((*thread)[0].sender_name, std::nullopt);
    EXPECT_EQ((*thread)[1].sender_name, std::nullopt);
    // Without a name the sender's handle is still given, so the message can be attributed.
    EXPECT_EQ((*thread)[1].sender, "+33699999999");
    EXPECT_EQ((*thread)[2].sender_name, "Camille Dubois");
  }
}

}  // namespace
}  // namespace keelhaven::imessage
