// The compiled-in application configuration: identity, the one window, the
// frontend address, the permission table, the updater settings and the icons.
// Nothing here is read at run time; the build chooses the values.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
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

// The folder where the application keeps its own data for the user: on
// macOS ~/Library/Application Support/<identifier>, elsewhere
// $XDG_DATA_HOME/<identifier> (~/.local/share when unset or relative), the
// home folder taken from $HOME. The WhatsApp bridge keeps its credentials in
// the same place. Fails with "Cannot find home directory".
Result<std::filesystem::path> app_data_folder();

// The application context of this build.
shell::Context build_context();

}  // namespace keelhaven
