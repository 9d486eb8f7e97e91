// Update archives unpacked and installed in place of an application bundle,
// in a fresh temporary tree for each input.
//
// Invariants: whatever the archive holds, nothing lands outside the bundle's
// place (the tree's other folders stay as they were and nothing is left
// beside the bundle); the installed bundle holds only folders, regular files
// and symbolic links, no file with another hard link, no mode with setuid,
// setgid or sticky bits or write access for others, and no symbolic link
// that leads out of it, and its program Contents/MacOS/keelhaven is a
// regular file reached through real folders; and when the install fails,
// the old bundle is still there, whole.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "updater/install.h"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool inside(const fs::path& path, const fs::path& folder) {
  auto relative = path.lexically_normal().lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

void check_bundle(const fs::path& bundle) {
  const fs::path real_bundle = fs::canonical(bundle);
  for (auto it = fs::recursive_directory_iterator(bundle); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat info;
    if (lstat(it->path().c_str(), &info) != 0) std::abort();
    if (S_ISLNK(info.st_mode)) {
      std::error_code error;
      const fs::path target = fs::weakly_canonical(it->path(), error);
      if (!error && !inside(target, real_bundle) && target != real_bundle) std::abort();
      continue;
    }
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) std::abort();
    if ((info.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)) != 0) std::abort();
    if (S_ISREG(info.st_mode) && info.st_nlink != 1) std::abort();
  }
}

std::size_t count(const fs::path& folder) {
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string pattern = (fs::temp_directory_path() / "keelhaven-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path root = fs::canonical(pattern);
  const fs::path apps = root / "Applications";
  const fs::path bundle = apps / "Keelhaven.app";
  const fs::path outside = root / "outside";
  fs::create_directories(bundle / "Contents/MacOS");
  fs::create_directories(outside);
  std::ofstream(bundle / "Contents/MacOS/keelhaven") << "old";

  const std::string_view archive(reinterpret_cast<const char*>(bytes), size);
  auto installed = keelhaven::updater::install_archive(
      archive, bundle, [](const std::string&) -> keelhaven::Result<void> {
        return keelhaven::fail("no administrator here");
      });

  if (count(root) != 2 || count(outside) != 0 || count(apps) != 1) std::abort();
  struct stat info;
  if (lstat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) std::abort();
  if (installed) {
    check_bundle(bundle);
    for (const char* path : {"Contents", "Contents/MacOS"})
      if (lstat((bundle / path).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) std::abort();
    if (lstat((bundle / "Contents/MacOS/keelhaven").c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      std::abort();
  } else if (read(bundle / "Contents/MacOS/keelhaven") != "old" || count(bundle) != 1) {
    std::abort();
  }
  fs::remove_all(root);
  return 0;
}
