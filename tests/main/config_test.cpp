// The compiled-in configuration of this (development) build: who the
// window trusts.
#include "main/config.h"

#include <gtest/gtest.h>

#include "shell/navigation.h"
#include "shell/origin.h"

namespace keelhaven {
namespace {

TEST(Configuration, ADevelopmentBuildTrustsItsLocalServerAlone) {
  const shell::Context context = build_context();
  ASSERT_EQ(context.frontend_url, "http://127.0.0.1:3000/");
  struct Case {
    const char* origin;
    bool local;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3000", true},
      // The hosted production origin, and the shell's own name as a scheme.
      {"https://app.keelhaven.app", false},
      {"keelhaven://localhost", false},
      {"keelhaven-ipc://localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const bool local = shell::is_local_origin(c.origin, context.frontend_url);
    EXPECT_EQ(local, c.local);
    EXPECT_FALSE(shell::has_remote_grant(context.permissions, "main", c.origin));
    for (auto command : {shell::builtin::kListen, shell::builtin::kEmit}) {
      EXPECT_EQ(shell::builtin_allowed(context.permissions, "main", command, c.origin, local),
                c.local);
    }
  }
}

// The window of a development build shows its local server's pages only;
// the hosted application's pages go to the browser like any other.
TEST(Configuration, ADevelopmentBuildsWindowStaysOnItsLocalServer) {
  const shell::Context context = build_context();
  using V = shell::NavigationVerdict;
  const std::pair<const char*, V> cases[] = {
      {"http://127.0.0.1:3000/", V::kLoad},
      {"http://127.0.0.1:3000/settings?tab=sync", V::kLoad},
      {"http://localhost:3000/", V::kOpenInBrowser},
      {"https://app.keelhaven.app/", V::kOpenInBrowser},
      {"keelhaven://localhost/", V::kRefuse},
  };
  for (const auto& [url, verdict] : cases) {
    EXPECT_EQ(shell::top_level_verdict(url, context.frontend_url), verdict) << url;
  }
}

}  // namespace
}  // namespace keelhaven
