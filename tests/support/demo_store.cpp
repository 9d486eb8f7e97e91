/*
 * Fills a Messages store and two address books with invented people, and can append one sent
 * message to an existing store. create_demo_store runs fill in one transaction on a side file and
 * then moves it into place; fill makes handles, chats and messages, and calls add_extras for three
 * of the chats. create_demo_address_book writes cards for the handles listed in kPeople, so the
 * two tables have to agree on spelling. The random choices come from a fixed seed, while dates
 * count back from the present, so a fresh store looks recently used.
 */
#include "support/demo_store.h"

#include <sqlite3.h>

#include <cctype>
#include <filesystem>
#include <random>
#include <vector>

#include "base/utf8.h"
#include "support/address_book_db.h"
#include "support/messages_db.h"
#include "support/plist_writer.h"
#include "support/typedstream_writer.h"

namespace keelhaven::testing {
namespace {

// Store dates are counted in nanoseconds, so the products need 64 bits: one minute is already
// 60,000,000,000.
constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;

// Turns the negative row id that a failed insert returns into an error, so callers can leave
// through TRY.
Result<std::int64_t> checked(std::int64_t rowid, const char* what) {
  if (rowid < 0) return fail(std::string("could not add ") + what);
  return rowid;
}

// Positions matter: fill gives entries 0 and 12 a second chat by SMS, picks group members by
// index, and makes the earlier entries' chats the more recent ones.
const char* const kPeople[] = {
    "+14155550101",
    "+14155550102",
    "+14155550103",
    "+14155550104",
    "+14155550105",
    "+14155550106",
    "+14155550107",
    "+14155550108",
    "+14155550109",
    "+14155550110",
    "+14155550111",
    "+14155550112",
    "+33612345601",
    "+33612345602",
    "+33612345603",
    "+33612345604",
    "+442071230001",
    "+442071230002",
    "+4915112340001",
    "+4915112340002",
    "ava.martin@example.com",
    "leo.dubois@example.com",
    "mia.schmidt@example.com",
    "noah.walker@example.com",
    "zoe.bernard@example.com",
    "sam.patel@example.com",
};

const char* const kGroups[] = {"Family",       "Weekend hike", "Book club",    "Flat 3B",
                               "Team offsite", "Soccer moms",  "Wedding crew", "Board games"};

// The escapes are UTF-8 bytes, up to four for one character. A \x escape swallows any hex digits
// after it, so the next letter must not be one, as the j after \xa9 is not.
const char* const kLines[] = {
    "Hey! Are we still on for tonight?",
    "Running 10 minutes late, sorry",
    "Can you pick up some bread on the way?",
    "Happy birthday!! \xf0\x9f\x8e\x89\xf0\x9f\x8e\x82",
    "Sounds good \xf0\x9f\x91\x8d",
    "Did you see the game last night?",
    "I'll call you after my meeting",
    "On my way",
    "Thanks so much, that was really kind of you",
    "What time works for you tomorrow?",
    "Let me check and get back to you",
    "\xf0\x9f\x98\x82\xf0\x9f\x98\x82\xf0\x9f\x98\x82",
    "Can't wait for the weekend",
    "The train is delayed again\xe2\x80\xa6",
    "Love it! Where was this taken?",
    "D\xc3\xa9j\xc3\xa0 vu \xe2\x80\x94 we had this exact talk last year",
    "Here's the address: 221B Baker Street",
    "Good night \xf0\x9f\x8c\x99",
    "Lunch on Friday?",
    "Just landed \xe2\x9c\x88\xef\xb8\x8f",
    "Don't forget the tickets!",
    "ok",
    "Miss you guys",
    "Meeting moved to 3pm\nRoom 4.12",
};

const char* const kImages[] = {"IMG_4021.HEIC", "IMG_4107.JPG", "IMG_4133.PNG"};

// A body with a bold first word or a mutable string now and then, as
// Messages writes them.
std::string archived(const std::string& text, int shape) {
  using namespace typedstream;
  // fill draws shape from 0 to 5, so about one text in six gets the bold word, one in six is
  // mutable, and the other four values give plain text.
  if (shape == 0) return encode(bold_first_word(text));
  AttributedString value = plain(text);
  value.is_mutable = shape == 1;
  return encode(value);
}

// What Messages shows beyond text, a few minutes before a chat's newest
// message: in the first one-to-one chat (`which` 0) a loved message, an
// edited one, a reply and a send that failed; in the second (1) a link; in
// the first group (2) a new name, three photos with an emoji reaction, and a
// member added.
Result<void> add_extras(MessagesDb& db, std::int64_t chat, const std::vector<std::int64_t>& members,
                        std::int64_t newest, std::size_t which) {
  // Needs at least one member, as front() on an empty list is undefined. The extras begin 30
  // minutes before newest and the latest of them falls 24 minutes before it, so the chat's last
  // message stays the last.
  const std::int64_t them = members.front();
  const std::int64_t start = newest - 30 * kMinute;
  // The guids are fixed names rather than generated ones, so that reactions and replies below can
  // point at their target. The number keeps them apart between chats.
  const std::string prefix = "DEMO-" + std::to_string(which) + "-";
  auto message = [&](MessageRow row, const char* what) -> Result<std::int64_t> {
    row.chat = chat;
    return checked(db.add_message(row), what);
  };
  if (which == 0) {
    // This is the message that the loved reaction and the reply refer to by its guid, so it has to
    // keep the name "plan" in all three places.
    TRY(message({.handle_id = them,
                 .text = nullptr,
                 .is_from_me = 1,
                 .date = start,
                 .attributed_body = body("See you at 8 at the station"),
                 .guid = prefix + "plan",
                 .date_delivered = start + kSecond},
                "a message"));
    // A reaction is a message row of its own. The "p:0/" before the guid names part 0 of the
    // target, and the text repeats the target's words, so change both together.
    TRY(message({.handle_id = them,
                 .text = "Loved \xe2\x80\x9cSee you at 8 at the station\xe2\x80\x9d",
                 .date = start + kMinute,
                 .associated_message_guid = "p:0/" + prefix + "plan",
                 .associated_message_type = 2000},
                "a reaction"));
    // The summary holds the earlier wording with the time it was sent, while the row's body holds
    // the current one: 8:15 became 8:20 a minute later, which is date_edited.
    plist::SummaryInfo edit;
    edit.edits[0] = {{start + 2 * kMinute, "Running late, 8:15"}};
    // Part 0 starts at 0 and runs for 18 characters, the length of "Running late, 8:20". A new
    // wording needs a new length.
    edit.parts[0] = {0, 18};
    TRY(message({.handle_id = them,
                 .text = nullptr,
                 .is_from_me = 1,
                 .date = start + 2 * kMinute,
                 .date_read = start + 4 * kMinute,
                 .attributed_body = body("Running late, 8:20"),
                 .date_delivered = start + 2 * kMinute + kSecond,
                 .date_edited = start + 3 * kMinute,
                 .message_summary_info = SqlValue::blob(plist::summary_info(edit))},
                "an edited message"));
    // The 27 in the originator part is the length of "See you at 8 at the station", so the reply
    // covers the whole of that message's part 0.
    TRY(message({.handle_id = them,
                 .text = nullptr,
                 .date = start + 5 * kMinute,
                 .attributed_body = body("No problem, I'll wait inside"),
                 .thread_originator_guid = prefix + "plan",
                 .thread_originator_part = "0:0:27"},
                "a reply"));
    // The failure shows in the row itself: is_delivered is 0, error is not 0, and no delivery date
    // is set.
    TRY(message({.handle_id = them,
                 .text = nullptr,
                 .is_from_me = 1,
                 .date = start + 6 * kMinute,
                 .attributed_body = body("Can you bring the umbrella?"),
                 .is_delivered = 0,
                 .error = 4},
                "a failed message"));
  } else if (which == 1) {
    // One address goes into the text column, the body and the link payload, so the three agree.
    const std::string address = "https://example.com/trails/lake-loop";
    TRY(message({.handle_id = them,
                 .text = address,
                 .date = start,
                 .attributed_body = body(address),
                 .balloon_bundle_id = "com.apple.messages.URLBalloonProvider",
                 .payload_data = SqlValue::blob(plist::link_payload(address, "Lake loop"))},
                "a link"));
  } else {
    TRY(message({.handle_id = them,
                 .text = nullptr,
                 .date = start,
                 .item_type = 2,
                 .group_title = "Weekend hike \xe2\x9b\xb0\xef\xb8\x8f"},
                "a new name"));
    // The body is three U+FFFC characters of three bytes each, one placeholder for each photo
    // attached below. The row id is kept because the attachments refer to it.
    const auto photos =
        TRY(message({.handle_id = members.back(),
                     .text = nullptr,
                     .date = start + kMinute,
                     .cache_has_attachments = 1,
                     .attributed_body = body("\xef\xbf\xbc\xef\xbf\xbc\xef\xbf\xbc"),
                     .guid = prefix + "photos"},
                    "three photos"));
    // Gives IMG_5210.HEIC to IMG_5212.HEIC in folders 50 to 52, with sizes from 1,800,000 to
    // 2,000,000 bytes.
    for (int i = 0; i < 3; ++i) {
      const std::string name = "IMG_52" + std::to_string(10 + i) + ".HEIC";
      db.add_attachment(
          {.message = photos,
           .filename = "~/Library/Messages/Attachments/5" + std::to_string(i) + "/" + name,
           .mime_type = "image/heic",
           .transfer_name = name,
           .total_bytes = 1800000 + i * 100000});
    }
    // The reaction targets part 0 of the photo message. The emoji travels in a column of its own,
    // unlike the loved reaction above, whose type is enough.
    TRY(message({.handle_id = them,
                 .text = nullptr,
                 .is_from_me = 1,
                 .date = start + 2 * kMinute,
                 .associated_message_guid = "p:0/" + prefix + "photos",
                 .associated_message_type = 2006,
                 .associated_message_emoji = "\xf0\x9f\x98\x8d"},
                "an emoji reaction"));
    // A chat with one member has nobody to name as the person added, and members[1] would be out
    // of bounds.
    if (members.size() > 1) {
      TRY(message({.handle_id = them,
                   .text = nullptr,
                   .date = start + 3 * kMinute,
                   .item_type = 1,
                   .other_handle = members[1]},
                  "a member added"));
    }
  }
  return {};
}

Result<void> fill(MessagesDb& db) {
  // With one standard library the seed repeats the same choices on each run. Adding, removing or
  // moving a pick changes all the draws that follow it.
  std::mt19937 random(20240611);
  auto pick = [&random](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  const std::int64_t now = messages_clock_now();

  std::vector<std::int64_t> handles;
  for (const char* person : kPeople) {
    handles.push_back(TRY(checked(db.add_handle({.id = person}), "a handle")));
  }
  // The members are handle row ids, not addresses, and service is copied into each ordinary
  // message of the chat.
  struct Chat {
    std::int64_t rowid;
    std::vector<std::int64_t> members;
    const char* service = "iMessage";
  };
  std::vector<Chat> chats;
  // chats is filled in a fixed order that the message loop relies on: 26 one-to-one chats at 0 to
  // 25, two SMS chats at 26 and 27, then eight groups from 28.
  for (std::size_t i = 0; i < std::size(kPeople); ++i) {
    const std::string id = kPeople[i];
    const auto chat = TRY(checked(
        db.add_chat({.chat_identifier = id, .display_name = "", .guid = "iMessage;-;" + id}),
        "a chat"));
    db.add_participant(chat, handles[i]);
    chats.push_back({chat, {handles[i]}});
  }
  // Two people also write by SMS: chats of their own, with the same
  // identifier, that the reader gathers with their iMessage chats.
  for (const std::size_t i : {std::size_t{0}, std::size_t{12}}) {
    const std::string id = kPeople[i];
    // The same number gets a second handle row under the SMS service. The chat's guid starts with
    // its service, so it stays distinct although the chat identifier repeats.
    const auto handle = TRY(checked(db.add_handle({.id = id, .service = "SMS"}), "an SMS handle"));
    const auto chat = TRY(checked(db.add_chat({.chat_identifier = id,
                                               .display_name = "",
                                               .service_name = "SMS",
                                               .guid = "SMS;-;" + id}),
                                  "an SMS chat"));
    db.add_participant(chat, handle);
    chats.push_back({chat, {handle}, "SMS"});
  }
  const std::size_t first_group = chats.size();
  for (std::size_t g = 0; g < std::size(kGroups); ++g) {
    // Group identifiers are made up rather than taken from a person: group 0 is
    // chat640215000000000000 and group 1 is chat640215000000007717.
    const std::string id = "chat" + std::to_string(640215000000000000LL + g * 7717);
    const auto chat = TRY(checked(db.add_chat({.chat_identifier = id,
                                               .display_name = kGroups[g],
                                               .style = 43,
                                               .guid = "iMessage;+;" + id}),
                                  "a group"));
    Chat group{chat, {}};
    const int size = pick(3, 6);
    for (int m = 0; m < size; ++m) {
      // Members are taken three places apart from a start that moves by five: group 1 of size 3
      // gets people 5, 8 and 11. Six members span 15 places, less than the 26 people, so no one
      // repeats; the check matters once the lists get shorter.
      const auto handle = handles[(g * 5 + static_cast<std::size_t>(m) * 3) % handles.size()];
      if (std::find(group.members.begin(), group.members.end(), handle) == group.members.end()) {
        group.members.push_back(handle);
        db.add_participant(chat, handle);
      }
    }
    chats.push_back(std::move(group));
  }

  // Each chat's last message is some minutes to a few weeks old; the first
  // chats are the most recent.
  std::int64_t attachment_number = 1;
  for (std::size_t c = 0; c < chats.size(); ++c) {
    const Chat& chat = chats[c];
    // The age grows with the square of the position: chat 0 is under an hour old, chat 10 is 300
    // hours (12.5 days) older, and the last, 35, is 3,675 hours or about 153 days back.
    const std::int64_t newest =
        now - static_cast<std::int64_t>(c * c) * 3 * kHour - pick(1, 50) * kMinute;
    const int count = pick(6, 30);
    // Every third chat ends in one to three unread messages. As count is at least 6, some read
    // ones remain before them.
    const int unread = c % 3 == 0 ? pick(1, 3) : 0;
    for (int m = 0; m < count; ++m) {
      // The distance back is the number of messages still to come times a fresh 5 to 240 minutes.
      // For the last message that number is 0, so it falls exactly on newest.
      const std::int64_t date =
          newest - static_cast<std::int64_t>(count - 1 - m) * pick(5, 240) * kMinute;
      // The unread tail must come from others, so those messages skip the draw; before it, about
      // one in three is the user's own.
      const bool from_me = m < count - unread && pick(0, 2) == 0;
      const bool is_read = from_me || m < count - unread;
      // The user's own messages name the other person in a one-to-one chat and 0 in a group. A
      // received one names a random member.
      const auto handle = from_me ? (chat.members.size() == 1 ? chat.members[0] : 0)
                                  : chat.members[static_cast<std::size_t>(
                                        pick(0, static_cast<int>(chat.members.size()) - 1))];
      const bool photo = pick(0, 11) == 0;
      const bool old_style = m < count / 4;  // older messages carry the text column too
      const std::string text = kLines[pick(0, static_cast<int>(std::size(kLines)) - 1)];
      MessageRow row;
      row.chat = chat.rowid;
      row.service = chat.service;
      row.handle_id = handle;
      row.is_from_me = from_me ? 1 : 0;
      row.date = date;
      row.is_read = is_read ? 1 : 0;
      row.date_read = is_read && !from_me ? date + kMinute : 0;
      // About one message in twelve is a photo: it has no text, and its body is a placeholder
      // carrying a guid. The attachment row gets the same guid, which ties the two together, and
      // the running number keeps it unique across chats.
      if (photo) {
        const std::string guid = "at_0_DEMO" + std::to_string(attachment_number);
        row.text = nullptr;
        row.attributed_body =
            SqlValue::blob(typedstream::encode(typedstream::attachment_placeholder(guid)));
        row.cache_has_attachments = 1;
        const auto message = TRY(checked(db.add_message(row), "a message"));
        // The number starts at 1, so the first photo is IMG_4107.JPG, then the PNG, then the HEIC.
        // The MIME type is read off the name, with JPEG as the fallback for other endings.
        const std::string name = kImages[attachment_number % std::size(kImages)];
        db.add_attachment({.message = message,
                           .filename = "~/Library/Messages/Attachments/" +
                                       std::to_string(attachment_number % 100) + "/" + name,
                           .mime_type = name.find(".PNG") != std::string::npos    ? "image/png"
                                        : name.find(".HEIC") != std::string::npos ? "image/heic"
                                                                                  : "image/jpeg",
                           .transfer_name = name,
                           .total_bytes = pick(200000, 4000000),
                           .guid = guid});
        ++attachment_number;
        continue;
      }
      // In a chat of 20 messages the first 5 carry both columns and the other 15 only the body, so
      // a reader has to decode the body to show them.
      row.text = old_style ? SqlValue(text) : SqlValue(nullptr);
      row.attributed_body = SqlValue::blob(archived(text, pick(0, 5)));
      if (from_me) {
        // Delivered a second later; read when a newer message of theirs answered.
        row.date_delivered = date + kSecond;
        row.date_read = m + 1 < count ? date + 2 * kMinute : 0;
      }
      TRY(checked(db.add_message(row), "a message"));
    }
    // The extras are inserted after the chat's ordinary messages although their dates are earlier,
    // so insertion order is not date order here. The first group's index is mapped to 2, the value
    // add_extras expects for groups.
    if (c == 0 || c == 1 || c == first_group) {
      TRY(add_extras(db, chat.rowid, chat.members, newest, c == first_group ? 2 : c));
    }
  }
  return {};
}

// A card of the demo address book: the person behind a handle of kPeople,
// with the handle as a person would type it at home and abroad.
struct DemoCard {
  const char* handle;
  const char* first_name;
  const char* last_name;
  const char* organization;
  const char* region;    // of the number; null for an address
  const char* national;  // the number as written in its own region
  const char* international;
};

// The position of a card decides which book it goes to, how its number is written and whether its
// address is capitalized, so a card inserted midway changes those after it. A card with a null
// region has null spellings too.
const DemoCard kCards[] = {
    {"+14155550101", "Olivia", "Bennett", nullptr, "US", "(415) 555-0101", "+1 415-555-0101"},
    {"+14155550102", "Leo", "Walker", nullptr, "US", "(415) 555-0102", "+1 415-555-0102"},
    {"+14155550103", "Mia", "Chen", nullptr, "US", "415-555-0103", "+1 (415) 555-0103"},
    {"+14155550104", "Noah", "Johnson", nullptr, "US", "(415) 555-0104", "+1 415 555 0104"},
    {"+14155550105", "Zoe", "Parker", nullptr, "US", "415.555.0105", "+1 415.555.0105"},
    {"+14155550106", "Sam", "Rivera", nullptr, "US", "(415) 555-0106", "+1 415-555-0106"},
    {"+14155550107", "Lina", "Okafor", nullptr, "US", "(415) 555-0107", "+1 415-555-0107"},
    {"+14155550108", nullptr, nullptr, "Bay Dental Clinic", "US", "(415) 555-0108",
     "+1 415-555-0108"},
    {"+14155550109", "Ethan", "Brooks", nullptr, "US", "(415) 555-0109", "+1 415-555-0109"},
    {"+14155550111", "Grace", "Kim", nullptr, "US", "(415) 555-0111", "+1 415-555-0111"},
    {"+33612345601", "Camille", "Dubois", nullptr, "FR", "06 12 34 56 01", "+33 6 12 34 56 01"},
    {"+33612345602", "Hugo", "Moreau", nullptr, "FR", "06 12 34 56 02", "+33 6 12 34 56 02"},
    {"+33612345603", "ChloÃ©", "Laurent", nullptr, "FR", "06.12.34.56.03", "0033 6 12 34 56 03"},
    {"+442071230001", "Oliver", "Wright", nullptr, "GB", "020 7123 0001", "+44 20 7123 0001"},
    {"+442071230002", "Amelia", "Hughes", nullptr, "GB", "020 7123 0002", "+44 20 7123 0002"},
    {"+4915112340001", "Jonas", "Fischer", nullptr, "DE", "01511 2340001", "+49 1511 2340001"},
    {"+4915112340002", "Lea", "Wagner", nullptr, "DE", "01511 2340002", "+49 1511 2340002"},
    {"ava.martin@example.com", "Ava", "Martin", nullptr, nullptr, nullptr, nullptr},
    {"leo.dubois@example.com", "LÃ©o", "Dubois", nullptr, nullptr, nullptr, nullptr},
    {"mia.schmidt@example.com", "Mia", "Schmidt", nullptr, nullptr, nullptr, nullptr},
    {"zoe.bernard@example.com", "ZoÃ©", "Bernard", nullptr, nullptr, nullptr, nullptr},
    {"sam.patel@example.com", "Sam", "Patel", nullptr, nullptr, nullptr, nullptr},
    // Left without a card: +14155550110, +14155550112, +33612345604 and
    // noah.walker@example.com.
};

SqlValue optional_text(const char* text) { return text != nullptr ? SqlValue(text) : nullptr; }

}  // namespace

// Works on the text alone and does not look at the disk: "/Users/ava/Library/Messages/chat.db"
// gives "/Users/ava". Any other ending gives "", and so does the bare tail, which has no home
// before it. The length test comes first because the subtraction would wrap on a shorter path.
std::string home_of_store(const std::string& path) {
  const std::string tail = "/Library/Messages/chat.db";
  if (path.size() <= tail.size() ||
      path.compare(path.size() - tail.size(), tail.size(), tail) != 0) {
    return {};
  }
  return path.substr(0, path.size() - tail.size());
}

Result<void> create_demo_address_book(const std::string& home, const std::string& region) {
  // The cards the user made on this Mac, and those of an online account.
  AddressBookDb local = TRY(AddressBookDb::create(address_book_path(home)));
  AddressBookDb account = TRY(AddressBookDb::create(
      source_address_book_path(home, "6F0C1E2A-3B4D-4E5F-8A9B-0C1D2E3F4A5B")));
  // The account's book gets 17 of the 22 cards, all in this one transaction; the local book takes
  // its five outside it.
  TRY(account.exec("BEGIN"));
  for (std::size_t i = 0; i < std::size(kCards); ++i) {
    const DemoCard& card = kCards[i];
    ContactCard written{.first_name = optional_text(card.first_name),
                        .last_name = optional_text(card.last_name),
                        .organization = optional_text(card.organization)};
    if (card.region == nullptr) {
      written.email_addresses.push_back(card.handle);
      // Addresses as people type them, in any case.
      if (i % 2 == 0)
        written.email_addresses.back()[0] =
            static_cast<char>(std::toupper(static_cast<unsigned char>(card.handle[0])));
    } else {
      // Every third number of the user's own region is written in full anyway.
      const bool national = region == card.region && i % 3 != 2;
      // With region "US", card 0 is "(415) 555-0101", card 2 is "+1 (415) 555-0103", and the
      // French, British and German cards are in full. A region that no card has gives the
      // international form throughout.
      written.phone_numbers.push_back(national ? card.national : card.international);
    }
    // Positions 3, 7, 11, 15 and 19 go to the local book, so a reader has to combine both books to
    // name everybody.
    AddressBookDb& book = i % 4 == 3 ? local : account;
    if (book.add_card(written) < 0) return fail("could not add a card");
  }
  TRY(account.exec("COMMIT"));
  local.close();
  account.close();
  return {};
}

Result<void> create_demo_store(const std::string& path) {
  // The side file lies in the same folder, so the final rename stays on one file system, and a
  // failure while filling leaves the store at path untouched.
  const std::string partial = path + ".demo-partial";
  {
    MessagesDb db = TRY(MessagesDb::create(partial));
    TRY(db.exec("BEGIN"));
    TRY(fill(db));
    TRY(db.exec("COMMIT"));
    TRY(db.analyze());
    db.close();  // the last connection folds the log into the file
  }
  std::error_code error;
  // An old log left beside path would be taken by SQLite for the new file's own, so the side files
  // go before the rename. Results are ignored here, as a missing file is the normal case.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::filesystem::remove(path + suffix, error);
    std::filesystem::remove(partial + suffix, error);
  }
  // This call sets error afresh, so the test below sees the outcome of the rename and not that of
  // a removal.
  std::filesystem::rename(partial, path, error);
  if (error) return fail("cannot move the store into place: " + error.message());
  return {};
}

Result<void> send_demo_message(const std::string& path, const std::string& recipient,
                               const std::string& text) {
  if (!base::is_valid_utf8(text) || !base::is_valid_utf8(recipient)) {
    return fail("the recipient and the text must be UTF-8");
  }
  if (recipient.empty()) return fail("no recipient");
  if (!std::filesystem::exists(path)) return fail("no Messages store at " + path);
  MessagesDb db = TRY(MessagesDb::open(path));
  // Takes the write lock before the first lookup, so no other writer can add the same chat or
  // handle between the queries and the inserts.
  TRY(db.exec("BEGIN IMMEDIATE"));
  // Inside the lambda TRY leaves only the lambda, so a failed step still reaches the rollback
  // below.
  auto added = [&]() -> Result<void> {
    // Several chats can share an identifier, and the lowest ROWID wins: in the demo store
    // +14155550101 resolves to its iMessage chat, which was added before the SMS one.
    auto chat =
        TRY(db.query_integer("SELECT ROWID FROM chat WHERE chat_identifier = ?1 "
                             "ORDER BY ROWID LIMIT 1",
                             {recipient}));
    std::int64_t handle = 0;
    if (!chat) {
      // A person may have a handle without a chat, for instance from a group, so an existing
      // handle is reused before a new one is added.
      auto existing = TRY(db.query_integer(
          "SELECT ROWID FROM handle WHERE id = ?1 ORDER BY ROWID LIMIT 1", {recipient}));
      handle = existing ? *existing : TRY(checked(db.add_handle({.id = recipient}), "a handle"));
      chat = TRY(checked(db.add_chat({.chat_identifier = recipient,
                                      .display_name = "",
                                      .guid = "iMessage;-;" + recipient}),
                         "a chat"));
      db.add_participant(*chat, handle);
    } else {
      // One-to-one chats name their other party on the user's messages too.
      auto only = TRY(db.query_integer(
          "SELECT CASE WHEN COUNT(*) = 1 THEN MAX(handle_id) END FROM chat_handle_join "
          "WHERE chat_id = ?1",
          {*chat}));
      // The query gives no value unless the chat has exactly one participant, so a group gets 0,
      // the same rule that fill follows.
      handle = only.value_or(0);
    }
    const std::int64_t now = messages_clock_now();
    // The text column stays null and the words go into the body, as in the newer messages that
    // fill writes.
    TRY(checked(db.add_message({.chat = *chat,
                                .handle_id = handle,
                                .text = nullptr,
                                .is_from_me = 1,
                                .date = now,
                                .is_read = 1,
                                .attributed_body = body(text)}),
                "the message"));
    return {};
  }();
  // The rollback's own result is dropped so that the caller gets the error that caused it.
  if (!added) {
    (void)db.exec("ROLLBACK");
    return added;
  }
  TRY(db.exec("COMMIT"));
  return {};
}

}  // namespace keelhaven::testing
