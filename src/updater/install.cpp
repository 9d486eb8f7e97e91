#include "updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "base/process.h"

namespace keelhaven::updater {
namespace fs = std::filesystem;
namespace {

// Removes the folder and everything in it when destroyed.
class TempDir {
 public:
  explicit TempDir(fs::path path) : path_(std::move(path)) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Makes a fresh private (0700) folder under `parent`; the error is errno.
std::optional<fs::path> make_private_dir(const fs::path& parent, int& error) {
  std::string pattern = (parent / ".keelhaven-update-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    error = errno;
    return std::nullopt;
  }
  return fs::path(pattern);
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

// Unpacks into `target` (an empty folder) and returns the new bundle's path.
Result<fs::path> unpack(const Source& source, const fs::path& target) {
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

  std::vector<std::string> bundles;  // top-level folders named *.app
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
    if (parts.size() == 1 && archive_entry_filetype(entry) == AE_IFDIR &&
        fs::path(parts[0]).extension() == ".app")
      bundles.push_back(parts[0]);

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
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return fail("Could not unpack the update archive: " + archive_text(out.get()));
  if (bundles.size() != 1)
    return fail("The update archive does not hold exactly one application bundle");
  fs::path bundle = target / bundles.front();
  struct stat info;
  if (lstat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return fail("The update archive does not hold exactly one application bundle");
  return bundle;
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

std::string privileged_swap_command(const fs::path& bundle, const fs::path& replacement) {
  // The new bundle first moves into a folder that root makes beside the
  // bundle (the one move that may cross file systems), so that nobody else
  // can change it there and the swap itself is two renames on one file
  // system. The old bundle is deleted last, and put back when the new one
  // cannot take its place.
  const std::string app = shell_quote(bundle.string());
  const std::string stage_template =
      shell_quote((bundle.parent_path() / ".keelhaven-update.XXXXXX").string());
  return "stage=$(mktemp -d " + stage_template + ") || exit 1\n" + "if ! mv -- " +
         shell_quote(replacement.string()) +
         " \"$stage/new\"; then rm -rf -- \"$stage\"; exit 1; fi\n" + "if ! mv -- " + app +
         " \"$stage/old\"; then rm -rf -- \"$stage\"; exit 1; fi\n" + "if ! mv -- \"$stage/new\" " +
         app + "; then mv -- \"$stage/old\" " + app + "; rm -rf -- \"$stage\"; exit 1; fi\n" +
         "rm -rf -- \"$stage\"\n";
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
                     const PrivilegedRunner& privileged) {
  std::error_code error;
  fs::path parent = fs::canonical(bundle.parent_path().empty() ? "." : bundle.parent_path(), error);
  if (error) return fail("The application bundle's folder is not reachable: " + error.message());
  fs::path target = parent / bundle.filename();
  struct stat info;
  if (lstat(target.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return fail("The application bundle " + target.string() + " is not a folder");

  // The new bundle is unpacked into a fresh folder that only this user can
  // enter, on the bundle's file system when its folder can be written, so
  // that the swap is a rename.
  int mkdir_error = 0;
  auto work = make_private_dir(parent, mkdir_error);
  if (!work && (mkdir_error == EACCES || mkdir_error == EPERM || mkdir_error == EROFS)) {
    fs::path system_temp = fs::canonical(fs::temp_directory_path(error), error);
    if (!error) work = make_private_dir(system_temp, mkdir_error);
  }
  if (!work)
    return fail("Could not create a folder for the update: " + base::errno_text(mkdir_error));
  TempDir temp(*work);
  fs::path unpacked = temp.path() / "unpacked";
  if (mkdir(unpacked.c_str(), 0700) != 0)
    return fail("Could not create a folder for the update: " + base::errno_text(errno));
  fs::path replacement = TRY(unpack(source, unpacked));

  if (exchange(replacement, target) == 0) {
    // The old bundle is now where the new one was, and goes with the
    // unpacking folder.
  } else if (int e = errno; lacks_permission(e)) {
    TRY(privileged(privileged_swap_command(target, replacement)));
  } else if (e == EINVAL || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP) {
    // A file system that cannot exchange: the old bundle moves aside, the
    // new one in, and the old one back when that fails.
    fs::path previous = temp.path() / "previous";
    if (rename(target.c_str(), previous.c_str()) != 0) {
      e = errno;
      if (!lacks_permission(e))
        return fail("Could not move the running bundle aside: " + base::errno_text(e));
      TRY(privileged(privileged_swap_command(target, replacement)));
    } else if (rename(replacement.c_str(), target.c_str()) != 0) {
      e = errno;
      rename(previous.c_str(), target.c_str());
      return fail("Could not move the new bundle into place: " + base::errno_text(e));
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

Result<void> install_archive(std::string_view archive, const fs::path& bundle,
                             const PrivilegedRunner& privileged) {
  return install(Source{archive, -1}, bundle, privileged);
}

Result<void> install_archive_file(int archive_fd, const fs::path& bundle,
                                  const PrivilegedRunner& privileged) {
  return install(Source{{}, archive_fd}, bundle, privileged);
}

}  // namespace keelhaven::updater
