// The generated heavy-user Messages store the iMessage benchmarks share:
// written under <home>/Library/Messages/chat.db on first use (2,000 chats,
// 300,000 messages, the newest in the write-ahead log).
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/messages_db.h"

namespace keelhaven::bench {

// The store's path under `home`, generated when missing; empty on failure.
inline std::string ensure_bench_store(const std::string& home) {
  const std::string path = home + "/Library/Messages/chat.db";
  if (std::filesystem::exists(path)) return path;
  std::fprintf(stderr, "Generating %s ...\n", path.c_str());
  const auto start = std::chrono::steady_clock::now();
  const std::string partial = path + ".partial";
  auto generated = keelhaven::testing::generate_large_messages_db(partial);
  if (!generated) {
    std::fprintf(stderr, "generation failed: %s\n", generated.error().c_str());
    return {};
  }
  // The log holds the newest rows: it moves with the file (first, so that
  // chat.db appears complete).
  std::filesystem::remove(partial + "-shm");
  std::filesystem::rename(partial + "-wal", path + "-wal");
  std::filesystem::rename(partial, path);
  std::fprintf(stderr, "Generated in %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return path;
}

}  // namespace keelhaven::bench
