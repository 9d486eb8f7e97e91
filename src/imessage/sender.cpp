// Sending an iMessage: a short AppleScript run by osascript, which reads it
// from its standard input. Nothing of the message is on osascript's command
// line: every local user can read that, and one argument is limited in size.
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/utf8.h"
#include "imessage/imessage.h"

namespace keelhaven::imessage {
namespace {

// Escapes a value for an AppleScript string literal: backslashes are doubled
// first, then each double quote gets a backslash. Nothing else changes.
std::string escape_applescript(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size() + 8);
  for (const char c : value) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string build_script(const std::string& recipient, const std::string& text) {
  std::string script = "tell application \"Messages\"\n";
  script += "    set targetService to 1st account whose service type = iMessage\n";
  script += "    set targetBuddy to participant \"" + escape_applescript(recipient) +
            "\" of targetService\n";
  script += "    send \"" + escape_applescript(text) + "\" to targetBuddy\n";
  script += "end tell";
  return script;
}

}  // namespace

Result<void> send_imessage(const std::string& recipient, const std::string& text) {
  // A NUL would end the script where it stands: such a text cannot be sent as it is.
  if (recipient.find('\0') != std::string::npos) {
    return fail("Recipient contains a NUL character");
  }
  if (text.find('\0') != std::string::npos) return fail("Message contains a NUL character");
  auto run = base::run_captured("osascript", {}, build_script(recipient, text));
  if (!run) return fail("Failed to run AppleScript: " + run.error());
  if (!run->exited_normally || run->exit_code != 0) {
    return fail("AppleScript error: " + base::utf8_lossy(run->standard_error));
  }
  return {};
}

}  // namespace keelhaven::imessage
