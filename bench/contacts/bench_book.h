// The 20,000-card address book the benchmarks share, written under
// <home>/Library/Application Support/AddressBook on first use: its first
// cards name `handles` (a Messages store's), the rest are other people.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/address_book_db.h"

namespace keelhaven::bench {

inline constexpr int kBookCards = 20000;

// The book's path under `home`, generated when missing; empty on failure.
inline std::string ensure_bench_book(const std::string& home,
                                     const std::vector<std::string>& handles) {
  const std::string path = keelhaven::testing::address_book_path(home);
  if (std::filesystem::exists(path)) return path;
  std::fprintf(stderr, "Generating %s ...\n", path.c_str());
  const auto start = std::chrono::steady_clock::now();
  const std::string partial = path + ".partial";
  auto generated = keelhaven::testing::generate_address_book(partial, kBookCards, handles);
  if (!generated) {
    std::fprintf(stderr, "generation failed: %s\n", generated.error().c_str());
    return {};
  }
  std::filesystem::rename(partial, path);
  std::fprintf(stderr, "Generated in %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return path;
}

}  // namespace keelhaven::bench
