#include "shell/gtk/navigation_gtk.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>

#include "shell/navigation.h"
#include "shell/platform.h"

namespace keelhaven::shell::detail {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct BytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
struct FilterUnref {
  void operator()(WebKitUserContentFilter* filter) const {
    webkit_user_content_filter_unref(filter);
  }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// A private folder for WebKit's compiled rules, removed with everything in it
// once they are loaded (WebKit keeps them mapped).
class ScratchFolder {
 public:
  ScratchFolder() {
    GError* raw = nullptr;
    gchar* path = g_dir_make_tmp("keelhaven-rules-XXXXXX", &raw);
    ErrorPtr error(raw);
    if (path == nullptr) {
      error_ = error != nullptr ? error->message : "unknown error";
      return;
    }
    path_ = path;
    g_free(path);
  }
  ~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

void hand_over(const std::string& url, NavigationVerdict verdict) {
  if (verdict != NavigationVerdict::kOpenInBrowser) return;
  if (auto opened = open_in_default_browser(url); !opened) {
    // The address stays out of the log: links can carry tokens.
    std::fprintf(stderr, "Cannot open a link in the default browser: %s\n", opened.error().c_str());
  }
}

std::string request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

}  // namespace

Result<void> open_in_default_browser(const std::string& url) {
  // No parent window: GTK leaks a string for each address opened on behalf
  // of a window, and the default display is the window's anyway.
  GError* raw = nullptr;
  if (!gtk_show_uri_on_window(nullptr, url.c_str(), GDK_CURRENT_TIME, &raw)) {
    ErrorPtr error(raw);
    return fail(error != nullptr ? error->message : "no handler");
  }
  return {};
}

Result<void> NavigationGuard::install(WebKitUserContentManager* content) {
  ScratchFolder folder;
  if (folder.path().empty()) {
    return fail("Cannot set up the window's navigation rules: " + folder.error());
  }
  std::unique_ptr<WebKitUserContentFilterStore, GObjectUnref> store(
      webkit_user_content_filter_store_new(folder.path().c_str()));
  const std::string rules = top_level_rules(frontend_url_);
  std::unique_ptr<GBytes, BytesUnref> source(g_bytes_new(rules.data(), rules.size()));
  struct Compiled {
    bool done = false;
    std::unique_ptr<WebKitUserContentFilter, FilterUnref> filter;
    ErrorPtr error;
  } compiled;
  webkit_user_content_filter_store_save(
      store.get(), "top-level", source.get(), nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Compiled*>(data);
        GError* error = nullptr;
        out->filter.reset(webkit_user_content_filter_store_save_finish(
            WEBKIT_USER_CONTENT_FILTER_STORE(object), result, &error));
        out->error.reset(error);
        out->done = true;
      },
      &compiled);
  while (!compiled.done) g_main_context_iteration(nullptr, TRUE);
  if (!compiled.filter) {
    return fail(std::string("Cannot set up the window's navigation rules: ") +
                (compiled.error ? compiled.error->message : "unknown error"));
  }
  webkit_user_content_manager_add_filter(content, compiled.filter.get());
  return {};
}

void NavigationGuard::attach(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  for (const char* signal : {"button-press-event", "key-press-event", "touch-event"}) {
    g_signal_connect(view, signal, G_CALLBACK(on_user_action), this);
  }
}

gboolean NavigationGuard::on_user_action(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<NavigationGuard*>(data)->last_user_action_ = g_get_monotonic_time();
  return FALSE;
}

gboolean NavigationGuard::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<NavigationGuard*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string url = request_uri(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // target=_blank; no window opens, whatever the address.
    webkit_policy_decision_ignore(decision);
    hand_over(url, new_window_verdict(url));
    return TRUE;
  }
  if (!frame_may_load(url)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The decision does not say which frame navigates; the top-level rules
  // hold the top-level document. A redirect of the top-level load shows here
  // with the view's address already moved to its target (a frame's redirect
  // leaves the view's address alone): remember it for the failure.
  if (webkit_navigation_action_is_redirect(action)) {
    const gchar* current = webkit_web_view_get_uri(view);
    if (current != nullptr && url == current) self->redirect_target_ = url;
  }
  return FALSE;
}

GtkWidget* NavigationGuard::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  // window.open: the page gets no window, the browser gets a web address.
  const std::string url = request_uri(action);
  hand_over(url, new_window_verdict(url));
  return nullptr;
}

gboolean NavigationGuard::on_load_failed(WebKitWebView*, WebKitLoadEvent, const gchar* failing_uri,
                                         GError* error, gpointer data) {
  auto* self = static_cast<NavigationGuard*>(data);
  std::string target = std::move(self->redirect_target_);
  self->redirect_target_.clear();
  if (target.empty()) target = failing_uri != nullptr ? failing_uri : "";
  const NavigationVerdict verdict = top_level_verdict(target, self->frontend_url_);
  // The application's own page failed to load: WebKit's error page says so.
  if (verdict == NavigationVerdict::kLoad) return FALSE;
  // Superseded by another navigation of the page: nothing was asked for.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return TRUE;
  // Stopped by the top-level rules: the application's page stays as it was,
  // and a web address goes to the browser if the user asked for it.
  if (verdict != NavigationVerdict::kOpenInBrowser) return TRUE;
  const gint64 action = std::exchange(self->last_user_action_, 0);
  if (action == 0 || g_get_monotonic_time() - action > kUserActionSeconds * G_USEC_PER_SEC) {
    std::fprintf(stderr, "A page left the application without a user action: nothing opened\n");
    return TRUE;
  }
  hand_over(target, verdict);
  return TRUE;
}

void NavigationGuard::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) {
    static_cast<NavigationGuard*>(data)->redirect_target_.clear();
  }
}

}  // namespace keelhaven::shell::detail
