// Faults of the Messages store under both readers and the new-message read,
// injected the way they happen: another process holding the store locked,
// pages overwritten, another process committing while reads run, many first
// connections at once to a store nobody holds open.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "imessage/fast_reads.h"
#include "imessage/imessage.h"
#include "imessage/new_messages.h"
#include "imessage/store.h"
#include "support/messages_db_test.h"

namespace keelhaven::imessage {
namespace {

using namespace std::chrono_literals;
using detail::ReadPath;
using testing::MessagesDb;

constexpr std::int64_t kSecond = 1000000000;

// Every read of the store, each through both paths: what each answered, or
// its error.
std::vector<std::string> every_read(const std::string& path, const std::string& chat) {
  std::vector<std::string> out;
  for (const ReadPath read_path : {ReadPath::fastest, ReadPath::reference}) {
    const auto conversations = detail::read_conversations(100, read_path);
    out.push_back(conversations ? std::to_string(conversations->size()) + " conversations"
                                : conversations.error());
    const auto messages = detail::read_messages(chat, 100000, read_path);
    out.push_back(messages ? std::to_string(messages->size()) + " messages" : messages.error());
  }
  const auto newest = newest_position(path);
  out.push_back(newest ? "newest " + std::to_string(newest->rowid) : newest.error());
  const auto added = read_messages_after(path, {}, 100000);
  out.push_back(added ? std::to_string(added->messages.size()) + " added" : added.error());
  return out;
}

std::vector<std::string> all(const std::string& text) { return std::vector<std::string>(6, text); }

class StoreFaults : public testing::MessagesDbTest {
 protected:
  // Chats "+0".."+(chats-1)", `per_chat` messages each, interleaved, with
  // bodies of a few hundred bytes; then checkpointed and closed.
  void fill(int chats, int per_chat) {
    std::vector<std::int64_t> ids;
    for (int c = 0; c < chats; ++c) {
      ids.push_back(db().add_chat({.chat_identifier = "+" + std::to_string(c)}));
    }
    const auto body = testing::body(std::string(150, 'b'));
    ASSERT_TRUE(db().exec("BEGIN"));
    for (int i = 0; i < chats * per_chat; ++i) {
      db().add_message({.chat = ids[static_cast<std::size_t>(i % chats)],
                        .text = std::string(150, 'a' + static_cast<char>(i % 26)),
                        .date = i * kSecond,
                        .is_read = i % 3 == 0 ? 0 : 1,
                        .attributed_body = body});
    }
    ASSERT_TRUE(db().exec("COMMIT"));
    ASSERT_TRUE(db().exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
};

TEST_F(StoreFaults, OverwrittenPagesAreAnErrorNotAShorterList) {
  fill(3, 500);
  db().close();
  ASSERT_GT(std::filesystem::file_size(home_.chat_db_path()), 120u * 4096);
  // Read whole before, on a thread of its own: this thread's connection
  // would answer from the pages it holds.
  const auto before =
      std::async(std::launch::async, [&] { return every_read(home_.chat_db_path(), "+1"); }).get();
  EXPECT_EQ(before, (std::vector<std::string>{"3 conversations", "500 messages", "3 conversations",
                                              "500 messages", "newest 1500", "1500 added"}));

  ASSERT_TRUE(testing::overwrite_pages(home_.chat_db_path(), 32, 96, 7));
  auto expected = all("Query error: database disk image is malformed");
  expected[4] = "newest 1500";  // its page is whole
  EXPECT_EQ(every_read(home_.chat_db_path(), "+1"), expected);
}

TEST_F(StoreFaults, ALockedStoreIsWaitedForThenAnError) {
  fill(2, 10);
  db().close();
  auto lock = testing::StoreLock::take(home_.chat_db_path());
  ASSERT_TRUE(lock) << lock.error();

  // Held longer than the reads wait: a clear error, on a thread that has
  // read the store before and on one that has not.
  detail::set_busy_timeout(50ms);
  const auto expected = all("Query error: database is locked");
  EXPECT_EQ(every_read(home_.chat_db_path(), "+1"), expected);
  EXPECT_EQ(
      std::async(std::launch::async, [&] { return every_read(home_.chat_db_path(), "+1"); }).get(),
      expected);
  detail::set_busy_timeout(detail::kDefaultBusyTimeout);

  // Held for a moment while the reads start: they wait for it.
  auto reads =
      std::async(std::launch::async, [&] { return every_read(home_.chat_db_path(), "+1"); });
  std::this_thread::sleep_for(500ms);  // the lock's hold time, not a wait for a result
  lock->release();
  EXPECT_EQ(reads.get(),
            (std::vector<std::string>{"2 conversations", "10 messages", "2 conversations",
                                      "10 messages", "newest 20", "20 added"}));
}

TEST_F(StoreFaults, ReadsWhileAnotherProcessCommitsNeverFindTheStoreLocked) {
  fill(3, 20);
  const auto count = db().query_integer("SELECT COUNT(*) FROM message");
  ASSERT_TRUE(count && *count);
  db().close();
  auto writer = testing::CommittingWriter::start(home_.chat_db_path(), 1);
  ASSERT_TRUE(writer) << writer.error();

  std::vector<std::string> failures;
  for (int i = 0; i < 1000; ++i) {
    if (i % 2 == 0) {
      if (auto read = read_conversations(100); !read) failures.push_back(read.error());
    } else if (auto read = read_messages("+1", 50); !read) {
      failures.push_back(read.error());
    }
  }
  EXPECT_TRUE(writer->stop()) << "a commit of the writer failed";
  EXPECT_EQ(failures.size(), 0u) << (failures.empty() ? "" : failures.front());
  // The writer did commit meanwhile.
  auto reopened = MessagesDb::open(home_.chat_db_path());
  ASSERT_TRUE(reopened);
  const auto now = reopened->query_integer("SELECT COUNT(*) FROM message");
  ASSERT_TRUE(now && *now);
  EXPECT_GT(**now, **count);
}

TEST_F(StoreFaults, ManyFirstConnectionsToAStoreNobodyHoldsOpenAllRead) {
  fill(3, 20);
  // Rows only in the log, and nobody holding the store: each first
  // connection finds the log's index to rebuild.
  const auto chat = db().add_chat({.chat_identifier = "+new"});
  for (int i = 0; i < 200; ++i) db().add_message({.chat = chat, .date = (100 + i) * kSecond});
  db().close_leaving_log();
  ASSERT_TRUE(std::filesystem::exists(home_.chat_db_path() + "-wal"));

  constexpr int kReaders = 120;
  std::vector<std::string> answers(kReaders);
  std::atomic<int> waiting{kReaders};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      // All open at once.
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      if (t % 2 == 0) {
        const auto read = read_conversations(100);
        answers[t] = read ? std::to_string(read->size()) : read.error();
      } else {
        const auto read = read_messages("+new", 500);
        answers[t] = read ? std::to_string(read->size()) : read.error();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kReaders; ++t) EXPECT_EQ(answers[t], t % 2 == 0 ? "4" : "200") << t;
}

}  // namespace
}  // namespace keelhaven::imessage
