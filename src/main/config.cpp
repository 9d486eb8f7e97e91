/*
 * Puts together the values the shell starts with and works out where the user's data is kept.
 * build_context fills one shell::Context from literals and the KEELHAVEN_* macros of the build,
 * then adds the permission grants and the updater's settings. app_data_folder stands apart: it
 * derives a path from the user's environment when called, and does not create the folder.
 */
#include "main/config.h"

#include <cstdlib>
#include <string>

#include "imessage/imessage.h"
#include "shell/origin.h"

namespace keelhaven {
namespace {

// Decides two things together: which frontend address is loaded and whether the hosted origin gets
// a grant.
constexpr bool kDevelopmentBuild = KEELHAVEN_DEV;
constexpr const char* kDevelopmentFrontend = "http://127.0.0.1:3000/";
// Also the name of the data folder, so a changed identifier would leave existing data behind in
// the old one.
constexpr const char* kIdentifier = "com.vantreo.keelhaven";

// "https://host:port/path" -> "https://host:port"
std::string origin_of(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const auto path_start = url.find('/', scheme_end + 3);
  return path_start == std::string::npos ? url : url.substr(0, path_start);
}

}  // namespace

Result<std::filesystem::path> app_data_folder() {
  // The home folder the Messages store is found in ($HOME, else the user's entry).
  const std::string store = TRY(imessage::get_chat_db_path());
  // Cuts the 24 characters of the suffix by length alone: "/home/u/Library/Messages/chat.db"
  // becomes "/home/u/". The text is not compared, so it must change together with
  // get_chat_db_path, as must the same cut in watch_contacts.
  const std::filesystem::path base =
      store.substr(0, store.size() - std::string("Library/Messages/chat.db").size());
#ifdef __APPLE__
  return base / "Library" / "Application Support" / kIdentifier;
#else
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty value falls through as well, its first character being the terminator.
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / kIdentifier;
  return base / ".local" / "share" / kIdentifier;
#endif
}

UpdaterSettings updater_settings() {
  // Filled by position: endpoint, key and version are all strings, so a swap would still compile.
  return {KEELHAVEN_UPDATER_ENDPOINT, KEELHAVEN_UPDATER_PUBKEY, KEELHAVEN_VERSION};
}

shell::Context build_context() {
  shell::Context context;
  context.product_name = "Keelhaven";
  context.version = KEELHAVEN_VERSION;
  context.identifier = kIdentifier;
  context.package_name = "keelhaven";
  context.frontend_url = kDevelopmentBuild ? kDevelopmentFrontend : KEELHAVEN_FRONTEND_URL;

  // Both grants below name the window by this label, so the three must change together.
  context.window.label = "main";
  context.window.url = "index.html";
  context.window.title = "Keelhaven";
  context.window.width = 1280;
  context.window.height = 800;
  context.window.resizable = true;
  context.window.fullscreen = false;

  context.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                   "icons/icon.icns", "icons/icon.ico",    "icons/icon.png"};

  shell::Grant application;
  application.identifier = "default";
  application.window = "main";
  application.commands = {
      // application information and listener registration
      "plugin:app|version", "plugin:app|name", "plugin:app|identifier", "plugin:app|info",
      "plugin:app|bundle_type", "plugin:app|shell_version", "plugin:app|register_listener",
      "plugin:app|remove_listener",
      // events
      "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
      // images, menus, paths, resources, tray
      "plugin:image|default", "plugin:menu|default", "plugin:path|default",
      "plugin:resources|close", "plugin:tray|default",
      // webview and window queries, maximize toggle, developer tools
      "plugin:webview|default", "plugin:window|default", "plugin:window|toggle_maximize",
      "plugin:webview|internal_toggle_devtools",
      // native dialogs
      "plugin:dialog|ask", "plugin:dialog|confirm", "plugin:dialog|message", "plugin:dialog|open",
      "plugin:dialog|save",
      // updater
      "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
      "plugin:updater|install"};
  // Stores a copy; later changes to `application` would not reach the context.
  context.permissions.push_back(application);

  // The hosted application's origin may use the event commands. A
  // development build trusts its local development server only: the hosted
  // production origin gets nothing there.
  if (!kDevelopmentBuild) {
    shell::Grant hosted;
    hosted.identifier = "hosted-app-events";
    hosted.window = "main";
    hosted.commands = {std::string(shell::kEventSet)};  // listen, unlisten, emit, emit to
    hosted.remote_origin_pattern = origin_of(KEELHAVEN_FRONTEND_URL) + "/*";
    context.permissions.push_back(hosted);
  }

  const UpdaterSettings updater = updater_settings();
  context.updater_endpoint = updater.endpoint;
  context.updater_pubkey = updater.pubkey;
  return context;
}

}  // namespace keelhaven
