// The WebKitGTK backend: one GTK window holding one web view, the IPC scheme
// that carries the page script's requests to the bridge, and the main loop.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>

#include "shell/bridge.h"
#include "shell/gtk/navigation_gtk.h"
#include "shell/origin.h"
#include "shell/platform.h"

namespace keelhaven::shell::detail {
namespace {

namespace fs = std::filesystem;

// Tasks for the main thread, drained in order by one idle callback at a time.
struct TaskQueue {
  std::mutex mutex;  // guards tasks, scheduled and closed
  std::deque<std::function<void()>> tasks;
  bool scheduled = false;
  bool closed = false;
};

gboolean drain_tasks(gpointer data) {
  auto queue = *static_cast<std::shared_ptr<TaskQueue>*>(data);
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->closed || queue->tasks.empty()) {
        queue->scheduled = false;
        return G_SOURCE_REMOVE;
      }
      task = std::move(queue->tasks.front());
      queue->tasks.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A failing task ends that task only.
    }
  }
}

void free_queue_ref(gpointer data) { delete static_cast<std::shared_ptr<TaskQueue>*>(data); }

std::string resolve_url(const Context& context) {
  const std::string& page = context.window.url;
  if (page == "index.html" || page.empty()) return context.frontend_url;
  if (page.find("://") != std::string::npos) return page;
  std::string base = context.frontend_url;
  if (base.empty() || base.back() != '/') base += '/';
  return base + (page.front() == '/' ? page.substr(1) : page);
}

fs::path executable_dir() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : path.parent_path();
}

GList* load_icons(const Context& context) {
  // Relative icon paths: the bundle's resources, the executable's directory,
  // the working directory, then the source tree of a development build.
  std::vector<fs::path> bases;
  auto exe = executable_dir();
  if (!exe.empty()) {
    bases.push_back(exe / ".." / "Resources");
    bases.push_back(exe);
  }
  bases.emplace_back(".");
  bases.emplace_back(KEELHAVEN_SHELL_SOURCE_DIR);
  GList* icons = nullptr;
  for (const auto& name : context.icons) {
    fs::path relative(name);
    if (relative.extension() != ".png") continue;
    std::vector<fs::path> candidates;
    if (relative.is_absolute()) {
      candidates.push_back(relative);
    } else {
      for (const auto& base : bases) candidates.push_back(base / relative);
    }
    for (const auto& candidate : candidates) {
      std::error_code error;
      if (!fs::is_regular_file(candidate, error)) continue;
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(candidate.c_str(), nullptr);
      if (pixbuf != nullptr) {
        icons = g_list_append(icons, pixbuf);
        break;
      }
    }
  }
  return icons;
}

class GtkEngine final : public Engine, public std::enable_shared_from_this<GtkEngine> {
 public:
  explicit GtkEngine(std::shared_ptr<AppCore> core)
      : core_(core),
        bridge_(core, core->context.window.label),
        navigation_(core->context.frontend_url) {}

  void post(std::function<void()> task) override {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) return;
    queue_->tasks.push_back(std::move(task));
    if (!queue_->scheduled) {
      queue_->scheduled = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, drain_tasks, new std::shared_ptr<TaskQueue>(queue_),
                      free_queue_ref);
    }
  }

  void deliver(const std::string& event, const Json& payload) override {
    if (window_ != nullptr) bridge_.deliver(event, payload);
  }

  void quit() override {
    if (running_) {
      running_ = false;
      gtk_main_quit();
    }
  }

  Result<void> create_window();
  void run_loop() {
    running_ = true;
    gtk_main();
    running_ = false;
  }
  void close();

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  void answer_request(WebKitURISchemeRequest* request);

  std::shared_ptr<AppCore> core_;
  Bridge bridge_;               // main thread only
  NavigationGuard navigation_;  // main thread only
  // The origin of the window's top-level document since it was committed;
  // empty before the first and for documents without one. Main thread only.
  std::string top_origin_;
  std::shared_ptr<TaskQueue> queue_ = std::make_shared<TaskQueue>();
  GtkWidget* window_ = nullptr;  // main thread only
  WebKitWebView* web_view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool running_ = false;  // main thread only
};

void GtkEngine::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkEngine*>(data);
  self->window_ = nullptr;
  self->web_view_ = nullptr;
  self->quit();
}

void GtkEngine::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new document replaced the old one: its listeners are gone with it.
  auto* self = static_cast<GtkEngine*>(data);
  self->bridge_.reset();
  const gchar* uri = webkit_web_view_get_uri(view);
  self->top_origin_ = uri != nullptr ? origin_of(uri) : "";
}

void GtkEngine::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkEngine*>(data)->answer_request(request);
}

void GtkEngine::answer_request(WebKitURISchemeRequest* request) {
  BridgeRequest incoming;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  incoming.method = method != nullptr ? method : "GET";
  const char* path = webkit_uri_scheme_request_get_path(request);
  incoming.path = path != nullptr ? path : "";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* origin = soup_message_headers_get_one(headers, "Origin")) {
      incoming.origin = origin;
    }
  }
  // Requests of other views (there are none) are nobody's own content.
  if (webkit_uri_scheme_request_get_web_view(request) != web_view_) incoming.origin.reset();
  // The top-level document as the shell saw it committed, never as a page
  // reports it: a page of another origin can tell a frame anything.
  incoming.top_origin = top_origin_;
  // The body is read only for callers that the bridge will answer from it,
  // and never past the one byte that tells the bridge it is over its limit.
  if (bridge_.wants_body(incoming)) {
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
      char buffer[65536];
      while (incoming.body.size() <= Bridge::kMaxBodyBytes) {
        const std::size_t room = Bridge::kMaxBodyBytes + 1 - incoming.body.size();
        gssize got =
            g_input_stream_read(body, buffer, std::min(sizeof buffer, room), nullptr, nullptr);
        if (got <= 0) break;
        incoming.body.append(buffer, static_cast<std::size_t>(got));
      }
      g_object_unref(body);
    }
  }

  g_object_ref(request);
  auto finish = [request](BridgeReply reply) {
    // The stream takes the body over instead of copying it: answers can be
    // many megabytes.
    auto* owned = new std::string(std::move(reply.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!reply.allow_origin.empty()) {
      soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                  reply.allow_origin.c_str());
    }
    soup_message_headers_append(headers, "Vary", "Origin");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_object_unref(request);
  };
  // The bridge answers exactly once; a reply sink copied around must still
  // finish the request once only.
  auto once = std::make_shared<std::function<void(BridgeReply)>>(std::move(finish));
  bridge_.handle(std::move(incoming), [once](BridgeReply reply) {
    if (!*once) return;
    auto sink = std::move(*once);
    *once = nullptr;
    sink(std::move(reply));
  });
}

Result<void> GtkEngine::create_window() {
  const Context& context = core_->context;
  web_context_ = webkit_web_context_new();
  // One long-lived page: no back-forward page cache, small memory caches.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  const std::string scheme(kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request, this,
                                         nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (auto installed = navigation_.install(content); !installed) {
    g_object_unref(content);
    return installed;
  }

  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                           "user-content-manager", content, nullptr));
  g_object_unref(content);
  // Software rendering: the application's pages are forms and lists, and the
  // compositor's GPU buffers cost the web process about 80 MB.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(web_view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_load_changed), this);
  navigation_.attach(web_view_);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, context.window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window_), context.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), context.window.width, context.window.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), context.window.resizable ? TRUE : FALSE);
  if (GList* icons = load_icons(context)) {
    gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
    g_list_free_full(icons, g_object_unref);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  if (context.window.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
  // Loading first lets the web process start while the window is mapped.
  webkit_web_view_load_uri(web_view_, resolve_url(context).c_str());
  gtk_widget_show_all(window_);
  return {};
}

void GtkEngine::close() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    queue_->tasks.clear();
  }
  bridge_.reset();
  if (window_ != nullptr) {
    GtkWidget* window = window_;
    gtk_widget_destroy(window);
  }
  window_ = nullptr;
  web_view_ = nullptr;
  if (web_context_ != nullptr) {
    g_object_unref(web_context_);
    web_context_ = nullptr;
  }
  // Let the window's teardown finish.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace

Result<void> run_platform(const std::shared_ptr<AppCore>& core) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("Cannot open the display");
  // The main thread owns the default context for the whole run, the startup
  // hook included, so that code can tell it is on the main thread.
  GMainContext* main_context = g_main_context_default();
  g_main_context_acquire(main_context);
  struct Release {
    GMainContext* context;
    ~Release() { g_main_context_release(context); }
  } release{main_context};
  auto engine = std::make_shared<GtkEngine>(core);
  core->attach(engine, std::this_thread::get_id());
  if (auto created = engine->create_window(); !created) {
    engine->close();
    core->detach();
    return created;
  }
  if (core->startup) {
    auto started = core->startup(AppHandle(core));
    if (!started) {
      std::fprintf(stderr, "Failed to setup app: %s\n", started.error().c_str());
      std::exit(101);
    }
  }
  engine->run_loop();
  core->detach();
  engine->close();
  return {};
}

}  // namespace keelhaven::shell::detail
