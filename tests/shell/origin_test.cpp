#include "shell/origin.h"

#include <gtest/gtest.h>

namespace keelhaven::shell {
namespace {

struct OriginCase {
  const char* origin;
  const char* frontend;
  bool local;
};

TEST(OriginCheck, TellsTheApplicationsOwnContentFromLookAlikes) {
  const OriginCase cases[] = {
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000/", true},
      {"https://app.example.com", "https://app.example.com/", true},
      {"https://app.example.com", "https://app.example.com:443/", true},
      {"http://[::1]:3000", "http://[::1]:3000/", true},
      // Other port, other loopback address, other name for the same address.
      {"http://127.0.0.1:3001", "http://127.0.0.1:3000/", false},
      {"http://127.0.0.2:3000", "http://127.0.0.1:3000/", false},
      {"http://localhost:3000", "http://127.0.0.1:3000/", false},
      {"http://127.0.0.1", "http://127.0.0.1:3000/", false},
      // Other scheme, look-alike host names.
      {"https://127.0.0.1:3000", "http://127.0.0.1:3000/", false},
      {"http://app.example.com", "https://app.example.com/", false},
      {"https://app.example.com.evil.test", "https://app.example.com/", false},
      {"https://evilapp.example.com", "https://app.example.com/", false},
      {"https://example.com", "https://app.example.com/", false},
      {"keelhaven-ipc://localhost", "https://app.example.com/", false},
      // No scheme of the shell's own counts: it serves no content.
      {"keelhaven://localhost", "https://app.example.com/", false},
      {"keelhaven://localhost", "http://127.0.0.1:3000/", false},
      // Missing, opaque and malformed origins.
      {"", "http://127.0.0.1:3000/", false},
      {"null", "http://127.0.0.1:3000/", false},
      {"http://127.0.0.1:3000/", "http://127.0.0.1:3000/", false},
      {"http://127.0.0.1:3000/index.html", "http://127.0.0.1:3000/", false},
      {"http://user@127.0.0.1:3000", "http://127.0.0.1:3000/", false},
      {"https://app.example.com:443", "https://app.example.com/", false},
      {"http://127.0.0.1:", "http://127.0.0.1/", false},
      {"http://127.0.0.1:99999", "http://127.0.0.1:3000/", false},
      {"HTTP://127.0.0.1:3000", "http://127.0.0.1:3000/", false},
      {"127.0.0.1:3000", "http://127.0.0.1:3000/", false},
      {"file://", "file:///index.html", false},
      {"http://127.0.0.1:3000", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_origin(c.origin, c.frontend), c.local)
        << "origin '" << c.origin << "' frontend '" << c.frontend << "'";
  }
}

// The origin of a document's address, as the shell derives the top-level
// document's origin from the window's address.
TEST(OriginCheck, DerivesTheOriginOfAnAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:3000/index.html?a#b", "http://127.0.0.1:3000"},
      {"HTTPS://App.Example.com:443/x", "https://app.example.com"},
      {"https://app.example.com:8443", "https://app.example.com:8443"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      // The user part is no part of the host; a backslash ends the host.
      {"http://127.0.0.1:3000@evil.example/", "http://evil.example"},
      {"http://evil.example\\@127.0.0.1:3000/", "http://evil.example"},
      // No origin to compare.
      {"about:blank", ""},
      {"blob:http://127.0.0.1:3000/1f0c", ""},
      {"data:text/html,<p>", ""},
      {"file:///etc/hostname", ""},
      {"keelhaven-ipc://localhost/invoke", ""},
      {"", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of(url), origin) << url;
  EXPECT_TRUE(is_local_origin(origin_of("http://127.0.0.1:3000/a/b"), "http://127.0.0.1:3000/"));
}

TEST(PermissionTable, GrantsBuiltinsByContentWindowAndSet) {
  const auto grants = default_permissions("https://app.example.com/*");
  struct Case {
    std::string_view command;
    const char* window;
    const char* origin;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {builtin::kListen, "main", "http://127.0.0.1:3000", true, true},
      {builtin::kAppInfo, "main", "http://127.0.0.1:3000", true, true},
      {builtin::kEmit, "main", "http://127.0.0.1:3000", true, true},
      // The hosted origin's grant covers the event commands only.
      {builtin::kListen, "main", "https://app.example.com", false, true},
      {builtin::kUnlisten, "main", "https://app.example.com", false, true},
      {builtin::kEmitTo, "main", "https://app.example.com", false, true},
      {builtin::kAppInfo, "main", "https://app.example.com", false, false},
      {builtin::kListen, "main", "https://app.example.com:8443", false, false},
      {builtin::kListen, "main", "https://evil.example.com", false, false},
      {builtin::kListen, "main", "null", false, false},
      {builtin::kListen, "other", "http://127.0.0.1:3000", true, false},
      {"plugin:event|listenx", "main", "http://127.0.0.1:3000", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(builtin_allowed(grants, c.window, c.command, c.origin, c.local), c.allowed)
        << c.command << " from " << c.origin << " in " << c.window;
  }
  EXPECT_FALSE(builtin_allowed({}, "main", builtin::kListen, "http://127.0.0.1:3000", true));
  const std::vector<Grant> single{{"one", "*", {std::string(builtin::kAppInfo)}, ""}};
  EXPECT_TRUE(builtin_allowed(single, "any", builtin::kAppInfo, "x", true));
  EXPECT_FALSE(builtin_allowed(single, "any", builtin::kListen, "x", true));
}

}  // namespace
}  // namespace keelhaven::shell
