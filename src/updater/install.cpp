#include "updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "base/process.h"

namespace keelhaven::updater {
namespace fs = std::filesystem;
namespace {

// The names of work folders beside the bundle: an install's own
// (".keelhaven-update-XXXXXX") and the privileged step's
// (".keelhaven-update.PID.XXXXXX", made by root's shell PID).
constexpr std::string_view kWorkPrefix = ".keelhaven-update-";
constexpr std::string_view kStagePrefix = ".keelhaven-update.";

// Gives the owner full access to every folder of the tree (where this
// process may), without following symbolic links: a folder unpacked without
// write or search access cannot be emptied otherwise.
void open_up_folders(const fs::path& root) {
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    fs::path folder = std::move(pending.back());
    pending.pop_back();
    struct stat info;
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    if ((info.st_mode & S_IRWXU) != S_IRWXU)
      chmod(folder.c_str(), (info.st_mode & 07777) | S_IRWXU);
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
      pending.push_back(it->path());
  }
}

// Removes a tree, folders without write access included; quiet.
void remove_tree(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (!error) return;
  open_up_folders(path);
  fs::remove_all(path, error);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An install's private (0700) work folder, locked (flock on the folder
// itself) from just after it is made until it has been removed again, so
// that remove_stale_work_folders leaves it alone.
class WorkFolder {
 public:
  // Makes and locks a fresh folder under `parent`; the error is errno.
  static std::unique_ptr<WorkFolder> make(const fs::path& parent, int& error) {
    // A tidy-up that took the lock between mkdtemp and flock has removed
    // the folder by the time the lock is granted: then another one is made.
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::string pattern = (parent / (std::string(kWorkPrefix) + "XXXXXX")).string();
      if (mkdtemp(pattern.data()) == nullptr) {
        error = errno;
        return nullptr;
      }
      base::Fd lock(open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!lock) {
        error = errno;
        if (error == ENOENT) continue;
        rmdir(pattern.c_str());
        return nullptr;
      }
      while (flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
          error = errno;
          rmdir(pattern.c_str());
          return nullptr;
        }
      }
      struct stat held, named;
      if (fstat(lock.get(), &held) == 0 && lstat(pattern.c_str(), &named) == 0 &&
          same_file(held, named))
        return std::unique_ptr<WorkFolder>(new WorkFolder(fs::path(pattern), std::move(lock)));
    }
    error = EAGAIN;
    return nullptr;
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  // Removed while still locked; the lock goes with the descriptor after.
  ~WorkFolder() { remove_tree(path_); }
  const fs::path& path() const { return path_; }

 private:
  WorkFolder(fs::path path, base::Fd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  fs::path path_;
  base::Fd lock_;
};

// The PID in a privileged step's folder name ".keelhaven-update.PID.XXXXXX",
// or 0 when the name holds none (an older form: nothing runs it any more).
pid_t stage_owner(std::string_view name) {
  name.remove_prefix(kStagePrefix.size());
  const std::size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot > 9) return 0;
  pid_t pid = 0;
  for (char c : name.substr(0, dot)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

bool process_alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Removes the stale work folders directly in `folder`; see
// remove_stale_work_folders.
std::size_t remove_stale_in(const fs::path& folder) {
  std::vector<fs::path> candidates;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kWorkPrefix) || name.starts_with(kStagePrefix))
      candidates.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const fs::path& path : candidates) {
    const std::string name = path.filename().string();
    struct stat named;
    if (lstat(path.c_str(), &named) != 0 || !S_ISDIR(named.st_mode)) continue;
    if (name.starts_with(kStagePrefix)) {
      if (process_alive(stage_owner(name))) continue;
      remove_tree(path);
    } else {
      base::Fd lock(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!lock || flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;  // held, or not ours
      struct stat held;
      if (fstat(lock.get(), &held) != 0 || !same_file(held, named)) continue;
      remove_tree(path);
    }
    if (lstat(path.c_str(), &named) != 0) ++removed;
  }
  return removed;
}

// The bundle's folder, with links resolved.
Result<fs::path> bundle_folder(const fs::path& bundle) {
  std::error_code error;
  fs::path parent = fs::canonical(bundle.parent_path().empty() ? "." : bundle.parent_path(), error);
  if (error) return fail("The application bundle's folder is not reachable: " + error.message());
  return parent;
}

constexpr mode_t kModeMask = 0755;

struct ReadArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
using ReadArchive = std::unique_ptr<archive, ReadArchiveFree>;
using WriteArchive = std::unique_ptr<archive, WriteArchiveFree>;

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// Splits a relative path into its components, dropping empty and "." ones.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// A link target stays inside the bundle (the first component of the link's
// path) when it is relative, climbs only at its start (so that it never climbs
// out of a directory reached through another link) and does not climb above
// the bundle's top folder.
bool link_stays_inside(const std::vector<std::string>& link_path, std::string_view target) {
  if (link_path.size() < 2 || target.empty() || target.front() == '/') return false;
  std::size_t depth = link_path.size() - 1;  // folders above the link, the bundle's included
  bool descending = false;
  for (const std::string& part : components(target)) {
    if (part == "..") {
      if (descending || depth <= 1) return false;
      --depth;
    } else {
      descending = true;
    }
  }
  return true;
}

Result<void> check_entry(archive_entry* entry, const std::vector<std::string>& parts,
                         const std::string& name) {
  if (name.front() == '/') return fail("The update archive holds an absolute path: " + name);
  for (const auto& part : parts)
    if (part == "..") return fail("The update archive holds a path with \"..\": " + name);
  if (archive_entry_hardlink(entry) != nullptr)
    return fail("The update archive holds a hard link: " + name);
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return {};
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(parts, target))
        return fail("The update archive holds a symbolic link that leads outside the bundle: " +
                    name);
      return {};
    }
    default:
      return fail("The update archive holds a device or special file: " + name);
  }
}

Result<void> copy_data(archive* in, archive* out) {
  const void* buffer;
  size_t size;
  la_int64_t offset;
  while (true) {
    int status = archive_read_data_block(in, &buffer, &size, &offset);
    if (status == ARCHIVE_EOF) return {};
    if (status < ARCHIVE_OK) return fail("Could not read the update archive: " + archive_text(in));
    if (archive_write_data_block(out, buffer, size, offset) < ARCHIVE_OK)
      return fail("Could not unpack the update archive: " + archive_text(out));
  }
}

// Where the archive is read from: memory, or a file from its start.
struct Source {
  std::string_view data;
  int fd = -1;
};

const std::string kNotOneBundle = "The update archive does not hold exactly one " +
                                  std::string(kBundleName) + " with " + std::string(kBundleProgram);

// Unpacks into `target` (an empty folder) and returns the new bundle's path.
Result<fs::path> unpack(const Source& source, const fs::path& target,
                        const InstallStepObserver& on_step) {
  ReadArchive in(archive_read_new());
  WriteArchive out(archive_write_disk_new());
  if (!in || !out) return fail("Could not start unpacking the update archive");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Permissions are applied as masked below; owners, ACLs, flags and
  // extended attributes are never restored.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  int opened;
  if (source.fd >= 0) {
    if (lseek(source.fd, 0, SEEK_SET) != 0)
      return fail("Could not read the update archive: " + base::errno_text(errno));
    opened = archive_read_open_fd(in.get(), source.fd, 64 * 1024);
  } else {
    opened = archive_read_open_memory(in.get(), source.data.data(), source.data.size());
  }
  if (opened != ARCHIVE_OK)
    return fail("Could not read the update archive: " + archive_text(in.get()));

  bool written = false;
  archive_entry* entry;
  while (true) {
    int status = archive_read_next_header(in.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN)
      return fail("Could not read the update archive: " + archive_text(in.get()));
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr || *raw_name == '\0')
      return fail("The update archive holds an entry without a usable name");
    std::string name = raw_name;
    auto parts = components(name);
    TRY(check_entry(entry, parts, name));
    if (parts.empty()) continue;  // the archive's own "./"
    if (parts.front() != kBundleName)
      return fail("The update archive holds something other than " + std::string(kBundleName) +
                  ": " + name);

    fs::path destination = target;
    for (const auto& part : parts) destination /= part;
    archive_entry_set_pathname(entry, destination.c_str());
    // Nothing of the bundle may be writable by others, and no setuid, setgid
    // or sticky bit is kept.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & kModeMask);
    if (archive_write_header(out.get(), entry) < ARCHIVE_OK)
      return fail("Could not unpack " + name + ": " + archive_text(out.get()));
    if (archive_entry_size(entry) > 0) TRY(copy_data(in.get(), out.get()));
    if (archive_write_finish_entry(out.get()) < ARCHIVE_OK)
      return fail("Could not unpack " + name + ": " + archive_text(out.get()));
    if (!written && on_step) on_step("unpacking");
    written = true;
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return fail("Could not unpack the update archive: " + archive_text(out.get()));

  // The bundle and the folders down to its program are real folders (no
  // links), and the program a regular file its owner may run.
  const fs::path bundle = target / kBundleName;
  fs::path step = bundle;
  struct stat info;
  for (const auto& part : components(kBundleProgram)) {
    if (lstat(step.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return fail(kNotOneBundle);
    step /= part;
  }
  if (lstat(step.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0)
    return fail(kNotOneBundle);
  return bundle;
}

// Entries of the tree at `root`, itself included, as `find` prints them one
// per line (a name with a line feed takes one more line).
std::size_t find_lines(const fs::path& root) {
  auto lines_of = [](const fs::path& path) {
    const std::string name = path.filename().string();
    return 1 + static_cast<std::size_t>(std::count(name.begin(), name.end(), '\n'));
  };
  std::size_t lines = 1;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error))
    lines += lines_of(it->path());
  return lines;
}

// Gives every entry of the new bundle the owner and group of the old one,
// and its folder the old one's mode. False when this process may not.
bool take_ownership(const fs::path& bundle, const BundleOwnership& ownership) {
  std::error_code error;
  auto adopt = [&](const fs::path& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return false;
    if (info.st_uid == ownership.owner && info.st_gid == ownership.group) return true;
    return lchown(path.c_str(), ownership.owner, ownership.group) == 0;
  };
  if (!adopt(bundle)) return false;
  for (fs::recursive_directory_iterator it(bundle, error), end; !error && it != end;
       it.increment(error))
    if (!adopt(it->path())) return false;
  return !error && chmod(bundle.c_str(), ownership.mode & kModeMask) == 0;
}

}  // namespace

Result<fs::path> running_bundle_path() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail("The path of the running program is unknown: " + error.message());
  fs::path macos = exe.parent_path();
  fs::path contents = macos.parent_path();
  fs::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
      bundle.extension() != ".app" || bundle.filename() == ".app")
    return fail("The application does not run from an application bundle (" + exe.string() + ")");
  return bundle;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

Result<std::string> applescript_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          return fail("A path holds a control character that cannot be passed on");
        out += c;
    }
  }
  return out + "\"";
}

std::string privileged_swap_command(const fs::path& bundle, const fs::path& replacement,
                                    const BundleOwnership& ownership, std::size_t entries) {
  // Root copies the new bundle instead of moving the user's files: the copy
  // is made of new files in a folder only root can enter, so that a file
  // the user kept open cannot be written into once it is root's. The copy is
  // counted against what was unpacked, so that a tree that lost entries on
  // the way (a tidy-up of a folder whose install was ended) is never put in
  // place. The swap is two renames on one file system; the old bundle is
  // deleted last, and put back when the new one cannot take its place.
  const std::string app = shell_quote(bundle.string());
  const std::string folder = shell_quote(bundle.parent_path().string());
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(ownership.mode & kModeMask));
  const std::string owner = std::to_string(ownership.owner) + ":" + std::to_string(ownership.group);
  std::string command =
      "for old in " + folder + "/" + std::string(kStagePrefix) +
      "*; do\n"
      "  [ -d \"$old\" ] && [ ! -L \"$old\" ] || continue\n"
      "  pid=${old##*/" +
      std::string(kStagePrefix) +
      "}; pid=${pid%%.*}\n"
      "  case $pid in ''|*[!0-9]*) ;; *) kill -0 \"$pid\" 2>/dev/null && continue ;; esac\n"
      "  rm -rf -- \"$old\"\n"
      "done\n";
  command +=
      "stage=$(mktemp -d " + folder + "/" + std::string(kStagePrefix) + "$$.XXXXXX) || exit 1\n";
  command += "if ! { cp -RP -- " + shell_quote(replacement.string()) +
             " \"$stage/new\" &&\n"
             "  [ $(( $(cd \"$stage\" && find new | wc -l) )) -eq " +
             std::to_string(entries) +
             " ] &&\n"
             "  chown -R -h " +
             owner + " \"$stage/new\" && chmod -R go-w \"$stage/new\" && chmod " + mode +
             " \"$stage/new\"; }; then rm -rf -- \"$stage\"; exit 1; fi\n";
  command += "if ! mv -- " + app + " \"$stage/old\"; then rm -rf -- \"$stage\"; exit 1; fi\n";
  command += "if ! mv -- \"$stage/new\" " + app + "; then mv -- \"$stage/old\" " + app +
             " && rm -rf -- \"$stage\"; exit 1; fi\n";
  command += "rm -rf -- \"$stage\"\n";
  return command;
}

Result<void> run_with_administrator_privileges(const std::string& shell_command) {
  std::string literal = TRY(applescript_quote(shell_command));
  auto run = base::run_captured(
      "osascript", {"-e", "do shell script " + literal + " with administrator privileges"});
  if (!run) return fail("Could not run osascript: " + run.error());
  if (!run->exited_normally || run->exit_code != 0) {
    std::string detail = run->standard_error;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return fail("The administrator command failed" + (detail.empty() ? "" : ": " + detail));
  }
  return {};
}

namespace {

// Exchanges the two paths in one step; both stay in place when it fails.
int exchange(const fs::path& a, const fs::path& b) {
#ifdef __APPLE__
  return renamex_np(a.c_str(), b.c_str(), RENAME_SWAP);
#else
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#endif
}

bool lacks_permission(int error) { return error == EACCES || error == EPERM || error == EXDEV; }

Result<void> install(const Source& source, const fs::path& bundle,
                     const PrivilegedRunner& privileged, const InstallStepObserver& on_step) {
  auto step = [&](std::string_view name) {
    if (on_step) on_step(name);
  };
  const fs::path parent = TRY(bundle_folder(bundle));
  const fs::path target = parent / bundle.filename();
  struct stat info;
  if (lstat(target.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return fail("The application bundle " + target.string() + " is not a folder");
  const BundleOwnership ownership{info.st_uid, info.st_gid,
                                  static_cast<mode_t>(info.st_mode & kModeMask)};

  remove_stale_work_folders(target);

  // The new bundle is unpacked into a fresh folder that only this user can
  // enter, on the bundle's file system when its folder can be written, so
  // that the swap is a rename.
  int mkdir_error = 0;
  auto work = WorkFolder::make(parent, mkdir_error);
  if (!work && (mkdir_error == EACCES || mkdir_error == EPERM || mkdir_error == EROFS)) {
    std::error_code error;
    fs::path system_temp = fs::canonical(fs::temp_directory_path(error), error);
    if (!error) work = WorkFolder::make(system_temp, mkdir_error);
  }
  if (!work)
    return fail("Could not create a folder for the update: " + base::errno_text(mkdir_error));
  step("work folder");
  fs::path unpacked = work->path() / "unpacked";
  if (mkdir(unpacked.c_str(), 0700) != 0)
    return fail("Could not create a folder for the update: " + base::errno_text(errno));
  fs::path replacement = TRY(unpack(source, unpacked, on_step));
  step("unpacked");

  auto run_privileged = [&]() -> Result<void> {
    step("privileged");
    return privileged(
        privileged_swap_command(target, replacement, ownership, find_lines(replacement)));
  };
  if (!take_ownership(replacement, ownership)) {
    // The files cannot be given to the old bundle's owner by this user.
    TRY(run_privileged());
  } else if (exchange(replacement, target) == 0) {
    // The old bundle is now where the new one was, and goes with the work
    // folder.
    step("swapped");
  } else if (int e = errno; lacks_permission(e)) {
    TRY(run_privileged());
  } else if (e == EINVAL || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP) {
    // A file system that cannot exchange: the old bundle moves aside, the
    // new one in, and the old one back when that fails.
    fs::path previous = work->path() / "previous";
    if (rename(target.c_str(), previous.c_str()) != 0) {
      e = errno;
      if (!lacks_permission(e))
        return fail("Could not move the running bundle aside: " + base::errno_text(e));
      TRY(run_privileged());
    } else if (rename(replacement.c_str(), target.c_str()) != 0) {
      e = errno;
      rename(previous.c_str(), target.c_str());
      return fail("Could not move the new bundle into place: " + base::errno_text(e));
    } else {
      step("swapped");
    }
  } else {
    return fail("Could not put the new bundle in place: " + base::errno_text(e));
  }
  // Tells the system that the bundle changed; a failure here changes nothing
  // about the installed update.
  utimensat(AT_FDCWD, target.c_str(), nullptr, 0);
  return {};
}

}  // namespace

std::size_t remove_stale_work_folders(const fs::path& bundle) {
  std::size_t removed = 0;
  if (auto parent = bundle_folder(bundle)) removed += remove_stale_in(*parent);
  std::error_code error;
  const fs::path system_temp = fs::canonical(fs::temp_directory_path(error), error);
  if (!error) removed += remove_stale_in(system_temp);
  return removed;
}

Result<void> install_archive(std::string_view archive, const fs::path& bundle,
                             const PrivilegedRunner& privileged,
                             const InstallStepObserver& on_step) {
  return install(Source{archive, -1}, bundle, privileged, on_step);
}

Result<void> install_archive_file(int archive_fd, const fs::path& bundle,
                                  const PrivilegedRunner& privileged,
                                  const InstallStepObserver& on_step) {
  return install(Source{{}, archive_fd}, bundle, privileged, on_step);
}

}  // namespace keelhaven::updater
