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

// The shell command that replaces `bundle` by `replacement`.
std::string privileged_swap_command(const std::filesystem::path& bundle,
                                    const std::filesystem::path& replacement);

// Unpacks `archive` into a fresh private folder beside `bundle` (or in the
// system's temporary folder when the bundle's folder is not writable), then
// puts the new bundle in the place of `bundle` and updates its modification
// time. Entries that are absolute, contain "..", are hard links, devices or
// other special files, or are symbolic links leading outside the new bundle
// are refused before anything is moved; owners and setuid/setgid/sticky bits
// are never applied. The old bundle is kept until the new one is in place and
// put back when the swap fails. When the swap is refused for lack of
// permission, `privileged` is asked to run privileged_swap_command.
Result<void> install_archive(
    std::string_view archive, const std::filesystem::path& bundle,
    const PrivilegedRunner& privileged = run_with_administrator_privileges);

}  // namespace keelhaven::updater
