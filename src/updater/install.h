// Installation of an update archive (a gzip-compressed tar holding the new
// application bundle) in place of the running bundle.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace keelhaven::updater {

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

// The shell command, run as root, that replaces `bundle` by `replacement`:
// the new bundle moves into a fresh folder that root makes beside `bundle`,
// the old bundle moves aside into it, the new one takes its place (the old
// one is put back when that fails), and the old one is deleted last.
std::string privileged_swap_command(const std::filesystem::path& bundle,
                                    const std::filesystem::path& replacement);

// Unpacks `archive` into a fresh private folder beside `bundle` (or in the
// system's temporary folder when the bundle's folder is not writable), then
// puts the new bundle in the place of `bundle` in one step (the two are
// exchanged) and updates its modification time. Entries that are absolute,
// contain "..", are hard links, devices or other special files, or are
// symbolic links leading outside the new bundle are refused before anything
// is moved; owners are never applied and modes are masked with 0755 (no
// setuid, setgid or sticky bit, nothing writable by others). When the swap is
// refused for lack of permission, `privileged` is asked to run
// privileged_swap_command. On failure the old bundle stays in place.
Result<void> install_archive(
    std::string_view archive, const std::filesystem::path& bundle,
    const PrivilegedRunner& privileged = run_with_administrator_privileges);

// The same, reading the archive from the file open as `archive_fd` (from its
// start) without holding it in memory.
Result<void> install_archive_file(
    int archive_fd, const std::filesystem::path& bundle,
    const PrivilegedRunner& privileged = run_with_administrator_privileges);

}  // namespace keelhaven::updater
