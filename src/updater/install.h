// Installation of an update archive (a gzip-compressed tar holding the new
// application bundle) in place of the running bundle.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace keelhaven::updater {

// What an update archive holds: exactly this folder at its top, with the
// program at kBundleProgram inside it.
inline constexpr std::string_view kBundleName = "Keelhaven.app";
inline constexpr std::string_view kBundleProgram = "Contents/MacOS/keelhaven";

// The application bundle (the "*.app" folder) that holds the running
// executable: /proc/self/exe must be NAME.app/Contents/MacOS/EXE. Fails with a
// description when the program does not run from a bundle.
Result<std::filesystem::path> running_bundle_path();

// Runs a shell command with administrator privileges (through AppleScript on
// macOS); the error is the description shown to the user.
using PrivilegedRunner = std::function<Result<void>(const std::string& shell_command)>;

// Runs `osascript -e 'do shell script "…" with administrator privileges'`.
Result<void> run_with_administrator_privileges(const std::string& shell_command);

// `text` as one single-quoted word of the POSIX shell.
std::string shell_quote(std::string_view text);

// `text` as an AppleScript string literal, with its quotes. Fails for control
// characters other than tab, CR and LF, which have no escape there.
Result<std::string> applescript_quote(std::string_view text);

// Who the installed bundle belongs to: the owner, group and folder mode of
// the bundle it replaces.
struct BundleOwnership {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0755;  // of the bundle's own folder; masked with 0755
};

// The shell command, run as root, that replaces `bundle` by `replacement`.
// It first removes the work folders (".keelhaven-update.PID.*") that earlier
// privileged steps left beside `bundle` once their shell is gone. Then root
// copies the new bundle into a fresh folder of its own beside `bundle`
// (new files, which the user who unpacked them cannot reach or change),
// checks that the copy holds `entries` entries (as `find` counts them: one
// line per entry), gives every entry `ownership`'s owner and group, takes
// write access from group and others and sets the bundle folder's mode.
// Only then does the old bundle move aside into that folder and the new one
// take its place (the old one is put back when that fails); the old one is
// deleted last.
std::string privileged_swap_command(const std::filesystem::path& bundle,
                                    const std::filesystem::path& replacement,
                                    const BundleOwnership& ownership, std::size_t entries);

// Told of each step an install reaches, by name: "work folder" (made and
// locked), "unpacking" (the first entry written), "unpacked", "privileged"
// (about to ask for administrator rights) and "swapped" (the new bundle in
// place, the old one not yet deleted). For tests that stop an install
// midway; production code passes none.
using InstallStepObserver = std::function<void(std::string_view step)>;

// Removes the work folders that earlier installs left beside `bundle` (and,
// for those that could not write there, in the system's temporary folder)
// and that no running install holds: ".keelhaven-update-*" folders whose
// lock (on the folder itself) is free, and the privileged step's
// ".keelhaven-update.PID.*" folders whose shell has ended, where this
// process may remove them. Quiet and best effort: what cannot be removed
// stays. Returns how many folders went.
std::size_t remove_stale_work_folders(const std::filesystem::path& bundle);

// Removes stale work folders (remove_stale_work_folders), then unpacks
// `archive` into a fresh private folder beside `bundle` (or in the system's
// temporary folder when the bundle's folder is not writable), locked for as
// long as the install runs, then puts the new bundle in the place of
// `bundle` in one step (the two are exchanged) and updates its modification
// time. Entries that are absolute, contain "..", are hard links, devices or
// other special files, or are symbolic links leading outside the new bundle
// are refused before anything is moved, and so is an archive whose tree is
// not exactly one kBundleName folder holding kBundleProgram (a regular,
// executable file); owners in the archive are never applied and modes are
// masked with 0755 (no setuid, setgid or sticky bit, nothing writable by
// others). The new bundle gets the owner and group of the one it replaces
// and its folder's mode. When that or the swap is refused for lack of
// permission, `privileged` is asked to run privileged_swap_command. On
// failure the old bundle stays in place.
Result<void> install_archive(std::string_view archive, const std::filesystem::path& bundle,
                             const PrivilegedRunner& privileged = run_with_administrator_privileges,
                             const InstallStepObserver& on_step = {});

// The same, reading the archive from the file open as `archive_fd` (from its
// start) without holding it in memory.
Result<void> install_archive_file(
    int archive_fd, const std::filesystem::path& bundle,
    const PrivilegedRunner& privileged = run_with_administrator_privileges,
    const InstallStepObserver& on_step = {});

}  // namespace keelhaven::updater
