// Faults of the Messages store, injected the way they happen on a Mac.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "support/messages_db.h"

namespace keelhaven::supabase_sync {

// Another connection holding the store's write lock and keeping readers out
// (exclusive locking mode) until the returned connection closes.
inline testing::MessagesDb lock_store(const std::string& path) {
  auto db = testing::MessagesDb::open(path);
  EXPECT_TRUE(db) << db.error();
  auto locked =
      db->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE chat SET state = 1;");
  EXPECT_TRUE(locked) << locked.error();
  return std::move(*db);
}

// Another file, of bytes that are no database, put in the store's place (a
// new file, as a restore or a copy makes it), its log files gone.
inline void replace_store_with_garbage(const std::string& path) {
  std::ofstream(path + ".new", std::ios::trunc) << std::string(8192, 'x');
  std::filesystem::rename(path + ".new", path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
}

// Bytes that are no database where the store was, its log files gone.
inline void overwrite_store(const std::string& path) {
  std::ofstream(path, std::ios::trunc) << std::string(8192, 'x');
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
}

}  // namespace keelhaven::supabase_sync
