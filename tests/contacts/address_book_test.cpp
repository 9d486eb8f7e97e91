// The Contacts reader on address books written as the Mac writes them
// (support/address_book_db.h): the main file and several Sources folders,
// numbers in the many forms people type, and files that cannot be read.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "contacts/contacts.h"
#include "support/address_book_db.h"
#include "support/files.h"
#include "support/messages_db.h"

namespace keelhaven::contacts {
namespace {

using testing::address_book_path;
using testing::AddressBookDb;
using testing::ContactCard;
using testing::source_address_book_path;
using testing::TempHome;

std::optional<std::string> name_of(const AddressBook& book, const std::string& handle) {
  const Person* person = book.find(handle);
  return person != nullptr ? std::optional<std::string>(person->name) : std::nullopt;
}

std::set<std::string> files_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

struct MatchCase {
  const char* region;
  const char* in_card;  // as typed in the card
  const char* handle;   // as the Messages store writes it
  bool matches;
};

// Each case is its own card ("Case N") in a book read in the case's region.
const MatchCase kMatchCases[] = {
    // France: national and international forms, spaces, dots, 00 prefix.
    {"FR", "06 12 34 56 78", "+33612345678", true},
    {"FR", "+33 6 12 34 56 79", "+33612345679", true},
    {"FR", "06.12.34.56.80", "+33612345680", true},
    {"FR", "0033 6 12 34 56 81", "+33612345681", true},
    {"FR", "+33 (0)6 12 34 56 82", "+33612345682", true},
    {"FR", "00 44 20 7123 0001", "+442071230001", true},
    {"FR", "(415) 555-0101", "+14155550101", false},  // national form of another country
    {"FR", "+1 (415) 555-0102", "+14155550102", true},
    // Great Britain.
    {"GB", "07700 900123", "+447700900123", true},
    {"GB", "020 7123 0002", "+442071230002", true},
    {"GB", "+44 (0)20 7123 0003", "+442071230003", true},
    {"GB", "00 33 6 12 34 56 83", "+33612345683", true},
    {"GB", "0612345684", "+33612345684", false},
    // United States: brackets, dashes, dots, the 1 prefix and 011.
    {"US", "(415) 555-0103", "+14155550103", true},
    {"US", "415-555-0104", "+14155550104", true},
    {"US", "1 415.555.0105", "+14155550105", true},
    {"US", "+1-415-555-0106", "+14155550106", true},
    {"US", "011 33 6 12 34 56 85", "+33612345685", true},
    {"US", "\t(415) 555 0107 ", "+14155550107", true},
    // Short codes are nobody, whichever side writes them.
    {"US", "12345", "12345", false},
    {"FR", "36 179", "36179", false},
    {"GB", "88088", "+4488088", false},
};

TEST(AddressBookMatching, NumbersInEveryWrittenFormMatchTheStoresE164InTheirRegion) {
  for (const char* region : {"FR", "GB", "US"}) {
    TempHome home;
    auto book = AddressBookDb::create(address_book_path(home.path()));
    ASSERT_TRUE(book) << book.error();
    for (std::size_t i = 0; i < std::size(kMatchCases); ++i) {
      if (std::string(kMatchCases[i].region) != region) continue;
      book->add_card({.first_name = "Case",
                      .last_name = std::to_string(i),
                      .phone_numbers = {kMatchCases[i].in_card}});
    }
    book->close();
    const AddressBook names = read_address_books(home.path(), region);
    for (std::size_t i = 0; i < std::size(kMatchCases); ++i) {
      const MatchCase& c = kMatchCases[i];
      if (std::string(c.region) != region) continue;
      EXPECT_EQ(name_of(names, c.handle),
                c.matches ? std::optional<std::string>("Case " + std::to_string(i)) : std::nullopt)
          << region << ": \"" << c.in_card << "\" against " << c.handle;
    }
  }
}

TEST(AddressBookMatching, CardsAcrossSourcesNameTheirPeople) {
  TempHome home;
  const std::string home_path = home.path();
  {
    auto local = AddressBookDb::create(address_book_path(home_path)).value();
    local.add_card({.first_name = "Ava",
                    .last_name = "Martin",
                    .phone_numbers = {"+1 415 555 0101"},
                    .email_addresses = {"  Ava.Martin@Example.COM "}});
    // Only a first name here; the iCloud card below has the whole name.
    local.add_card({.first_name = "Leo", .phone_numbers = {"(415) 555-0102"}});
    local.add_card({.organization = "Boulangerie Dupain", .phone_numbers = {"+33 1 42 00 00 01"}});
    local.close();
  }
  {
    auto cloud =
        AddressBookDb::create(source_address_book_path(home_path, "8C1F2D4E-ICLOUD")).value();
    cloud.add_card({.first_name = "Leo",
                    .last_name = "Dubois",
                    .phone_numbers = {"+14155550102", "06 12 34 56 02"}});
    cloud.add_card({.last_name = "Schmidt", .email_addresses = {"mia.schmidt@example.com"}});
    cloud.add_card({.nickname = "Grandpa", .phone_numbers = {"+44 20 7123 0009"}});
    cloud.add_card({.first_name = "Nobody", .phone_numbers = {"12345"}});
    cloud.close();
  }
  {
    // A second account; its card for the same number has fewer parts.
    auto work = AddressBookDb::create(source_address_book_path(home_path, "2B9A-EXCHANGE")).value();
    work.add_card({.first_name = "L.", .phone_numbers = {"+1 415 555 0102"}});
    work.add_card({.first_name = "Zoé",
                   .last_name = "Bernard",
                   .email_addresses = {"zoe.bernard@example.com"}});
    work.close();
  }
  ASSERT_EQ(address_book_files(home_path).size(), 3u);

  const AddressBook names = read_address_books(home_path, "FR");
  const struct {
    const char* handle;
    std::optional<std::string> name;
    std::optional<std::string> first_name;
  } expected[] = {
      {"+14155550101", "Ava Martin", "Ava"},
      {"ava.martin@example.com", "Ava Martin", "Ava"},
      {"AVA.MARTIN@EXAMPLE.COM", "Ava Martin", "Ava"},
      {"+14155550102", "Leo Dubois", "Leo"},  // the card with the most parts
      {"+33612345602", "Leo Dubois", "Leo"},  // national form read in FR
      {"+33142000001", "Boulangerie Dupain", ""},
      {"mia.schmidt@example.com", "Schmidt", ""},
      {"+442071230009", "Grandpa", ""},
      {"Zoe.Bernard@example.com", "Zoé Bernard", "Zoé"},
      {"12345", std::nullopt, std::nullopt},
      {"urn:biz:2f1c0a5e-0000-4000-8000-000000000001", std::nullopt, std::nullopt},
      {"+33699999999", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& e : expected) {
    const Person* person = names.find(e.handle);
    EXPECT_EQ(person != nullptr ? std::optional(person->name) : std::nullopt, e.name) << e.handle;
    EXPECT_EQ(person != nullptr ? std::optional(person->first_name) : std::nullopt, e.first_name)
        << e.handle;
  }
}

TEST(AddressBookFiles, AFileThatCannotBeReadGivesNoNamesAndTheOthersStillDo) {
  TempHome home;
  const std::string home_path = home.path();
  EXPECT_TRUE(read_address_books(home_path, "US").empty());  // no folder at all

  auto good = AddressBookDb::create(source_address_book_path(home_path, "A-GOOD")).value();
  good.add_card({.first_name = "Ava", .phone_numbers = {"+14155550101"}});
  good.close();
  // Corrupt: a header, then garbage.
  testing::write_file(source_address_book_path(home_path, "B-CORRUPT"),
                      std::string("SQLite format 3\0", 16) + std::string(8192, '\x5a'));
  // Empty, as a copy cut short leaves it.
  testing::write_file(source_address_book_path(home_path, "C-EMPTY"), "");
  // A database that is no address book.
  {
    auto other = testing::MessagesDb::create(source_address_book_path(home_path, "D-OTHER"));
    ASSERT_TRUE(other) << other.error();
  }
  // Locked: a store in rollback-journal mode with a writer holding its
  // exclusive lock in the middle of a write.
  const std::string locked_path = source_address_book_path(home_path, "E-LOCKED");
  auto locked = AddressBookDb::create(locked_path).value();
  locked.add_card({.first_name = "Leo", .phone_numbers = {"+14155550102"}});
  ASSERT_TRUE(locked.exec("PRAGMA journal_mode = DELETE"));
  ASSERT_TRUE(locked.exec("BEGIN EXCLUSIVE; UPDATE ZABCDRECORD SET Z_OPT = Z_OPT + 1"));

  ASSERT_EQ(address_book_files(home_path).size(), 5u);
  EXPECT_FALSE(read_cards(locked_path));
  const AddressBook names = read_address_books(home_path, "US");
  EXPECT_EQ(name_of(names, "+14155550101"), "Ava");
  EXPECT_EQ(name_of(names, "+14155550102"), std::nullopt);

  // Once the writer lets go, its names are there.
  ASSERT_TRUE(locked.exec("COMMIT"));
  EXPECT_EQ(name_of(read_address_books(home_path, "US"), "+14155550102"), "Leo");
}

TEST(AddressBookFiles, ReadingCreatesNothingAndSeesWhatIsOnlyInTheLog) {
  TempHome home;
  const std::string path = address_book_path(home.path());
  const std::string folder = std::filesystem::path(path).parent_path().string();
  {
    auto book = AddressBookDb::create(path).value();
    book.add_card({.first_name = "Ava", .phone_numbers = {"+14155550101"}});
    book.close();  // cleanly closed: no -wal, no -shm
  }
  const auto before = files_in(folder);
  ASSERT_EQ(before, std::set<std::string>{"AddressBook-v22.abcddb"});
  EXPECT_EQ(name_of(read_address_books(home.path(), "US"), "+14155550101"), "Ava");
  EXPECT_EQ(files_in(folder), before);

  // Contacts running: its connection stays open and commits live in the log.
  auto writer = AddressBookDb::open(path).value();
  writer.add_card({.first_name = "Leo", .phone_numbers = {"+14155550102"}});
  const auto while_open = files_in(folder);
  ASSERT_EQ(while_open.count("AddressBook-v22.abcddb-wal"), 1u);
  const AddressBook names = read_address_books(home.path(), "US");
  EXPECT_EQ(name_of(names, "+14155550102"), "Leo");
  EXPECT_EQ(files_in(folder), while_open);
  writer.close();
  EXPECT_EQ(files_in(folder), before);
}

TEST(AddressBookRegion, TheFirstLocaleVariableThatNamesACountryDecides) {
  const struct {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::string region;
  } cases[] = {
      {"fr_FR.UTF-8", "en_US.UTF-8", "de_DE.UTF-8", "FR"},
      {nullptr, "en_GB.UTF-8", "de_DE.UTF-8", "GB"},
      {nullptr, nullptr, "de_DE.UTF-8@euro", "DE"},
      {"C.UTF-8", nullptr, "fr_CA.UTF-8", "CA"},
      {"C", "POSIX", "", KEELHAVEN_DEFAULT_REGION},
      {nullptr, nullptr, "xx_QQ.UTF-8", KEELHAVEN_DEFAULT_REGION},
      {nullptr, nullptr, nullptr, KEELHAVEN_DEFAULT_REGION},
  };
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(name);
    saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  auto set = [](const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    EXPECT_EQ(locale_region(), c.region)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-") << " "
        << (c.lang ? c.lang : "-");
  }
  for (const auto& [name, value] : saved) set(name, value ? value->c_str() : nullptr);
}

}  // namespace
}  // namespace keelhaven::contacts
