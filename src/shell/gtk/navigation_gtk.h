// The window's navigation policy (shell/navigation.h) in a WebKitGTK web view.
//
// WebKitGTK does not tell its embedder which frame a navigation is for, so
// the top-level document is held to the application's origin by a content
// rule list, which WebKit applies to top-level document loads alone, before
// any request leaves (a form's body included) and again at each redirect. A
// load it stops fails; that failure is where the address is handed to the
// browser. Requests for new windows and navigations to schemes no frame may
// load are decided at the policy request.
//
// A page that leaves in a browser is replaced there; here the page stays, so
// a frame that may navigate the top-level document (once the user has
// interacted with the page, WebKit lets it) could open browser tab after
// browser tab. So a top-level navigation reaches the browser only after a
// user action in the window (a click, a key, a touch in the last
// kUserActionSeconds), and each action lets one through, as a popup blocker
// lets one window open per click. New windows need a user action already:
// WebKit's popup blocker refuses them otherwise.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "base/result.h"

namespace keelhaven::shell::detail {

class NavigationGuard {
 public:
  explicit NavigationGuard(std::string frontend_url) : frontend_url_(std::move(frontend_url)) {}
  NavigationGuard(const NavigationGuard&) = delete;
  NavigationGuard& operator=(const NavigationGuard&) = delete;

  // Compiles the top-level rules and adds them to `content`. Waits for
  // WebKit's compiler (milliseconds), running the default main context
  // meanwhile; call before the first load. A window without its rules must
  // not open: an error here is the window's.
  Result<void> install(WebKitUserContentManager* content);

  // Takes the navigation decisions of `view`. The guard must outlive it.
  void attach(WebKitWebView* view);

  static constexpr int kUserActionSeconds = 10;

 private:
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event,
                                 const gchar* failing_uri, GError* error, gpointer data);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean on_user_action(GtkWidget* view, GdkEvent* event, gpointer data);

  std::string frontend_url_;
  // Main thread only: where the top-level load that is under way was last
  // redirected to, as the load's failure reports the address it started at.
  std::string redirect_target_;
  // Main thread only: when the user last acted in the window (monotonic
  // microseconds), 0 once a top-level navigation used that action.
  gint64 last_user_action_ = 0;
};

}  // namespace keelhaven::shell::detail
