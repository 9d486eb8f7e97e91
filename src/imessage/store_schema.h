// Internal to the imessage module: the columns a Messages store has. Stores
// written by older systems lack some (associated_message_emoji, date_retracted,
// thread_originator_guid, ...); the statements name NULL in their place, so
// that such a store reads as if every row held NULL there.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "imessage/store.h"

namespace keelhaven::imessage::detail {

class StoreSchema {
 public:
  // Reads the columns of the tables the readers use (PRAGMA table_info).
  // Fails with "Query error: " and SQLite's message.
  static Result<StoreSchema> read(sqlite3* db);

  bool has(std::string_view table, std::string_view column) const;
  // "<alias>.<column>" when `table` has the column, else "NULL".
  std::string column(std::string_view table, std::string_view alias, std::string_view column) const;

 private:
  std::set<std::string, std::less<>> columns_;  // "table.column", lower case
};

}  // namespace keelhaven::imessage::detail
