// The Messages commands and events through the headless application: reads
// answer from the reader worker and sends from the sender worker while the
// main thread goes on serving, and added messages reach the page's listeners
// as events.
#include "main/imessage_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "main/app_state.h"
#include "main/commands.h"
#include "shell/testing.h"
#include "support/address_book_db.h"
#include "support/collector.h"
#include "support/messages_db_test.h"

namespace keelhaven {
namespace {

using namespace std::chrono_literals;
using Answer = shell::testing::HeadlessApp::Answer;

// Every test gets a fresh headless application that owns a new AppState, on top of the base
// fixture's Messages database. One chat holding the message "hello" is the starting content.
class ImessageReader : public testing::MessagesDbTest {
 protected:
  ImessageReader() { app_.manage(std::make_unique<AppState>()); }

  // The base SetUp runs first, because the lines after it already use db_.
  void SetUp() override {
    testing::MessagesDbTest::SetUp();
    chat_ = db_->add_chat({.chat_identifier = "+15550001"});
    db_->add_message({.chat = chat_, .text = "hello", .date = 1000000000});
  }

  // Returns only once the command has its answer. A test that needs a command left pending must
  // therefore call this from a std::async thread.
  Answer invoke(const std::string& command, Json args = Json::object()) {
    return app_.invoke(handle_command, command, std::move(args));
  }

  shell::testing::HeadlessApp app_;
  std::int64_t chat_ = 0;
};

TEST_F(ImessageReader, ReadsWaitForTheReaderWhileOtherCommandsAreServed) {
  // Hold the reader busy, as a long read would.
  std::promise<void> release;
  // The posted task captures its own copy of the shared future, so it does not rely on a reference
  // into this test's frame.
  std::shared_future<void> released = release.get_future().share();
  imessage_reader().post([released] { released.wait(); });

  auto conversations = std::async(std::launch::async, [&] {
    return invoke("get_imessage_conversations", {{"limit", 10}});
  });
  auto messages = std::async(std::launch::async, [&] {
    return invoke("get_imessage_messages", {{"chatId", "+15550001"}});
  });
  // The main thread answers other commands meanwhile, and argument errors
  // of the read commands at once.
  EXPECT_EQ(invoke("get_whatsapp_status").value, "stopped");
  // This returns while the reader is still held, so the wrong type of chatId (7, not a string) is
  // caught before any work is queued. If the check ran on the reader, the test would hang here.
  const Answer bad = invoke("get_imessage_messages", {{"chatId", 7}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value.get<std::string>().rfind("invalid args `chatId`", 0), 0u);
  // Still unanswered after 100 ms: the read really is queued behind the held task.
  EXPECT_EQ(conversations.wait_for(100ms), std::future_status::timeout);

  // The checks above are EXPECTs, not ASSERTs: leaving the test early would destroy the two async
  // futures first, and their destructors would wait for reads stuck behind a reader nobody
  // released.
  release.set_value();
  const Answer listed = conversations.get();
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["last_message"], "hello");
  const Answer page = messages.get();
  ASSERT_TRUE(page.ok) << page.value.dump();
  EXPECT_EQ(page.value[0]["content"], "hello");
}

TEST_F(ImessageReader, SendsWaitForOsascriptOnTheirOwnWorker) {
  // A stand-in osascript that answers only once the test lets it.
  const std::filesystem::path bin = std::filesystem::path(home_.path()) / "bin";
  std::filesystem::create_directories(bin);
  const std::filesystem::path gate = std::filesystem::path(home_.path()) / "gate";
  {
    // The inner block closes the script before it is run. Its text is then on disk, and no open
    // writer makes exec fail with ETXTBSY.
    std::ofstream script(bin / "osascript");
    script << "#!/bin/sh\nwhile [ ! -e '" << gate.string() << "' ]; do sleep 0.02; done\n";
  }
  std::filesystem::permissions(bin / "osascript", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  auto sent = std::async(std::launch::async, [&] {
    return invoke("send_message_imessage", {{"to", "+15550001"}, {"message", "hi"}});
  });
  // While osascript runs, the main thread serves other commands and reads,
  // and argument errors of sends are answered at once.
  EXPECT_EQ(invoke("get_whatsapp_status").value, "stopped");
  // A read is answered while the send hangs, so the two do not share a worker.
  EXPECT_TRUE(invoke("get_imessage_conversations").ok);
  const Answer bad = invoke("send_message_imessage", {{"to", "+15550001"}, {"message", 5}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value.get<std::string>().rfind("invalid args `message`", 0), 0u);
  EXPECT_EQ(sent.wait_for(100ms), std::future_status::timeout);

  // The script only tests that the gate exists, so creating the file ends its loop, and it exits
  // with status 0.
  std::ofstream(gate).put('\n');
  const Answer done = sent.get();
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(done.ok) << done.value.dump();
  EXPECT_TRUE(done.value.is_null());
}

TEST_F(ImessageReader, AddedAndChangedMessagesReachListenersAsTheReaderGivesThem) {
  testing::Collector<std::pair<std::string, Json>> collected;
  app_.on_event([&](const std::string& name, const Json& payload) {
    collected.add({name, payload});
  });
  watch_imessage_store(app_.handle());
  // The row below must count as new, so it is added only once the watch is in place.
  ASSERT_TRUE(imessage_store_watch_ready(20s));

  const auto handle = db_->add_handle({.id = "+15550001"});
  // The text column is null and the words are only in the attributed body, so "new one" below
  // shows that the body was decoded.
  const auto added = db_->add_message({.chat = chat_,
                                       .handle_id = handle,
                                       .text = nullptr,
                                       .date = 2000000000,
                                       .is_read = 0,
                                       .attributed_body = testing::body("new one"),
                                       .guid = "NEW-ONE"});
  const auto events = collected.wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "imessage-new-message");
  const Answer page = invoke("get_imessage_messages", {{"chatId", "+15550001"}, {"limit", 1}});
  ASSERT_TRUE(page.ok);
  // Comparing the dumps checks the whole payload: the event carries the message exactly as a read
  // returns it.
  EXPECT_EQ(events[0].second.dump(),
            Json({{"chatId", "+15550001"}, {"message", page.value[0]}}).dump());
  EXPECT_EQ(page.value[0]["id"], "imsg_" + std::to_string(added));
  EXPECT_EQ(page.value[0]["content"], "new one");

  // A reaction to it updates it; it is no message of its own.
  db_->add_message({.chat = chat_,
                    .handle_id = handle,
                    .date = 3000000000,
                    .associated_message_guid = "p:0/NEW-ONE",
                    .associated_message_type = 2001});
  // The collector counts from the beginning, so two events means the first one plus this update.
  // Type 2001 reads back as "like", and the GUID after "p:0/" ties it to the message.
  const auto more = collected.wait_for(2);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[1].first, "imessage-message-updated");
  const Answer now = invoke("get_imessage_messages", {{"chatId", "+15550001"}, {"limit", 1}});
  ASSERT_TRUE(now.ok);
  EXPECT_EQ(now.value[0]["reactions"][0]["type"], "like");
  EXPECT_EQ(more[1].second.dump(),
            Json({{"chatId", "+15550001"}, {"message", now.value[0]}}).dump());
}

TEST_F(ImessageReader, AnEditedCardReachesThePageOnceAndTheNextReadsCarryIt) {
  // Contacts running: its connection stays open and edits live in the log.
  auto book = testing::AddressBookDb::create(testing::address_book_path(home_.path())).value();
  // The card's number has spaces and dashes while the chat has "+14155550101", so the match has to
  // ignore formatting. The chat's empty display name leaves the contact as the source of its name.
  const auto card = book.add_card(
      {.first_name = "Camille", .last_name = "Dubois", .phone_numbers = {"+1 415-555-0101"}});
  const auto chat = db_->add_chat({.chat_identifier = "+14155550101", .display_name = ""});
  const auto handle = db_->add_handle({.id = "+14155550101"});
  db_->add_participant(chat, handle);
  db_->add_message({.chat = chat, .handle_id = handle, .text = "salut", .date = 3000000000});

  testing::Collector<std::pair<std::string, Json>> collected;
  app_.on_event([&](const std::string& name, const Json& payload) {
    collected.add({name, payload});
  });
  watch_contacts(app_.handle());
  ASSERT_TRUE(contacts_watch_ready(20s));
  // Index 0 is this chat: its message is dated 3000000000, later than the 1000000000 of the
  // fixture's chat.
  auto name_of_chat = [&] {
    const Answer listed = invoke("get_imessage_conversations");
    EXPECT_TRUE(listed.ok) << listed.value.dump();
    return listed.ok ? listed.value[0]["name"].get<std::string>() : "";
  };
  EXPECT_EQ(name_of_chat(), "Camille Dubois");

  // One burst of two edits: one event, after which the reads have the name.
  ASSERT_TRUE(book.set_name(card, "Camille", "Martin"));
  ASSERT_TRUE(book.set_name(card, "Camille", "Martin-Dubois"));
  auto events = collected.wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "imessage-contacts-changed");
  // The event carries no data; the page has to read again to learn the new name.
  EXPECT_TRUE(events[0].second.is_null());
  EXPECT_EQ(name_of_chat(), "Camille Martin-Dubois");
  const Answer page = invoke("get_imessage_messages", {{"chatId", "+14155550101"}});
  ASSERT_TRUE(page.ok);
  EXPECT_EQ(page.value[0]["sender_name"], "Camille Martin-Dubois");

  // The next edit is the next event: nothing came between.
  ASSERT_TRUE(book.set_name(card, "Cam", nullptr));
  // Two events in total: one for the burst, one for this edit. With the last name null, the name
  // is just "Cam".
  events = collected.wait_for(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "imessage-contacts-changed");
  EXPECT_EQ(name_of_chat(), "Cam");
}

}  // namespace
}  // namespace keelhaven
