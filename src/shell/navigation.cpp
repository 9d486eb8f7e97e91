#include "shell/navigation.h"

#include <cctype>

#include "base/json.h"
#include "shell/origin.h"

namespace keelhaven::shell {
namespace {

std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return "";
    }
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

// An http or https address with a host: something a browser can show.
bool is_web_address(std::string_view url) {
  const std::string scheme = scheme_of(url);
  return (scheme == "http" || scheme == "https") && !origin_of(url).empty();
}

// The start of every address of the application's own origin, as the
// top-level rules match it: "scheme://host[:port]/". Only the very origin
// passes, then the path, so "host:3000" does not let "host:30001",
// "host:3000@elsewhere" or "user@host:3000" through. Empty when the frontend
// address has no origin of its own.
std::string application_prefix(std::string_view frontend_url) {
  const std::string origin = origin_of(frontend_url);
  if (origin.empty() || !is_local_origin(origin, frontend_url)) return "";
  return origin + "/";
}

bool is_application_address(std::string_view url, std::string_view frontend_url) {
  const std::string prefix = application_prefix(frontend_url);
  if (prefix.empty() || url.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
  }
  return true;
}

// `text` as a regular expression that matches it literally.
std::string literal_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

NavigationVerdict top_level_verdict(std::string_view url, std::string_view frontend_url) {
  if (is_application_address(url, frontend_url)) return NavigationVerdict::kLoad;
  return is_web_address(url) ? NavigationVerdict::kOpenInBrowser : NavigationVerdict::kRefuse;
}

NavigationVerdict new_window_verdict(std::string_view url) {
  return is_web_address(url) ? NavigationVerdict::kOpenInBrowser : NavigationVerdict::kRefuse;
}

bool frame_may_load(std::string_view url) {
  const std::string scheme = scheme_of(url);
  return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" ||
         scheme == "blob";
}

std::string top_level_rules(std::string_view frontend_url) {
  const Json top_level = Json::array({"top-document"});
  Json rules = Json::array();
  rules.push_back({{"trigger", {{"url-filter", ".*"}, {"resource-type", top_level}}},
                   {"action", {{"type", "block"}}}});
  // Without an origin of its own, the window loads nothing.
  const std::string prefix = application_prefix(frontend_url);
  if (!prefix.empty()) {
    rules.push_back(
        {{"trigger", {{"url-filter", "^" + literal_pattern(prefix)}, {"resource-type", top_level}}},
         {"action", {{"type", "ignore-previous-rules"}}}});
  }
  return rules.dump();
}

}  // namespace keelhaven::shell
