// The compiled-in application context that the shell runs with: identity,
// the one window, the frontend address and the permission table.
#pragma once

#include <string>
#include <vector>

namespace keelhaven::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  // "index.html" means: load the frontend address itself, unchanged.
  std::string url = "index.html";
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool fullscreen = false;
};

// One grant of the permission table: the built-in commands that content in
// windows matching `window` may call. `remote_origin_pattern` empty means the
// grant applies to local content only; otherwise also to remote content whose
// address matches the pattern ("https://app.example.com/*").
struct Grant {
  std::string identifier;
  std::string window = "main";
  std::vector<std::string> commands;
  std::string remote_origin_pattern;
};

struct Context {
  // Identity.
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  // Where the window loads the web application from; its scheme, host and
  // port define the application's own (local) content.
  std::string frontend_url;
  WindowConfig window;
  std::vector<std::string> icons;  // paths of the icon set, in order
  std::vector<Grant> permissions;
  // Updater settings.
  std::string updater_endpoint;
  std::string updater_pubkey;
};

}  // namespace keelhaven::shell
