// Where the window may go. Its top-level document is always the
// application's own origin: any other web address the top-level document is
// asked to become, and every request for a new window, goes to the user's
// default browser instead, and addresses of other schemes open nowhere.
// Frames inside the application's page load what they load (they get no
// command anyway). The engines apply these decisions; nothing here needs a
// display.
#pragma once

#include <string>
#include <string_view>

namespace keelhaven::shell {

enum class NavigationVerdict {
  kLoad,           // shown in the window
  kOpenInBrowser,  // handed to the user's default browser, never shown in the window
  kRefuse,         // nothing opens
};

// The window's top-level document is to become `url` (a link, a script, a
// form's target, a redirect, the first load).
NavigationVerdict top_level_verdict(std::string_view url, std::string_view frontend_url);

// The page asks for a new window showing `url` (window.open, target=_blank).
NavigationVerdict new_window_verdict(std::string_view url);

// True when a frame may be navigated to `url` at all: web addresses, and the
// schemes whose documents stay inside the page (about:, data:, blob:). Files,
// the shell's own scheme and schemes of other programs are not.
bool frame_may_load(std::string_view url);

// The rules that keep the top-level document on the application's origin,
// as a content rule list in the JSON form that WebKit's content blockers read
// (WebKitGTK and WKWebView alike): every top-level document load is blocked
// before its request is sent (the first load, links, scripts, forms and each
// redirect alike) unless its address is of the application's origin.
std::string top_level_rules(std::string_view frontend_url);

}  // namespace keelhaven::shell
