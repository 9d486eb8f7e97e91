// The in-memory snapshot of the address books: a sorted table of keys, each
// pointing at one person.
#include <algorithm>
#include <mutex>
#include <tuple>

#include "contacts/contacts.h"

namespace keelhaven::contacts {

Person person_of(const Card& card, int* parts) {
  if (parts != nullptr) {
    *parts = !card.first_name.empty() + !card.last_name.empty() + !card.organization.empty() +
             !card.nickname.empty();
  }
  Person person;
  person.first_name = card.first_name;
  if (!card.first_name.empty() && !card.last_name.empty()) {
    person.name = card.first_name + " " + card.last_name;
  } else if (!card.first_name.empty() || !card.last_name.empty()) {
    person.name = card.first_name + card.last_name;
  } else if (!card.organization.empty()) {
    person.name = card.organization;
  } else {
    person.name = card.nickname;
  }
  return person;
}

namespace {

// "+" and 2 to 15 digits: what the Messages store writes for phone numbers,
// and its own E.164 form.
bool is_e164(std::string_view handle) {
  if (handle.size() < 3 || handle.size() > 16 || handle[0] != '+' || handle[1] == '0') {
    return false;
  }
  return std::all_of(handle.begin() + 1, handle.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

const Person* AddressBook::find(std::string_view handle) const {
  if (keys_.empty()) return nullptr;
  // Numbers already in E.164 are their own key: no parsing on the way of
  // every read.
  std::optional<std::string> parsed;
  std::string_view key = handle;
  if (!is_e164(handle)) {
    parsed = handle_key(handle, region_);
    if (!parsed) return nullptr;
    key = *parsed;
  }
  const auto found = std::lower_bound(keys_.begin(), keys_.end(), key,
                                      [](const std::pair<std::string, std::uint32_t>& entry,
                                         std::string_view wanted) { return entry.first < wanted; });
  if (found == keys_.end() || found->first != key) return nullptr;
  return &people_[found->second];
}

AddressBookBuilder::AddressBookBuilder(std::string region) : region_(std::move(region)) {}

void AddressBookBuilder::add(const Card& card) {
  int parts = 0;
  Person person = person_of(card, &parts);
  if (person.name.empty()) return;
  const auto index = static_cast<std::uint32_t>(people_.size());
  bool used = false;
  auto add_key = [&](const std::optional<std::string>& key) {
    if (!key) return;
    entries_.push_back({*key, index, parts, static_cast<std::uint32_t>(entries_.size())});
    used = true;
  };
  for (const std::string& number : card.phone_numbers) {
    // An address written in a phone field is still looked up as a phone number.
    if (number.find('@') == std::string::npos) add_key(handle_key(number, region_));
  }
  for (const std::string& address : card.email_addresses) {
    if (address.find('@') != std::string::npos) add_key(handle_key(address, region_));
  }
  if (used) people_.push_back(std::move(person));
}

AddressBook AddressBookBuilder::build() && {
  // Per key: the most parts filled first, then the order of adding.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.key, b.parts, a.order) < std::tie(b.key, a.parts, b.order);
  });
  AddressBook book;
  book.region_ = std::move(region_);
  // Only the people that some key still names are kept, in the order first
  // seen, so that equal inputs give equal snapshots.
  std::vector<std::uint32_t> kept(people_.size(), UINT32_MAX);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0 && entries_[i].key == entries_[i - 1].key) continue;
    std::uint32_t& slot = kept[entries_[i].person];
    if (slot == UINT32_MAX) {
      slot = static_cast<std::uint32_t>(book.people_.size());
      book.people_.push_back(std::move(people_[entries_[i].person]));
    }
    book.keys_.emplace_back(std::move(entries_[i].key), slot);
  }
  book.people_.shrink_to_fit();
  book.keys_.shrink_to_fit();
  entries_.clear();
  people_.clear();
  return book;
}

AddressBook read_address_books(const std::string& home, const std::string& region) {
  AddressBookBuilder builder(region);
  for (const std::string& file : address_book_files(home)) {
    if (auto cards = read_cards(file)) {
      for (const Card& card : *cards) builder.add(card);
    }
  }
  return std::move(builder).build();
}

namespace {

std::mutex current_mutex;                         // guards current_book
std::shared_ptr<const AddressBook> current_book;  // null: none published

}  // namespace

std::shared_ptr<const AddressBook> current() {
  {
    std::lock_guard lock(current_mutex);
    if (current_book) return current_book;
  }
  static const auto empty = std::make_shared<const AddressBook>();
  return empty;
}

void publish(std::shared_ptr<const AddressBook> book) {
  std::lock_guard lock(current_mutex);
  current_book = std::move(book);
}

}  // namespace keelhaven::contacts
