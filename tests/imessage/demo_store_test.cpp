// The keelhaven_demo_store tool, run as the first-run scripts run it, read
// back through the application's own reader and watcher.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/process.h"
#include "base/serial_worker.h"
#include "contacts/contacts.h"
#include "imessage/imessage.h"
#include "imessage/store_watcher.h"
#include "support/collector.h"
#include "support/messages_db.h"

namespace keelhaven::imessage {
namespace {

using namespace std::chrono_literals;

// Runs the tool to its end and returns its exit code and output. A run that cannot start is
// recorded as a failure and gives a default CapturedRun; ASSERT is not possible here, since it
// needs a function returning void.
base::CapturedRun demo_store(const std::vector<std::string>& args) {
  auto run = base::run_captured(KEELHAVEN_DEMO_STORE, args);
  EXPECT_TRUE(run) << run.error();
  return run ? *run : base::CapturedRun{};
}

// Reads the new store twice, first with no address book published by this test and then with the
// one the tool wrote, so that contents and names are checked apart.
TEST(DemoStore, CreatesARecentStoreTheReaderShowsWhole) {
  testing::TempHome home;
  // Replaces whatever is there.
  std::filesystem::create_directories(home.path() + "/Library/Messages");
  // The temporary stream closes at the end of this statement, so the junk is on disk before the
  // tool runs.
  std::ofstream(home.chat_db_path()) << "not a database";
  const auto created = demo_store({"create", home.chat_db_path()});
  ASSERT_EQ(created.exit_code, 0) << created.standard_error;

  // Bytes 18 and 19 of an SQLite header are the write and read format versions, and a rollback
  // journal would show 1 in both. Twenty bytes are just enough to reach them.
  std::ifstream file(home.chat_db_path(), std::ios::binary);
  char header[20] = {};
  file.read(header, sizeof header);
  EXPECT_EQ(header[18], 2);  // write-ahead log mode
  EXPECT_EQ(header[19], 2);

  auto conversations = read_conversations(100);
  ASSERT_TRUE(conversations) << conversations.error();
  EXPECT_GE(conversations->size(), 24u);
  int groups = 0;
  int unread = 0;
  for (const auto& conversation : *conversations) {
    // The newest message's content (null for a photo alone).
    auto newest = read_messages(conversation.chat_id, 1);
    ASSERT_TRUE(newest && newest->size() == 1) << conversation.chat_id;
    // The list's preview and the conversation itself come from separate reads, which must agree on
    // the newest message.
    EXPECT_EQ(conversation.last_message, newest->front().content) << conversation.chat_id;
    EXPECT_EQ(conversation.last_message.has_value(), !newest->front().has_attachment)
        << conversation.chat_id;
    EXPECT_FALSE(conversation.participants.empty()) << conversation.chat_id;
    if (conversation.is_group) {
      ++groups;
      EXPECT_GE(conversation.participants.size(), 2u);
    }
    unread += conversation.unread_count;
  }
  EXPECT_GT(groups, 0);
  EXPECT_GT(unread, 0);
  // Recent: the newest conversation is less than a day old.
  const std::string day_ago = apple_timestamp_to_iso(
      static_cast<double>(testing::messages_clock_now() - 86400LL * 1000000000));
  // Comparing as strings works because both are UTC texts of the same layout, largest unit first.
  // A missing date becomes an empty string, which sorts before any other and so fails.
  EXPECT_GT(conversations->front().last_message_at.value_or(""), day_ago);

  // The address book written beside it names most people, in the forms of
  // the locale's region (this process's, as the tool's).
  contacts::publish(std::make_shared<const contacts::AddressBook>(
      contacts::read_address_books(home.path(), contacts::locale_region())));
  conversations = read_conversations(100);
  // Withdrawn before the ASSERT below, which leaves the test on failure and would otherwise keep
  // the book published for later tests in this process.
  contacts::publish(nullptr);
  ASSERT_TRUE(conversations) << conversations.error();
  int named = 0;
  int unnamed = 0;
  bool organization = false;
  bool merged = false;
  for (const auto& conversation : *conversations) {
    // Groups keep their own display name whatever the address book holds, so they stay out of the
    // named and unnamed counts.
    if (conversation.is_group) {
      EXPECT_EQ(conversation.name, conversation.display_name);
      continue;
    }
    // A name equal to the chat id means that no contact was found for it.
    conversation.name == conversation.chat_id ? ++unnamed : ++named;
    organization = organization || conversation.name == "Bay Dental Clinic";
    merged = merged || conversation.services.size() == 2;
  }
  EXPECT_GE(named, 18);
  EXPECT_GE(unnamed, 2);
  EXPECT_TRUE(organization);
  EXPECT_TRUE(merged);

  // Text everywhere but on photos; and the things Messages shows beyond
  // text, once each.
  int photos = 0;
  // Each += on a bool adds 0 or 1 per message, so a message with two reactions still counts once.
  // The += also creates the key when it adds 0, so a feature that is absent shows up as a 0 in the
  // comparison.
  std::map<std::string, int> shown;
  for (const auto& conversation : *conversations) {
    auto page = read_messages(conversation.chat_id, 100);
    ASSERT_TRUE(page) << page.error();
    for (const auto& message : *page) {
      EXPECT_EQ(message.content.has_value(), !message.has_attachment) << message.id;
      photos += message.content_type == "image";
      shown["reactions"] += !message.reactions.empty();
      shown["edited"] += message.edited_at.has_value();
      shown["replies"] += message.reply_to.has_value();
      shown["failed"] += message.delivery == "failed";
      shown["read"] += message.delivery == "read";
      shown["links"] += message.content_type == "link";
      shown["events"] += message.content_type == "event";
      shown["several photos"] += message.attachments.size() == 3;
    }
  }
  EXPECT_GT(photos, 0);
  // The maps must match in keys and counts. The "read" entry is compared with itself, so its real
  // check is the lower bound that follows.
  EXPECT_EQ(shown, (std::map<std::string, int>{{"edited", 1},
                                               {"events", 2},
                                               {"failed", 1},
                                               {"links", 1},
                                               {"reactions", 2},
                                               {"read", shown["read"]},
                                               {"replies", 1},
                                               {"several photos", 1}}));
  EXPECT_GT(shown["read"], 10);
}

// Starts the watcher on a finished store, then sends from a separate process, so the messages must
// be noticed through the store itself.
TEST(DemoStore, SendAddsTheUsersMessageAndItIsReportedLive) {
  testing::TempHome home;
  ASSERT_EQ(demo_store({"create", home.chat_db_path()}).exit_code, 0);
  // Declared before the watcher, as is the worker, so that both outlive it: the callback holds a
  // reference to the collector.
  testing::Collector<NewMessage> collected;
  base::SerialWorker worker("test-reader");
  StoreWatcher watcher(home.chat_db_path(), worker,
                       [&](const NewMessage& message) { collected.add(message); });
  // Nothing is sent until the watcher is ready, or a message might be taken for part of the
  // existing store and not be reported.
  ASSERT_TRUE(watcher.wait_ready(20s));

  // The last four bytes are one UTF-8 character outside ASCII, which must pass through the command
  // line, the store and the watcher unchanged.
  const auto existing =
      demo_store({"send", home.chat_db_path(), "+14155550101", "On my way \xf0\x9f\x9a\x97"});
  ASSERT_EQ(existing.exit_code, 0) << existing.standard_error;
  const auto fresh = demo_store({"send", home.chat_db_path(), "new.friend@example.com", "Hi!"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.standard_error;

  const auto reported = collected.wait_for(2, 20s);
  // ASSERT, because the elements are indexed below and the wait may end with fewer than two.
  ASSERT_GE(reported.size(), 2u);
  EXPECT_EQ(reported[0].chat_id, "+14155550101");
  EXPECT_EQ(reported[0].message.content, "On my way \xf0\x9f\x9a\x97");
  EXPECT_TRUE(reported[0].message.is_from_me);
  EXPECT_TRUE(reported[0].message.is_read);
  EXPECT_EQ(reported[1].chat_id, "new.friend@example.com");
  // With a limit of 1 only the first conversation comes back, so this also checks that the latest
  // send moved its chat to the top.
  auto conversations = read_conversations(1);
  ASSERT_TRUE(conversations);
  EXPECT_EQ(conversations->at(0).chat_id, "new.friend@example.com");
  EXPECT_EQ(conversations->at(0).last_message, "Hi!");
  EXPECT_EQ(conversations->at(0).participants, std::vector<std::string>{"new.friend@example.com"});

  // Sending to a path with no store must fail with a message, not create a store there.
  const auto missing = demo_store({"send", home.path() + "/none.db", "+1", "x"});
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_NE(missing.standard_error.find("no Messages store"), std::string::npos);
  EXPECT_NE(demo_store({"launch"}).exit_code, 0);
}

}  // namespace
}  // namespace keelhaven::imessage
