// Builder of the Mac's address book files for tests, benchmarks and the demo:
// the Core Data store that Contacts keeps (Z_PRIMARYKEY, Z_METADATA,
// Z_MODELCACHE, and the entity tables ZABCDRECORD, ZABCDPHONENUMBER and
// ZABCDEMAILADDRESS with their Z_PK, Z_ENT and Z_OPT columns, their usual
// neighbour columns and the owner indexes), in write-ahead-log mode, edited
// the way Contacts edits it (Z_OPT and the modification date move on).
//
//   auto book = AddressBookDb::create(address_book_path(home.path())).value();
//   const auto ava = book.add_card({.first_name = "Ava", .last_name = "Martin",
//                                   .phone_numbers = {"(415) 555-0101"}});
//   book.set_name(ava, "Ava", "Martin-Lee");
//
// While the object is open, committed changes may live only in the -wal file,
// as they do while Contacts runs; close() folds them into the file and
// removes the -wal and -shm files, as the last connection does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "support/messages_db.h"

namespace keelhaven::testing {

struct ContactCard {
  SqlValue first_name = nullptr;
  SqlValue last_name = nullptr;
  SqlValue organization = nullptr;
  SqlValue nickname = nullptr;
  std::vector<std::string> phone_numbers = {};  // ZFULLNUMBER, as the user typed it
  std::vector<std::string> email_addresses = {};
};

// <home>/Library/Application Support/AddressBook/AddressBook-v22.abcddb, and
// the file of the account `source` (a folder name under Sources/).
std::string address_book_path(const std::string& home);
std::string source_address_book_path(const std::string& home, const std::string& source);

class AddressBookDb {
 public:
  // A new store at `path` (parent folders made, an existing one replaced).
  static Result<AddressBookDb> create(const std::string& path);
  // An existing store, for writing.
  static Result<AddressBookDb> open(const std::string& path);

  AddressBookDb(AddressBookDb&& other) noexcept;
  AddressBookDb& operator=(AddressBookDb&& other) noexcept;
  AddressBookDb(const AddressBookDb&) = delete;
  AddressBookDb& operator=(const AddressBookDb&) = delete;
  ~AddressBookDb();

  // The card's Z_PK, or -1 after reporting a test failure.
  std::int64_t add_card(const ContactCard& card);
  // Changes a card's first and last names in one transaction.
  Result<void> set_name(std::int64_t card, const SqlValue& first_name, const SqlValue& last_name);
  Result<void> exec(const std::string& sql);
  void close();

 private:
  struct Impl;
  explicit AddressBookDb(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A book of `cards` people at `path`: the first cards name `handles` (phone
// numbers or addresses of a Messages store, written as people write them in
// cards), the rest are people the store never saw. Each card has one to three
// numbers and most an address.
Result<void> generate_address_book(const std::string& path, int cards,
                                   const std::vector<std::string>& handles,
                                   std::uint64_t seed = 20240611);

}  // namespace keelhaven::testing
