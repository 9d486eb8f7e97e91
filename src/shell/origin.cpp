/*
 * Splits addresses into scheme, host and port, and answers from those parts who counts as the
 * application's own content and which grants apply. Origin checks go through one parser, so case
 * and default ports are treated alike on both sides of a comparison. The parser also notes whether
 * the text was a bare origin, which the checks demand of the caller's origin but not of a
 * configured address or pattern. The permission functions then walk the grant list until one grant
 * fits, and refuse when none does. No state is kept between calls.
 */
#include "shell/origin.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace keelhaven::shell {
namespace {

struct Parts {
  std::string scheme;
  std::string host;
  int port = -1;     // -1: the scheme has no default and none was given
  bool pure = true;  // nothing but scheme, host and port
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

std::optional<Parts> parse(std::string_view text) {
  const auto separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  Parts parts;
  const std::string_view scheme = text.substr(0, separator);
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  parts.scheme = lower(scheme);
  std::string_view rest = text.substr(separator + 3);
  // A backslash ends the authority too, as in the URL standard's web schemes.
  const auto end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) parts.pure = false;
  if (authority.find('@') != std::string_view::npos) {
    parts.pure = false;
    // The host starts after the last '@', so "a@b@host" yields "host".
    authority = authority.substr(authority.rfind('@') + 1);
  }
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  // A bracketed IPv6 address has colons of its own, so the port is looked for only after the ']'.
  // The brackets stay in the host, which lets origin_of() write it back unchanged.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port = authority.substr(colon + 1);
    }
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (std::isspace(static_cast<unsigned char>(c)) ||
        std::iscntrl(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  parts.host = lower(host);
  parts.port = default_port(parts.scheme);
  if (has_port) {
    if (port.empty()) {
      parts.pure = false;  // "host:" is a URL form, never a serialised origin
    } else {
      // Five digits give at most 99999, so the sum cannot overflow before the range check.
      if (port.size() > 5) return std::nullopt;
      int value = 0;
      for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + (c - '0');
      }
      if (value > 65535) return std::nullopt;
      // A serialised origin never writes the scheme's default port.
      if (value == parts.port) parts.pure = false;
      parts.port = value;
    }
  }
  return parts;
}

// `pattern` is "scheme://host[:port]/*" or an exact origin.
bool matches_remote(std::string_view pattern, std::string_view origin) {
  if (pattern.empty()) return false;
  std::string_view base = pattern;
  if (base.size() >= 2 && base.substr(base.size() - 2) == "/*") base.remove_suffix(2);
  auto want = parse(base);
  auto have = parse(origin);
  // Only the caller's origin must be bare; hosts are then compared whole, so a '*' within the
  // pattern's host is no wildcard.
  if (!want || !have || !have->pure) return false;
  return want->scheme == have->scheme && want->host == have->host && want->port == have->port;
}

bool window_matches(std::string_view pattern, std::string_view label) {
  return pattern == "*" || pattern == label;
}

bool grant_names(const Grant& grant, std::string_view command) {
  for (const auto& entry : grant.commands) {
    if (entry == command) return true;
    // The set covers only commands that is_builtin() lists, so a new built-in has to be added
    // there too.
    if (entry == kDefaultSet && builtin::is_builtin(command)) return true;
    if (entry == kEventSet && (command == builtin::kListen || command == builtin::kUnlisten ||
                               command == builtin::kEmit || command == builtin::kEmitTo)) {
      return true;
    }
    if (entry == kAppSet && command == builtin::kAppInfo) return true;
  }
  return false;
}

}  // namespace

bool builtin::is_builtin(std::string_view command) {
  return command == kListen || command == kUnlisten || command == kEmit || command == kEmitTo ||
         command == kAppInfo;
}

bool is_local_origin(std::string_view origin, std::string_view frontend_url) {
  if (origin.empty() || origin == "null") return false;
  auto have = parse(origin);
  if (!have || !have->pure) return false;
  // The origin header is written in lower case; anything else is not one.
  if (origin.substr(0, origin.find("://")) != have->scheme) return false;
  auto want = parse(frontend_url);
  if (!want) return false;
  // Two addresses without a known port never count as the same origin, even when their texts are
  // equal.
  return have->scheme == want->scheme && have->host == want->host && have->port == want->port &&
         have->port != -1;
}

std::string origin_of(std::string_view url) {
  auto parts = parse(url);
  if (!parts || parts->port == -1) return "";
  std::string origin = parts->scheme + "://" + parts->host;
  if (parts->port != default_port(parts->scheme)) origin += ":" + std::to_string(parts->port);
  return origin;
}

bool builtin_allowed(const std::vector<Grant>& grants, std::string_view window_label,
                     std::string_view command, std::string_view origin, bool local) {
  for (const auto& grant : grants) {
    if (!window_matches(grant.window, window_label) || !grant_names(grant, command)) continue;
    // One grant must fit window, command and origin together. Local content skips the pattern, so
    // a grant with an empty pattern serves it alone.
    if (local || matches_remote(grant.remote_origin_pattern, origin)) return true;
  }
  return false;
}

bool has_remote_grant(const std::vector<Grant>& grants, std::string_view window_label,
                      std::string_view origin) {
  for (const auto& grant : grants) {
    if (window_matches(grant.window, window_label) &&
        matches_remote(grant.remote_origin_pattern, origin)) {
      return true;
    }
  }
  return false;
}

std::vector<Grant> default_permissions(const std::string& remote_origin_pattern) {
  std::vector<Grant> grants;
  // The empty pattern matches no remote origin, so remote content gets the event commands below
  // but not the application info.
  grants.push_back(Grant{"default", "main", {std::string(kDefaultSet)}, ""});
  grants.push_back(
      Grant{"hosted-application", "main", {std::string(kEventSet)}, remote_origin_pattern});
  return grants;
}

}  // namespace keelhaven::shell
