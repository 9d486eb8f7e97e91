// The history source on a store written as a Mac writes it, driven as the
// outbox's sender drives it (next, then done once stored), with the process
// "killed" (the source dropped without done) at every point.
#include "supabase_sync/imessage_history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/messages_db.h"

namespace keelhaven::supabase_sync {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

struct Store {
  testing::TempHome home;
  std::optional<testing::MessagesDb> db;
  std::int64_t busy = 0, quiet = 0, empty = 0, alice = 0;
  std::vector<std::string> guids;  // every message of the history

  Store() {
    auto created = testing::MessagesDb::create(home.chat_db_path());
    EXPECT_TRUE(created) << created.error();
    db = std::move(*created);
    alice = db->add_handle({.id = "+15550000001"});
    busy = db->add_chat({.chat_identifier = "+15550000001"});
    quiet = db->add_chat({.chat_identifier = "chat7", .display_name = "Porto", .style = 43});
    empty = db->add_chat({.chat_identifier = "nobody@example.com"});
    // Eight messages, three pairs of them at the same time, so that pages
    // end between messages of one date.
    for (int i = 0; i < 8; ++i) {
      add(busy, "busy " + std::to_string(i), (10 + i / 2) * kSecond, i % 2);
    }
    add(quiet, "old", 5 * kSecond, 0);
    const std::string target = add(quiet, "new", 30 * kSecond, 0);
    // A reaction is no message of the history.
    db->add_message({.chat = quiet,
                     .handle_id = alice,
                     .text = "Loved “new”",
                     .date = 31 * kSecond,
                     .associated_message_guid = "p:0/" + target,
                     .associated_message_type = 2000});
    EXPECT_TRUE(db->analyze());
  }

  std::string add(std::int64_t chat, const std::string& text, std::int64_t date, int from_me) {
    const std::string guid = "G-" + text;
    db->add_message({.chat = chat,
                     .handle_id = from_me ? 0 : alice,
                     .text = text,
                     .is_from_me = from_me,
                     .date = date,
                     .guid = guid});
    guids.push_back(guid);
    return guid;
  }
};

struct Given {
  std::vector<OutboxEntry> entries;
  std::map<std::string, int> times;  // external_id -> entries that carried it
};

std::shared_ptr<IMessageHistory> open_history(const std::filesystem::path& folder) {
  auto opened = IMessageHistory::open(folder, {.page_messages = 3, .pause_factor = 0});
  EXPECT_TRUE(opened) << opened.error();
  (*opened)->set_account("http://backend", "user-1");
  return *opened;
}

// Runs the source to its end; before the done() of entry number k in
// `kills`, the process ends and a new one takes over from the folder.
Given run(const std::filesystem::path& folder, const std::set<int>& kills) {
  Given given;
  auto history = open_history(folder);
  for (int step = 0; step < 100; ++step) {
    auto next = history->next();
    EXPECT_TRUE(next) << next.error();
    if (!next || !*next) return given;
    for (const auto& row : (*next)->messages) ++given.times[row["external_id"]];
    given.entries.push_back(**next);
    if (kills.count(step)) {
      history = open_history(folder);
      continue;
    }
    history->done(std::nullopt);
  }
  ADD_FAILURE() << "the history never ended";
  return given;
}

TEST(IMessageHistory, EveryMessageNewestFirstInPagesAndAfterAKillAtAnyPointStill) {
  Store store;
  const int plain_entries = static_cast<int>(run(store.home.path() + "/plain", {}).entries.size());
  for (int kill = -1; kill < plain_entries; ++kill) {
    SCOPED_TRACE("killed before done of entry " + std::to_string(kill));
    const std::string folder = store.home.path() + "/run" + std::to_string(kill);
    Given given = run(folder, {kill});
    // Each message of the history, and nothing else: the reaction is none.
    std::set<std::string> ids;
    for (const auto& [id, times] : given.times) {
      ids.insert(id);
      // At most the one page whose done() never came goes twice.
      EXPECT_LE(times, kill >= 0 ? 2 : 1) << id;
    }
    EXPECT_EQ(ids, std::set<std::string>(store.guids.begin(), store.guids.end()));

    if (kill >= 0) continue;
    // Conversations the most recent first, each newest first, bounded pages,
    // the conversation row with its first page only, and last the removal
    // of rows stored before identifiers.
    std::vector<std::string> order;
    std::vector<std::string> contacts;
    for (const auto& entry : given.entries) {
      EXPECT_LE(entry.messages.size(), 3u);
      if (entry.remove_unidentified) continue;
      const bool first = contacts.empty() || contacts.back() != entry.contact_id;
      if (first) contacts.push_back(entry.contact_id);
      EXPECT_EQ(entry.conversation.is_null(), !first) << entry.contact_id;
      if (first) {
        EXPECT_EQ(entry.conversation["contact_id"], entry.contact_id);
      }
      for (const auto& row : entry.messages) {
        order.push_back(row["content"]);
        EXPECT_EQ(row["user_id"], "user-1");
      }
    }
    EXPECT_EQ(contacts, (std::vector<std::string>{"chat7", "+15550000001", "nobody@example.com"}));
    EXPECT_EQ(order, (std::vector<std::string>{"new", "old", "busy 7", "busy 6", "busy 5", "busy 4",
                                               "busy 3", "busy 2", "busy 1", "busy 0"}));
    ASSERT_FALSE(given.entries.empty());
    EXPECT_TRUE(given.entries.back().remove_unidentified);
    EXPECT_TRUE(given.entries.back().messages.empty());
  }
}

TEST(IMessageHistory, ProgressCountsTheMessagesStoredAndSurvivesARestart) {
  Store store;
  const std::string folder = store.home.path() + "/copy";
  std::vector<HistoryProgress> seen;
  {
    auto history = open_history(folder);
    history->set_progress_listener([&](const HistoryProgress& p) { seen.push_back(p); });
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(history->next());
      history->done(std::nullopt);
    }
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].total, 10u);
  EXPECT_EQ(seen[0].done, 2u);  // the quiet chat's two messages
  EXPECT_EQ(seen[1].done, 5u);  // and a page of the busy one
  auto history = open_history(folder);
  EXPECT_EQ(history->progress().done, 5u);
  EXPECT_EQ(history->progress().total, 10u);
  run(folder, {});
  EXPECT_TRUE(open_history(folder)->progress().complete);
  EXPECT_EQ(open_history(folder)->progress().done, 10u);
}

// Messages that came while nothing uploaded (the application closed, or not
// yet told to sync) are given at the next start before anything else, and
// only they; the history is not done again.
TEST(IMessageHistory, WhatArrivedMeanwhileIsCaughtUpOnce) {
  Store store;
  const std::string folder = store.home.path() + "/copy";
  {
    auto history = open_history(folder);
    ASSERT_TRUE(history->next());  // planned: the history ends here
    history->done(std::nullopt);
  }
  store.add(store.quiet, "while closed", 40 * kSecond, 1);
  store.add(store.empty, "first words", 41 * kSecond, 0);

  auto history = open_history(folder);
  ASSERT_TRUE(history->catch_up());
  std::vector<std::string> caught;
  for (int i = 0; i < 2; ++i) {
    auto next = history->next();
    ASSERT_TRUE(next && *next);
    EXPECT_FALSE((*next)->conversation.is_null());
    for (const auto& row : (*next)->messages) caught.push_back(row["content"]);
    history->done(std::nullopt);
    // Changed meanwhile (and sent by the live upload): what comes next is
    // the message as it is now, never an older state read before.
    if (i == 0) {
      ASSERT_TRUE(
          store.db->exec("UPDATE message SET text = 'changed words' WHERE guid = 'G-first words'"));
    }
  }
  EXPECT_EQ(caught, (std::vector<std::string>{"while closed", "changed words"}));
  // Then the history goes on, without those two.
  Given rest;
  while (true) {
    auto next = history->next();
    ASSERT_TRUE(next);
    if (!*next) break;
    for (const auto& row : (*next)->messages) ++rest.times[row["external_id"]];
    history->done(std::nullopt);
  }
  EXPECT_EQ(rest.times.count("G-while closed"), 0u);
  EXPECT_EQ(rest.times.size(), 8u);  // the busy chat; the quiet chat's went first

  // A message the live upload queued is not caught up again at the next
  // start; nothing else is either.
  store.add(store.busy, "live", 50 * kSecond, 0);
  auto live = store.db->query_integer("SELECT MAX(ROWID) FROM message");
  ASSERT_TRUE(live && *live);
  history->note_live({**live, "G-live"});
  auto again = open_history(folder);
  ASSERT_TRUE(again->catch_up());
  auto next = again->next();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
}

// A position kept for another account is not theirs: the history starts over.
TEST(IMessageHistory, AnotherAccountStartsOver) {
  Store store;
  const std::string folder = store.home.path() + "/copy";
  run(folder, {});
  auto history = open_history(folder);
  history->set_account("http://backend", "user-2");
  auto next = history->next();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->contact_id, "chat7");
  EXPECT_EQ((*next)->messages.at(0)["user_id"], "user-2");
}

}  // namespace
}  // namespace keelhaven::supabase_sync
