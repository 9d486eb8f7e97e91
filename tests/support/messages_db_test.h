// A test fixture with a fresh HOME that holds a new, empty Messages store
// (see messages_db.h), open for writing as `db()`.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "support/messages_db.h"

namespace keelhaven::testing {

class MessagesDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = MessagesDb::create(home_.chat_db_path());
    ASSERT_TRUE(created) << created.error();
    db_.emplace(std::move(*created));
  }

  MessagesDb& db() { return *db_; }

  TempHome home_;
  std::optional<MessagesDb> db_;
};

}  // namespace keelhaven::testing
