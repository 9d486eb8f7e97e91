// The compiled-in application configuration: identity, the one window, the
// frontend address, the permission table, the updater settings and the icons.
// Nothing here is read at run time; the build chooses the values.
#pragma once

#include <string>

#include "shell/context.h"

namespace keelhaven {

// The updater's settings: the release manifest's address, the publisher's
// minisign public key (base64 of the key file) and the running version.
struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;
  std::string version;
};
UpdaterSettings updater_settings();

// The application context of this build.
shell::Context build_context();

}  // namespace keelhaven
