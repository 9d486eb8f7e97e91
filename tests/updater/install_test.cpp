#include "updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <map>

#include "updater/release_kit.h"

namespace keelhaven::updater {
namespace {

namespace fs = std::filesystem;
using keelhaven::testing::make_bundle;
using keelhaven::testing::read_file;
using keelhaven::testing::run_tool;
using keelhaven::testing::ScratchDir;
using keelhaven::testing::write_file;

// Builds a gzip-compressed tar archive in memory, entry by entry, so that
// entries no ordinary tool writes (absolute paths, "..", devices) can be made.
class TarBuilder {
 public:
  TarBuilder() : a_(archive_write_new()) {
    archive_write_add_filter_gzip(a_);
    archive_write_set_format_pax_restricted(a_);
    archive_write_open(a_, &out_, nullptr, &TarBuilder::append, nullptr);
  }
  ~TarBuilder() { archive_write_free(a_); }

  TarBuilder& dir(const std::string& path, int mode = 0755) {
    return add(path, AE_IFDIR, mode, "", nullptr, nullptr);
  }
  TarBuilder& file(const std::string& path, const std::string& data, int mode = 0644) {
    return add(path, AE_IFREG, mode, data, nullptr, nullptr);
  }
  TarBuilder& symlink(const std::string& path, const std::string& target) {
    return add(path, AE_IFLNK, 0777, "", target.c_str(), nullptr);
  }
  TarBuilder& hardlink(const std::string& path, const std::string& target) {
    return add(path, AE_IFREG, 0644, "", nullptr, target.c_str());
  }
  TarBuilder& special(const std::string& path, unsigned type) {
    return add(path, type, 0644, "", nullptr, nullptr);
  }
  // A complete Keelhaven.app of `version` under `prefix`.
  TarBuilder& bundle(const std::string& version, const std::string& prefix = "") {
    dir(prefix + "Keelhaven.app");
    dir(prefix + "Keelhaven.app/Contents");
    file(prefix + "Keelhaven.app/Contents/MacOS/keelhaven", "#!/bin/sh\necho " + version + "\n",
         0755);
    return file(prefix + "Keelhaven.app/Contents/Resources/version.txt", version);
  }
  std::string finish() {
    archive_write_close(a_);
    return out_;
  }

 private:
  static la_ssize_t append(archive*, void* out, const void* data, size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  }
  TarBuilder& add(const std::string& path, unsigned type, int mode, const std::string& data,
                  const char* symlink, const char* hardlink) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, mode);
    archive_entry_set_uid(e, 4242);
    archive_entry_set_gid(e, 4242);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    if (symlink) archive_entry_set_symlink(e, symlink);
    if (hardlink) archive_entry_set_hardlink(e, hardlink);
    if (type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
    archive_write_header(a_, e);
    if (!data.empty()) archive_write_data(a_, data.data(), data.size());
    archive_entry_free(e);
    return *this;
  }
  archive* a_;
  std::string out_;
};

// Every path under `root` with its type and content, to show that nothing
// changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(entry.path(), root).string();
    if (entry.is_symlink())
      files[rel] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file())
      files[rel] = read_file(entry.path());
    else
      files[rel] = "dir";
  }
  return files;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apps_ = scratch_ / "Applications";
    bundle_ = make_bundle(apps_, "0.2.4");
    write_file(bundle_ / "Contents/Resources/only-in-0.2.4.txt", "old");
  }
  // Fails the test when the privileged fallback is used.
  static Result<void> no_privileges(const std::string& command) {
    ADD_FAILURE() << "privileged fallback used: " << command;
    return fail("refused");
  }

  ScratchDir scratch_;
  fs::path apps_;
  fs::path bundle_;
};

TEST_F(InstallTest, ReplacesTheBundleAndLeavesNothingBehind) {
  fs::last_write_time(bundle_, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
  auto before = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  std::string archive = TarBuilder()
                            .bundle("0.2.5")
                            .file("Keelhaven.app/Contents/MacOS/helper", "x", 06755)
                            .dir("Keelhaven.app/Contents/Shared", 01777)
                            .file("Keelhaven.app/Contents/Shared/open", "x", 06777)
                            .symlink("Keelhaven.app/Contents/Frameworks/Current", "../Resources")
                            .symlink("Keelhaven.app/Contents/MacOS/res", "../../Keelhaven.app")
                            .finish();

  auto result = install_archive(archive, bundle_, no_privileges);
  ASSERT_TRUE(result) << result.error();

  EXPECT_EQ(read_file(bundle_ / "Contents/Resources/version.txt"), "0.2.5");
  EXPECT_EQ(read_file(bundle_ / "Contents/Frameworks/Current/version.txt"), "0.2.5");
  EXPECT_FALSE(fs::exists(bundle_ / "Contents/Resources/only-in-0.2.4.txt"));
  struct stat info;
  ASSERT_EQ(stat((bundle_ / "Contents/MacOS/keelhaven").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(info.st_uid, getuid());  // the archive's owner 4242 is not applied
  // Modes are masked with 0755: no setuid, setgid or sticky bit, and nothing
  // writable by others.
  for (const char* path : {"Contents/MacOS/helper", "Contents/Shared", "Contents/Shared/open"}) {
    ASSERT_EQ(stat((bundle_ / path).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u) << path;
  }
  EXPECT_GT(fs::last_write_time(bundle_), before);
  // Only the bundle remains beside it: no unpacking folder, no old copy.
  EXPECT_EQ(snapshot(apps_).count("Keelhaven.app"), 1u);
  std::size_t top_level = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(apps_)) ++top_level;
  EXPECT_EQ(top_level, 1u);
}

TEST_F(InstallTest, InstallsArchivesMadeByTar) {
  // "tar -C staging ." writes "./" and "./Keelhaven.app/…" entries.
  auto staging = scratch_ / "staging";
  make_bundle(staging, "0.3.0");
  auto file = scratch_ / "r.tar.gz";
  run_tool("tar", {"-czf", file.string(), "-C", staging.string(), "."});
  auto result = install_archive(read_file(file), bundle_, no_privileges);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(bundle_ / "Contents/Resources/version.txt"), "0.3.0");
  EXPECT_EQ(run_tool((bundle_ / "Contents/MacOS/keelhaven").string(), {}), "0.3.0\n");
}

TEST_F(InstallTest, RefusesHostileOrBrokenArchivesAndKeepsTheBundle) {
  auto escape = scratch_ / "escaped";  // where an escaping entry would land
  const std::string dotdot = "path with \"..\"";
  const std::string outside = "symbolic link that leads outside";
  const std::string special = "device or special file";
  const std::string not_one = "does not hold exactly one application bundle";
  const std::string unreadable = "Could not read the update archive";
  struct Case {
    const char* name;
    std::string archive;
    std::string reason;  // part of the description
  };
  const Case cases[] = {
      {"dot-dot path",
       TarBuilder().bundle("9.9.9").file("Keelhaven.app/../../escaped", "x").finish(), dotdot},
      {"dot-dot at the start", TarBuilder().file("../x", "x").bundle("9.9.9").finish(), dotdot},
      {"absolute path", TarBuilder().bundle("9.9.9").file(escape.string(), "x").finish(),
       "absolute path"},
      {"hard link",
       TarBuilder().bundle("9.9.9").hardlink("Keelhaven.app/h", "/etc/passwd").finish(),
       "hard link"},
      {"hard link inside",
       TarBuilder()
           .bundle("9.9.9")
           .hardlink("Keelhaven.app/h", "Keelhaven.app/Contents/Resources/version.txt")
           .finish(),
       "hard link"},
      {"symbolic link out by ..",
       TarBuilder().bundle("9.9.9").symlink("Keelhaven.app/Contents/out", "../../escaped").finish(),
       outside},
      {"absolute symbolic link",
       TarBuilder().bundle("9.9.9").symlink("Keelhaven.app/etc", "/etc").finish(), outside},
      {"symbolic link climbing through another link",
       TarBuilder()
           .bundle("9.9.9")
           .symlink("Keelhaven.app/Contents/MacOS/up", "..")
           .symlink("Keelhaven.app/Contents/MacOS/sub/out", "../up/../../..")
           .finish(),
       outside},
      {"bundle is a symbolic link",
       TarBuilder().symlink("Keelhaven.app", scratch_.path().string()).finish(), outside},
      {"write through a link",
       TarBuilder()
           .bundle("9.9.9")
           .symlink("Keelhaven.app/c", "Contents")
           .file("Keelhaven.app/c/x", "x")
           .finish(),
       "through symlink"},
      {"character device",
       TarBuilder().bundle("9.9.9").special("Keelhaven.app/null", AE_IFCHR).finish(), special},
      {"fifo", TarBuilder().bundle("9.9.9").special("Keelhaven.app/fifo", AE_IFIFO).finish(),
       special},
      {"no bundle", TarBuilder().dir("Other").file("Other/x", "x").finish(), not_one},
      {"two bundles", TarBuilder().bundle("9.9.9").dir("B.app").finish(), not_one},
      {"not an archive", std::string(1000, 'x'), unreadable},
      {"truncated", TarBuilder().bundle("9.9.9").finish().substr(0, 60), unreadable},
      {"empty", "", unreadable},
  };
  const auto before = snapshot(scratch_.path());
  for (const auto& c : cases) {
    auto result = install_archive(c.archive, bundle_, no_privileges);
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().find(c.reason), std::string::npos) << c.name << ": " << result.error();
    EXPECT_EQ(snapshot(scratch_.path()), before) << c.name;
  }
  EXPECT_FALSE(fs::exists(escape));
}

TEST_F(InstallTest, ReportsAMissingBundleOrAProgramOutsideABundle) {
  std::string archive = TarBuilder().bundle("0.2.5").finish();
  EXPECT_FALSE(install_archive(archive, apps_ / "Missing.app", no_privileges));
  auto running = running_bundle_path();
  ASSERT_FALSE(running);
  EXPECT_NE(running.error().find("does not run from an application bundle"), std::string::npos);
}

// Sets the immutable attribute on a folder (even root may then not change its
// entries) and clears it again at the end.
class ImmutableDir {
 public:
  explicit ImmutableDir(fs::path path) : path_(std::move(path)) {
    auto run = base::run_captured("chattr", {"+i", path_.string()});
    ok_ = run && run->exited_normally && run->exit_code == 0;
  }
  ~ImmutableDir() { release(); }
  void release() {
    if (ok_) base::run_captured("chattr", {"-i", path_.string()});
    ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  fs::path path_;
  bool ok_ = false;
};

// Undoes an AppleScript string literal as AppleScript reads it.
std::string applescript_unquote(const std::string& literal) {
  std::string out;
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    if (literal[i] != '\\') {
      out += literal[i];
      continue;
    }
    char c = literal[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  return out;
}

TEST_F(InstallTest, FallsBackToThePrivilegedCommandWithEveryPathQuoted) {
  // A folder name that would run commands if it were not quoted.
  fs::path hostile = scratch_ / "it's \"$(touch pwned)\" `touch pwned2`;\\ \n&& x";
  auto bundle = make_bundle(hostile, "0.2.4", "Keel haven.app");
  ImmutableDir lock(hostile);
  if (!lock.ok()) GTEST_SKIP() << "chattr +i is not available here";

  std::vector<std::string> commands;
  auto privileged = [&](const std::string& command) -> Result<void> {
    commands.push_back(command);
    lock.release();
    // What osascript would hand to the shell once AppleScript has read it.
    std::string literal = TRY(applescript_quote(command));
    EXPECT_EQ(literal.find('\n'), std::string::npos);
    auto run = base::run_captured("sh", {"-c", applescript_unquote(literal)});
    if (!run || run->exit_code != 0) return fail("sh failed");
    return {};
  };
  auto result = install_archive(TarBuilder().bundle("0.2.5").finish(), bundle, privileged);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(read_file(bundle / "Contents/Resources/version.txt"), "0.2.5");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(fs::exists(hostile / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned2"));
}

// The privileged swap, run by sh with a stand-in `mv` that fails its Nth
// call: whichever step fails, the old bundle stays whole where it was and
// nothing is left beside it.
TEST_F(InstallTest, AFailedPrivilegedSwapLeavesTheOldBundleInPlace) {
  const fs::path real_mv = fs::exists("/usr/bin/mv") ? "/usr/bin/mv" : "/bin/mv";
  const fs::path tools = scratch_ / "tools";
  write_file(tools / "mv",
             "#!/bin/sh\n"
             "n=$(($(cat \"$MV_CALLS\") + 1)); echo $n > \"$MV_CALLS\"\n"
             "[ \"$n\" = \"$MV_FAIL_AT\" ] && exit 1\n"
             "exec " +
                 real_mv.string() + " \"$@\"\n");
  fs::permissions(tools / "mv", fs::perms::owner_all);
  const auto before = snapshot(apps_);
  // 1: the new bundle into root's folder, 2: the old one aside, 3: the new
  // one into place (the old one then goes back).
  for (int fail_at : {1, 2, 3, 0}) {
    SCOPED_TRACE(fail_at);
    write_file(scratch_ / "calls", "0");
    ImmutableDir lock(apps_);
    if (!lock.ok()) GTEST_SKIP() << "chattr +i is not available here";
    auto privileged = [&](const std::string& command) -> Result<void> {
      lock.release();
      auto run =
          base::run_captured("env", {"PATH=" + tools.string() + ":" + std::getenv("PATH"),
                                     "MV_CALLS=" + (scratch_ / "calls").string(),
                                     "MV_FAIL_AT=" + std::to_string(fail_at), "sh", "-c", command});
      if (!run || run->exit_code != 0) return fail("the administrator command failed");
      return {};
    };
    auto result = install_archive(TarBuilder().bundle("0.2.5").finish(), bundle_, privileged);
    if (fail_at != 0) {
      EXPECT_FALSE(result);
      EXPECT_EQ(snapshot(apps_), before);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(read_file(bundle_ / "Contents/Resources/version.txt"), "0.2.5");
      EXPECT_EQ(read_file(scratch_ / "calls"), "3\n");
    }
    std::size_t beside = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(apps_)) ++beside;
    EXPECT_EQ(beside, 1u) << "only the bundle remains in its folder";
  }
}

TEST_F(InstallTest, WithoutAppleScriptThePrivilegedFallbackFails) {
  ImmutableDir lock(apps_);
  if (!lock.ok()) GTEST_SKIP() << "chattr +i is not available here";
  auto result = install_archive(TarBuilder().bundle("0.2.5").finish(), bundle_);
  lock.release();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not run osascript: No such file or directory");
  EXPECT_EQ(read_file(bundle_ / "Contents/Resources/version.txt"), "0.2.4");
}

TEST(Quoting, AppleScriptLiteralsRefuseUnescapableControlCharacters) {
  EXPECT_EQ(applescript_quote("a\"b\\c\td").value(), "\"a\\\"b\\\\c\\td\"");
  EXPECT_FALSE(applescript_quote(std::string("a\x01") + "b"));
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace keelhaven::updater
