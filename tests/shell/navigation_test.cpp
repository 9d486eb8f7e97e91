// The navigation policy's decisions, without a window. The window tests show
// the engine applying them to real navigations.
#include "shell/navigation.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace keelhaven::shell {
namespace {

constexpr const char* kDevelopment = "http://127.0.0.1:3000/";
constexpr const char* kHosted = "https://app.example.com/";

using V = NavigationVerdict;

TEST(NavigationPolicy, TheTopLevelDocumentStaysOnTheApplicationsOrigin) {
  struct Case {
    const char* url;
    const char* frontend;
    V verdict;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3000/", kDevelopment, V::kLoad},
      {"http://127.0.0.1:3000/chats?id=1#top", kDevelopment, V::kLoad},
      {"https://app.example.com/settings", kHosted, V::kLoad},
      {"https://app.example.com/", "https://app.example.com:443/", V::kLoad},
      // Look-alikes of the application's origin are somebody else's pages.
      {"http://127.0.0.1:30001/", kDevelopment, V::kOpenInBrowser},
      {"http://127.0.0.1:3000@evil.example/", kDevelopment, V::kOpenInBrowser},
      {"http://user@127.0.0.1:3000/", kDevelopment, V::kOpenInBrowser},
      {"http://localhost:3000/", kDevelopment, V::kOpenInBrowser},
      {"https://127.0.0.1:3000/", kDevelopment, V::kOpenInBrowser},
      {"http://app.example.com/", kHosted, V::kOpenInBrowser},
      {"https://app.example.com.evil.example/", kHosted, V::kOpenInBrowser},
      {"https://app.example.com:8443/", kHosted, V::kOpenInBrowser},
      {"https://example.org/some/page?q=1", kHosted, V::kOpenInBrowser},
      {"HTTPS://EXAMPLE.ORG/", kHosted, V::kOpenInBrowser},
      // Nothing else opens, in the window or out of it.
      {"javascript:alert(1)", kHosted, V::kRefuse},
      {"file:///etc/passwd", kHosted, V::kRefuse},
      {"mailto:someone@example.org", kHosted, V::kRefuse},
      {"keelhaven-ipc://localhost/invoke", kHosted, V::kRefuse},
      {"ftp://example.org/", kHosted, V::kRefuse},
      {"about:blank", kHosted, V::kRefuse},
      {"data:text/html,<p>hi", kHosted, V::kRefuse},
      {"blob:https://app.example.com/5e2a", kHosted, V::kRefuse},
      {"http:", kHosted, V::kRefuse},
      {"", kHosted, V::kRefuse},
      // A build without a web origin of its own shows nothing.
      {"http://127.0.0.1:3000/", "", V::kOpenInBrowser},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(top_level_verdict(c.url, c.frontend), c.verdict) << c.url << " in " << c.frontend;
  }
}

TEST(NavigationPolicy, NewWindowsOpenWebAddressesInTheBrowserOnly) {
  for (const char* url : {"https://example.org/", "http://127.0.0.1:3000/", kHosted}) {
    EXPECT_EQ(new_window_verdict(url), V::kOpenInBrowser) << url;
  }
  for (const char* url : {"about:blank", "", "javascript:void(0)", "file:///tmp/x", "x-custom:open",
                          "data:text/html,x", "blob:https://app.example.com/1"}) {
    EXPECT_EQ(new_window_verdict(url), V::kRefuse) << url;
  }
}

TEST(NavigationPolicy, FramesMayLoadWebAndInPageDocumentsOnly) {
  for (const char* url : {"https://example.org/embed", "http://127.0.0.1:4000/", "about:blank",
                          "about:srcdoc", "data:text/html,x", "blob:https://example.org/1"}) {
    EXPECT_TRUE(frame_may_load(url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "keelhaven-ipc://localhost/invoke",
                          "mailto:a@example.org", "x-custom:thing", ""}) {
    EXPECT_FALSE(frame_may_load(url)) << url;
  }
}

// The rules block every top-level document but the application's origin's,
// whose address they match literally from its start.
TEST(NavigationPolicy, TopLevelRulesExemptTheApplicationsOriginOnly) {
  const Json rules = Json::parse(top_level_rules(kDevelopment));
  ASSERT_EQ(rules.size(), 2u);
  const Json top = Json::array({"top-document"});
  EXPECT_EQ(rules[0], (Json{{"trigger", {{"url-filter", ".*"}, {"resource-type", top}}},
                            {"action", {{"type", "block"}}}}));
  EXPECT_EQ(rules[1]["trigger"]["url-filter"], R"(^http\:\/\/127\.0\.0\.1\:3000\/)");
  EXPECT_EQ(rules[1]["trigger"]["resource-type"], top);
  EXPECT_EQ(rules[1]["action"]["type"], "ignore-previous-rules");
  EXPECT_EQ(Json::parse(top_level_rules(
                "https://app.example.com:443/index.html"))[1]["trigger"]["url-filter"],
            R"(^https\:\/\/app\.example\.com\/)");
  EXPECT_EQ(Json::parse(top_level_rules("not an address")).size(), 1u);
}

}  // namespace
}  // namespace keelhaven::shell
