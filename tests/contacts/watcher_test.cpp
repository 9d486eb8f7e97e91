// The address book watcher on real files with GIO's monitors and a worker:
// a writer connection that stays open (as Contacts keeps it, so edits live in
// the -wal file), edits in bursts, and accounts that appear. Waits are
// bounded; nothing here measures time.
#include "contacts/watcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/serial_worker.h"
#include "contacts/contacts.h"
#include "support/address_book_db.h"
#include "support/collector.h"
#include "support/messages_db.h"

namespace keelhaven::contacts {
namespace {

using namespace std::chrono_literals;
using testing::address_book_path;
using testing::AddressBookDb;

std::string current_name(const std::string& handle) {
  const auto book = current();
  const Person* person = book->find(handle);
  return person != nullptr ? person->name : "(none)";
}

class AddressBookWatcherTest : public ::testing::Test {
 protected:
  void TearDown() override { publish(nullptr); }

  std::unique_ptr<AddressBookWatcher> watch(AddressBookWatcher::Options options = {}) {
    auto watcher = std::make_unique<AddressBookWatcher>(
        home_.path(), "US", worker_, [this] { events_.add(current_name(watched_)); }, options);
    EXPECT_TRUE(watcher->wait_ready(20s));
    return watcher;
  }

  testing::TempHome home_;
  base::SerialWorker worker_{"test-contacts"};
  // The name of this handle when each event came.
  std::string watched_ = "+14155550101";
  testing::Collector<std::string> events_;
};

TEST_F(AddressBookWatcherTest, OneEventPerBurstOfEditsAfterTheNewNamesAreInPlace) {
  auto book = AddressBookDb::create(address_book_path(home_.path())).value();
  const auto ava = book.add_card(
      {.first_name = "Ava", .last_name = "Martin", .phone_numbers = {"(415) 555-0101"}});
  const auto watcher = watch();
  EXPECT_EQ(current_name(watched_), "Ava Martin");

  // Two edits a moment apart, as a user typing in Contacts makes them.
  ASSERT_TRUE(book.set_name(ava, "Ava", "Martin-Lee"));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(book.set_name(ava, "Ava", "Martin-Leroy"));
  EXPECT_EQ(events_.wait_for(1), std::vector<std::string>{"Ava Martin-Leroy"});

  // A write that leaves every name as it was is no change for the page.
  ASSERT_TRUE(book.exec("UPDATE ZABCDRECORD SET Z_OPT = Z_OPT + 1"));
  // Then a card in a new account: its event is the second, so nothing came
  // between.
  auto cloud =
      AddressBookDb::create(testing::source_address_book_path(home_.path(), "ICLOUD")).value();
  cloud.add_card({.first_name = "Leo", .phone_numbers = {"+1 415 555 0102"}});
  watched_ = "+14155550102";
  EXPECT_EQ(events_.wait_for(2), (std::vector<std::string>{"Ava Martin-Leroy", "Leo"}));

  // Contacts quits: its log is folded in and removed; the names stay.
  book.close();
  cloud.close();
  const std::string name = current_name("+14155550101");
  EXPECT_EQ(name, "Ava Martin-Leroy");
}

TEST_F(AddressBookWatcherTest, ABookThatAppearsLaterIsRead) {
  // No folder to watch yet: the periodic look finds it.
  const auto watcher = watch({.poll = 200ms});
  EXPECT_EQ(current_name(watched_), "(none)");
  auto book = AddressBookDb::create(address_book_path(home_.path())).value();
  book.add_card({.first_name = "Ava", .phone_numbers = {"+14155550101"}});
  EXPECT_EQ(events_.wait_for(1), std::vector<std::string>{"Ava"});
}

}  // namespace
}  // namespace keelhaven::contacts
