#include "updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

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
  const std::string not_one =
      "does not hold exactly one Keelhaven.app with Contents/MacOS/keelhaven";
  const std::string other = "holds something other than Keelhaven.app";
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
      {"no bundle", TarBuilder().dir("Other").file("Other/x", "x").finish(), other},
      {"another bundle", TarBuilder().bundle("9.9.9", "Evil.app/").finish(), other},
      {"another folder's bundle",
       TarBuilder().dir("Evil.app").file("Evil.app/Contents/MacOS/keelhaven", "x", 0755).finish(),
       other},
      {"two bundles", TarBuilder().bundle("9.9.9").dir("B.app").finish(), other},
      {"a file beside the bundle", TarBuilder().bundle("9.9.9").file("README", "x").finish(),
       other},
      {"bundle without its program",
       TarBuilder().dir("Keelhaven.app").file("Keelhaven.app/Contents/Info.plist", "x").finish(),
       not_one},
      {"program not executable",
       TarBuilder().file("Keelhaven.app/Contents/MacOS/keelhaven", "x", 0644).finish(), not_one},
      {"program is a folder", TarBuilder().dir("Keelhaven.app/Contents/MacOS/keelhaven").finish(),
       not_one},
      {"program is a link",
       TarBuilder()
           .file("Keelhaven.app/Contents/MacOS/real", "x", 0755)
           .symlink("Keelhaven.app/Contents/MacOS/keelhaven", "real")
           .finish(),
       not_one},
      {"program reached through a link",
       TarBuilder()
           .file("Keelhaven.app/Other/MacOS/keelhaven", "x", 0755)
           .symlink("Keelhaven.app/Contents", "Other")
           .finish(),
       not_one},
      {"bundle is a file", TarBuilder().file("Keelhaven.app", "x").finish(), not_one},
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

// Stand-ins for the tools that the privileged command runs (cp, chown,
// chmod, mv), to be put first on its search path. Each call is counted in
// the file $TOOL_CALLS; the call numbered $TOOL_FAIL_AT fails, the one
// numbered $TOOL_KILL_AT kills the shell that made it instead of running,
// and the one numbered $TOOL_KILL_AFTER kills it once it ran.
void make_tool_stand_ins(const fs::path& folder) {
  for (const std::string tool : {"cp", "chown", "chmod", "mv"}) {
    const fs::path real = fs::exists("/usr/bin/" + tool) ? "/usr/bin/" + tool : "/bin/" + tool;
    write_file(folder / tool,
               "#!/bin/sh\n"
               "n=$(($(cat \"$TOOL_CALLS\") + 1)); echo $n > \"$TOOL_CALLS\"\n"
               "[ \"$n\" = \"${TOOL_FAIL_AT:-}\" ] && exit 1\n"
               "[ \"$n\" = \"${TOOL_KILL_AT:-}\" ] && kill -9 $PPID && exit 1\n"
               "if [ \"$n\" = \"${TOOL_KILL_AFTER:-}\" ]; then " +
                   real.string() + " \"$@\"; kill -9 $PPID; exit 1; fi\n" + "exec " +
                   real.string() + " \"$@\"\n");
    fs::permissions(folder / tool, fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  }
}

// The names directly in `folder`.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// The privileged swap, run by sh with stand-in tools that fail the Nth
// call: whichever step fails, the old bundle stays whole where it was and
// nothing is left beside it.
TEST_F(InstallTest, AFailedPrivilegedSwapLeavesTheOldBundleInPlace) {
  const fs::path tools = scratch_ / "tools";
  make_tool_stand_ins(tools);
  const auto before = snapshot(apps_);
  // 1: root's copy of the new bundle, 2: its owner, 3 and 4: its modes,
  // 5: the old bundle aside, 6: the new one into place (the old one then
  // goes back).
  for (int fail_at : {1, 2, 3, 4, 5, 6, 0}) {
    SCOPED_TRACE(fail_at);
    write_file(scratch_ / "calls", "0");
    ImmutableDir lock(apps_);
    if (!lock.ok()) GTEST_SKIP() << "chattr +i is not available here";
    auto privileged = [&](const std::string& command) -> Result<void> {
      lock.release();
      auto run = base::run_captured(
          "env", {"PATH=" + tools.string() + ":" + std::getenv("PATH"),
                  "TOOL_CALLS=" + (scratch_ / "calls").string(),
                  "TOOL_FAIL_AT=" + std::to_string(fail_at), "sh", "-c", command});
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
      EXPECT_EQ(read_file(scratch_ / "calls"), "6\n");
    }
    EXPECT_EQ(names_in(apps_), std::set<std::string>{"Keelhaven.app"});
  }
}

// The privileged command checks the copy against the count of what was
// unpacked: a tree that lost entries on the way is not put in place.
TEST_F(InstallTest, ThePrivilegedCommandRefusesACopyThatLostEntries) {
  const auto before = snapshot(apps_);
  ImmutableDir lock(apps_);
  if (!lock.ok()) GTEST_SKIP() << "chattr +i is not available here";
  auto privileged = [&](const std::string& command) -> Result<void> {
    lock.release();
    // What a tidy-up running at that moment would do.
    const std::string unpacked = command.substr(command.find("cp -RP -- '") + 11);
    fs::remove(unpacked.substr(0, unpacked.find('\'')) + "/Contents/Resources/version.txt");
    auto run = base::run_captured("sh", {"-c", command});
    if (!run || run->exit_code != 0) return fail("the administrator command failed");
    return {};
  };
  EXPECT_FALSE(install_archive(TarBuilder().bundle("0.2.5").finish(), bundle_, privileged));
  EXPECT_EQ(snapshot(apps_), before);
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

// Work folders of interrupted installs.

constexpr const char* kRunner = KEELHAVEN_INSTALL_RUNNER;

// Runs the install runner with `args`, as `user` when not empty, with its
// temporary folder at `tmpdir`.
base::CapturedRun run_runner(const std::vector<std::string>& args, const fs::path& tmpdir,
                             const std::string& user = "") {
  std::vector<std::string> command = {"TMPDIR=" + tmpdir.string(), kRunner};
  command.insert(command.end(), args.begin(), args.end());
  if (!user.empty()) command.insert(command.begin(), {"-u", user, "--", "env"});
  auto run = base::run_captured(user.empty() ? "env" : "runuser", command);
  if (!run) throw std::runtime_error(run.error());
  return *run;
}

// Stands in for the administrator prompt of an install run by the install
// runner (--ask): serves the FIFOs "request" and "reply" in `folder`, which
// every account can reach, and runs each command with sh as this process's
// account, with `env` added to its environment. `on_request` is called
// before each command runs (the runner's PID is then in the file "asker").
class PromptStandIn {
 public:
  explicit PromptStandIn(fs::path folder, std::vector<std::string> env = {},
                         std::function<void()> on_request = {})
      : folder_(std::move(folder)), env_(std::move(env)), on_request_(std::move(on_request)) {
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::all);
    for (const char* name : {"request", "reply"}) {
      if (mkfifo((folder_ / name).c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
      fs::permissions(folder_ / name, fs::perms::owner_read | fs::perms::owner_write |
                                          fs::perms::group_read | fs::perms::group_write |
                                          fs::perms::others_read | fs::perms::others_write);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~PromptStandIn() {
    stopping_ = true;
    // Releases the server's open of the request FIFO while it waits there.
    while (!finished_) {
      base::Fd wake(open((folder_ / "request").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      wake.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    thread_.join();
  }
  PromptStandIn(const PromptStandIn&) = delete;
  PromptStandIn& operator=(const PromptStandIn&) = delete;
  fs::path folder() const { return folder_; }
  int commands_run() const {
    std::lock_guard lock(mutex_);
    return commands_run_;
  }
  // Waits until `count` commands have run to their end (the asking install
  // may be gone long before).
  bool wait_for_commands(int count) {
    std::unique_lock lock(mutex_);
    return ran_.wait_for(lock, std::chrono::seconds(120), [&] { return commands_run_ >= count; });
  }

 private:
  void serve() {
    while (!stopping_) {
      base::Fd request(open((folder_ / "request").c_str(), O_RDONLY | O_CLOEXEC));
      if (stopping_ || !request) break;
      std::string command;
      char buffer[4096];
      for (ssize_t got; (got = read(request.get(), buffer, sizeof buffer)) > 0;)
        command.append(buffer, static_cast<std::size_t>(got));
      if (command.empty()) continue;
      const pid_t asker = static_cast<pid_t>(std::stol(read_file(folder_ / "asker")));
      if (on_request_) on_request_();
      std::vector<std::string> args = env_;
      args.insert(args.end(), {"sh", "-c", command});
      auto run = base::run_captured("env", args);
      const std::string answer = run && run->exit_code == 0 ? "0\n" : "1\n";
      // The asking install may have been killed meanwhile: then nobody reads.
      while (!stopping_ && kill(asker, 0) == 0) {
        base::Fd reply(open((folder_ / "reply").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (reply) {
          (void)base::write_all(reply.get(), answer);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::lock_guard lock(mutex_);
      ++commands_run_;
      ran_.notify_all();
    }
    finished_ = true;
  }

  const fs::path folder_;
  const std::vector<std::string> env_;
  const std::function<void()> on_request_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  mutable std::mutex mutex_;  // guards commands_run_
  std::condition_variable ran_;
  int commands_run_ = 0;
  std::thread thread_;
};

// A root-owned folder holding a root-owned bundle, which another account
// updates: its temporary folder, the archive it installs and the stand-in
// prompt are all reachable by that account.
class PrivilegedInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the install as another account";
    if (!base::run_captured("runuser", {"-u", "nobody", "--", "true"}))
      GTEST_SKIP() << "runuser is not available here";
    fs::permissions(scratch_.path(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    apps_ = scratch_ / "Applications";
    bundle_ = make_bundle(apps_, "0.2.4");
    archive_ = scratch_ / "Keelhaven.app.tar.gz";
    write_file(archive_, TarBuilder()
                             .bundle("0.2.5")
                             .dir("Keelhaven.app/Contents/Shared", 0775)
                             .file("Keelhaven.app/Contents/Shared/data", "x", 0664)
                             .symlink("Keelhaven.app/Contents/Current", "Resources")
                             .finish());
    fs::permissions(archive_, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read);
    tmp_ = scratch_ / "nobody-tmp";
    fs::create_directories(tmp_);
    ASSERT_EQ(chown(tmp_.c_str(), 65534, 65534), 0);
  }

  base::CapturedRun install_as_nobody(const PromptStandIn& prompt,
                                      const std::string& stop_at = "") {
    std::vector<std::string> args = {"install", archive_.string(), bundle_.string(), "--ask",
                                     prompt.folder().string()};
    if (!stop_at.empty()) args.insert(args.end(), {"--stop-at", stop_at});
    return run_runner(args, tmp_, "nobody");
  }
  std::string version() const { return read_file(bundle_ / "Contents/Resources/version.txt"); }

  ScratchDir scratch_;
  fs::path apps_;
  fs::path bundle_;
  fs::path archive_;
  fs::path tmp_;
};

TEST_F(PrivilegedInstallTest, TheNewBundleBelongsToTheOldOnesOwnerAndNobodyCanWriteIt) {
  // The bundle as root installed it, and as a service account owns it.
  for (const auto& [owner, group] : {std::pair<uid_t, gid_t>{0, 0}, {1, 1}}) {
    SCOPED_TRACE(owner);
    fs::remove_all(bundle_);
    make_bundle(apps_, "0.2.4");
    base::run_captured(
        "chown", {"-R", std::to_string(owner) + ":" + std::to_string(group), bundle_.string()});
    PromptStandIn prompt(scratch_ / ("prompt-" + std::to_string(owner)));
    auto run = install_as_nobody(prompt);
    ASSERT_TRUE(run.exited_normally && run.exit_code == 0) << run.standard_error;
    EXPECT_EQ(prompt.commands_run(), 1);
    EXPECT_EQ(version(), "0.2.5");
    std::size_t checked = 0;
    for (auto it = fs::recursive_directory_iterator(bundle_);
         it != fs::recursive_directory_iterator(); ++it) {
      struct stat info;
      ASSERT_EQ(lstat(it->path().c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, owner) << it->path();
      EXPECT_EQ(info.st_gid, group) << it->path();
      if (!S_ISLNK(info.st_mode)) {
        EXPECT_EQ(info.st_mode & 022, 0u) << it->path();
      }
      ++checked;
    }
    EXPECT_GE(checked, 8u);
    struct stat top;
    ASSERT_EQ(lstat(bundle_.c_str(), &top), 0);
    EXPECT_EQ(top.st_uid, owner);
    EXPECT_EQ(top.st_mode & 07777, 0755u);
    EXPECT_EQ(names_in(apps_), std::set<std::string>{"Keelhaven.app"});
    EXPECT_TRUE(names_in(tmp_).empty());
  }
}

// Each interrupted install, whatever step it reached: the bundle is whole
// (old or new) and, after the next start's tidy-up, nothing is left beside
// it nor in the installing account's temporary folder.
TEST_F(PrivilegedInstallTest, AnInstallKilledAtAnyStepLeavesNothingAfterTheNextStart) {
  // The install run by the bundle's owner, killed at each of its own steps.
  for (const char* step : {"work folder", "unpacking", "unpacked", "swapped"}) {
    SCOPED_TRACE(step);
    fs::remove_all(bundle_);
    make_bundle(apps_, "0.2.4");
    auto run =
        run_runner({"install", archive_.string(), bundle_.string(), "--stop-at", step}, tmp_);
    EXPECT_FALSE(run.exited_normally);
    EXPECT_EQ(version(), std::string(step) == "swapped" ? "0.2.5" : "0.2.4");
    EXPECT_EQ(names_in(apps_).size(), 2u) << "the work folder is left beside the bundle";
    auto tidy = run_runner({"tidy", bundle_.string()}, tmp_);
    EXPECT_EQ(tidy.standard_output, "1\n");
    EXPECT_EQ(names_in(apps_), std::set<std::string>{"Keelhaven.app"});
  }

  // Another account's install, killed while the prompt is up, or while
  // root's command runs (which then goes on to its end, as it would).
  for (bool during_command : {false, true}) {
    SCOPED_TRACE(during_command);
    fs::remove_all(bundle_);
    make_bundle(apps_, "0.2.4");
    const fs::path folder = scratch_ / ("prompt-" + std::to_string(during_command));
    PromptStandIn prompt(folder, {}, [folder] {
      kill(static_cast<pid_t>(std::stol(read_file(folder / "asker"))), SIGKILL);
    });
    auto run = install_as_nobody(prompt, during_command ? "" : "privileged");
    EXPECT_FALSE(run.exited_normally && run.exit_code == 0);
    if (during_command) {
      ASSERT_TRUE(prompt.wait_for_commands(1));
    }
    EXPECT_EQ(version(), during_command ? "0.2.5" : "0.2.4");
    EXPECT_EQ(names_in(tmp_).size(), 1u) << "the work folder is left";
    run_runner({"tidy", bundle_.string()}, tmp_, "nobody");
    EXPECT_TRUE(names_in(tmp_).empty());
    EXPECT_EQ(names_in(apps_), std::set<std::string>{"Keelhaven.app"});
  }
}

// Root's command itself killed at each of its steps (not between its two
// renames, where the bundle is briefly away): the bundle is whole, and the
// next privileged install removes what the killed ones left.
TEST_F(PrivilegedInstallTest, WhatAKilledPrivilegedStepLeftGoesWithTheNextOne) {
  const fs::path tools = scratch_ / "tools";
  make_tool_stand_ins(tools);
  const fs::path calls = scratch_ / "calls";
  struct Case {
    const char* when;
    int call;  // 1: copy, 2: owner, 3 and 4: modes, 5: old bundle aside, 6: new one in
    const char* version;
  };
  const Case cases[] = {{"TOOL_KILL_AT", 1, "0.2.4"}, {"TOOL_KILL_AT", 2, "0.2.4"},
                        {"TOOL_KILL_AT", 3, "0.2.4"}, {"TOOL_KILL_AT", 4, "0.2.4"},
                        {"TOOL_KILL_AT", 5, "0.2.4"}, {"TOOL_KILL_AFTER", 6, "0.2.5"}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.when) + " " + std::to_string(c.call));
    fs::remove_all(bundle_);
    make_bundle(apps_, "0.2.4");
    write_file(calls, "0");
    PromptStandIn prompt(scratch_ / ("prompt-" + std::to_string(++round)),
                         {"PATH=" + tools.string() + ":" + std::getenv("PATH"),
                          "TOOL_CALLS=" + calls.string(), c.when + ("=" + std::to_string(c.call))});
    auto run = install_as_nobody(prompt);
    EXPECT_FALSE(run.exited_normally && run.exit_code == 0);
    EXPECT_EQ(version(), c.version);
    EXPECT_EQ(names_in(apps_).size(), 2u) << "root's work folder is left beside the bundle";
    EXPECT_TRUE(names_in(tmp_).empty());
  }
  PromptStandIn prompt(scratch_ / "prompt");
  auto run = install_as_nobody(prompt);
  ASSERT_TRUE(run.exited_normally && run.exit_code == 0) << run.standard_error;
  EXPECT_EQ(version(), "0.2.5");
  EXPECT_EQ(names_in(apps_), std::set<std::string>{"Keelhaven.app"});
}

// A tidy-up leaves alone the work folder of an install that still runs, and
// removes the ones nothing holds, folders without write access included.
TEST_F(InstallTest, TheTidyUpLeavesTheFoldersOfRunningInstalls) {
  // Left by earlier installs: one of each kind (the privileged one by a
  // shell that has ended), and the privileged step's folder of a shell that
  // still runs (this process).
  fs::create_directories(apps_ / ".keelhaven-update-AbC123/unpacked/Keelhaven.app/Locked/deep");
  fs::permissions(apps_ / ".keelhaven-update-AbC123/unpacked/Keelhaven.app/Locked",
                  fs::perms::owner_read | fs::perms::owner_exec);
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  fs::create_directories(apps_ / (".keelhaven-update." + std::to_string(ended) + ".XyZ987/old"));
  const std::string live = ".keelhaven-update." + std::to_string(getpid()) + ".QwE456";
  fs::create_directories(apps_ / live);
  fs::create_directories(apps_ / ".keelhaven-update-file-not-folder");
  fs::remove(apps_ / ".keelhaven-update-file-not-folder");
  write_file(apps_ / ".keelhaven-update-file-not-folder", "x");

  std::set<std::string> during;
  std::size_t removed_during = 99;
  auto on_step = [&](std::string_view step) {
    if (step != "unpacked") return;
    removed_during = remove_stale_work_folders(bundle_);
    during = names_in(apps_);
  };
  auto result =
      install_archive(TarBuilder().bundle("0.2.5").finish(), bundle_, no_privileges, on_step);
  ASSERT_TRUE(result) << result.error();
  // The install's own tidy-up removed the two stale folders; the one made
  // for this install was held while it ran.
  EXPECT_EQ(removed_during, 0u);
  EXPECT_EQ(during.size(), 4u);
  EXPECT_EQ(during.count(live), 1u);
  EXPECT_EQ(names_in(apps_),
            (std::set<std::string>{"Keelhaven.app", live, ".keelhaven-update-file-not-folder"}));
}

TEST(Quoting, AppleScriptLiteralsRefuseUnescapableControlCharacters) {
  EXPECT_EQ(applescript_quote("a\"b\\c\td").value(), "\"a\\\"b\\\\c\\td\"");
  EXPECT_FALSE(applescript_quote(std::string("a\x01") + "b"));
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace keelhaven::updater
