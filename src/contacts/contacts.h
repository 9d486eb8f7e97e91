// Contacts: the names of the people the user knows, read from the Mac's
// address book files (read only; nothing is created beside them), for
// showing conversations as the user knows them.
//
// An AddressBook is an immutable snapshot: who is behind each phone number
// and address of every card. Resolving a handle of the Messages store is a
// lookup in memory. The application keeps one current snapshot, which the
// AddressBookWatcher (watcher.h) replaces when the files change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keelhaven::contacts {

struct Person {
  // "First Last" (either alone when the other is missing), else the
  // organisation, else the nickname.
  std::string name;
  // Empty when the card has none.
  std::string first_name;
  friend bool operator==(const Person&, const Person&) = default;
};

// The region used for numbers written without a country code: the country
// of the first of LC_ALL, LC_MESSAGES and LANG that names one ("fr_FR.UTF-8"
// gives "FR"), else the build's default region.
std::string locale_region();

// The key under which a handle is looked up: a phone number in any written
// form as E.164 ("+33612345678"; numbers without a country code are read in
// `region`), an e-mail address trimmed and case-folded. Nothing for short
// codes, `urn:` handles and anything else that is neither.
std::optional<std::string> handle_key(std::string_view handle, const std::string& region);

// One card as read from a file.
struct Card {
  std::string first_name;
  std::string last_name;
  std::string organization;
  std::string nickname;
  std::vector<std::string> phone_numbers;  // as written
  std::vector<std::string> email_addresses;
};

// Builds the name of a card; empty when the card names nobody. `parts` (when
// given) is told how many of its four name parts are filled.
Person person_of(const Card& card, int* parts = nullptr);

class AddressBook {
 public:
  // No names at all.
  AddressBook() = default;

  // The person behind a handle of the Messages store; null when there is
  // none (and always for short codes and `urn:` handles).
  const Person* find(std::string_view handle) const;

  const std::string& region() const { return region_; }
  std::size_t people() const { return people_.size(); }
  std::size_t keys() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }

  // The same region, people and keys.
  friend bool operator==(const AddressBook&, const AddressBook&) = default;

 private:
  friend class AddressBookBuilder;

  std::string region_;
  std::vector<Person> people_;
  // Sorted by key; each key once, with the index of its person.
  std::vector<std::pair<std::string, std::uint32_t>> keys_;
};

// Gathers the cards of several files. Where a phone number or address is on
// several cards, the name with the most parts filled is kept; between equals,
// the one added first.
class AddressBookBuilder {
 public:
  explicit AddressBookBuilder(std::string region);
  void add(const Card& card);
  AddressBook build() &&;

 private:
  struct Entry {
    std::string key;
    std::uint32_t person;
    int parts;
    std::uint32_t order;
  };
  std::string region_;
  std::vector<Person> people_;
  std::vector<Entry> entries_;
};

// The address book files of the user whose home folder is `home`:
// Library/Application Support/AddressBook/AddressBook-v22.abcddb, then the
// one of each folder of its Sources/ in name order. Only those that exist.
std::string address_book_folder(const std::string& home);
std::vector<std::string> address_book_files(const std::string& home);

// The cards of one file. Nothing when the file is missing, locked, corrupt,
// not an address book or cannot be read: a file gives all its cards or none.
std::optional<std::vector<Card>> read_cards(const std::string& path);

// Every address book file of `home`, read into one snapshot.
AddressBook read_address_books(const std::string& home, const std::string& region);

// The application's current snapshot (empty until one is published). Any
// thread; the snapshot stays valid as long as it is held.
std::shared_ptr<const AddressBook> current();
void publish(std::shared_ptr<const AddressBook> book);

}  // namespace keelhaven::contacts
