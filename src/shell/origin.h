// Who may call what: the origin check that tells the application's own
// content from everything else, and the permission table of built-in commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/context.h"

namespace keelhaven::shell {

// The scheme that carries invocations and events between page and shell.
inline constexpr std::string_view kIpcScheme = "keelhaven-ipc";

// Built-in commands of the shell.
namespace builtin {
inline constexpr std::string_view kListen = "plugin:event|listen";
inline constexpr std::string_view kUnlisten = "plugin:event|unlisten";
inline constexpr std::string_view kEmit = "plugin:event|emit";
inline constexpr std::string_view kEmitTo = "plugin:event|emit_to";
inline constexpr std::string_view kAppInfo = "plugin:app|info";
bool is_builtin(std::string_view command);
}  // namespace builtin

// Permission sets that a grant may name instead of single commands.
inline constexpr std::string_view kDefaultSet = "core:default";      // every built-in
inline constexpr std::string_view kEventSet = "core:event:default";  // the event commands
inline constexpr std::string_view kAppSet = "core:app:default";      // application info

// True when `origin`, the serialised origin of the invoking content (as in an
// HTTP Origin header: "scheme://host[:port]"), is the application's own
// content: the same scheme, host and port as `frontend_url`. The shell serves
// nothing of its own, so no other scheme counts. A missing, empty, "null" or
// malformed origin is not.
bool is_local_origin(std::string_view origin, std::string_view frontend_url);

// The serialised origin of the absolute address `url` ("scheme://host" with
// ":port" unless it is the scheme's default), in lower case. Empty when `url`
// has none that can be compared: no "scheme://host" form, or a scheme with no
// default port and none given ("about:blank", "blob:…", "file:///…").
std::string origin_of(std::string_view url);

// True when some grant for the window `window_label` covers remote content of
// `origin` (its remote origin pattern matches).
bool has_remote_grant(const std::vector<Grant>& grants, std::string_view window_label,
                      std::string_view origin);

// True when the permission table lets content of `origin` in the window
// `window_label` call the built-in `command`. `local` tells whether the
// content is the application's own.
bool builtin_allowed(const std::vector<Grant>& grants, std::string_view window_label,
                     std::string_view command, std::string_view origin, bool local);

// The application's grants: the default sets for local content, and the
// event commands for local content and remote content matching
// `remote_origin_pattern` ("https://app.example.com/*").
std::vector<Grant> default_permissions(const std::string& remote_origin_pattern);

}  // namespace keelhaven::shell
