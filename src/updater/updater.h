// The application updater: checks the release manifest, downloads an update
// archive, verifies its minisign signature and installs it in place of the
// running application bundle. Registered as a facility at startup; every
// method blocks and is meant for a worker thread. Thread-safe (no mutable
// state).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "updater/install.h"

namespace keelhaven::updater {

struct UpdaterConfig {
  std::string endpoint;         // address of the release manifest
  std::string pubkey;           // base64 of the minisign public key file
  std::string current_version;  // the running application's semantic version
  // The bundle that an update replaces; empty means the bundle that holds the
  // running executable.
  std::filesystem::path bundle_path;
  // Runs the swap with administrator rights when it is refused for lack of
  // permission.
  PrivilegedRunner privileged = run_with_administrator_privileges;
};

// What the check keeps of an offered update.
struct Update {
  std::string version;       // plain semantic-version form, no leading "v"
  std::string download_url;  // the archive's address
  std::string signature;     // base64 of the minisign signature file
};

// "keelhaven-updater/VERSION": the User-Agent of every request.
std::string user_agent();

class Updater {
 public:
  explicit Updater(UpdaterConfig config);
  // The running bundle, administrator rights through AppleScript.
  Updater(std::string endpoint, std::string pubkey, std::string current_version);

  const UpdaterConfig& config() const { return config_; }

  // Asks the endpoint for the manifest. No value when the server answers 204
  // or offers a version that is not strictly newer than the running one; an
  // error for any other status outside 200-299, a transport failure or a
  // manifest that cannot be read.
  Result<std::optional<Update>> check() const;

  // Downloads the whole archive into memory.
  Result<std::string> download(const Update& update) const;

  // Checks `signature` (base64 of a minisign signature file) over `archive`
  // with the configured public key.
  Result<void> verify(std::string_view archive, std::string_view signature) const;

  // Installs a verified archive in place of the bundle.
  Result<void> install(std::string_view archive) const;

  // download, verify, then install; nothing is unpacked unless the signature
  // matches. The error is the description shown to the user.
  Result<void> download_and_install(const Update& update) const;

 private:
  UpdaterConfig config_;
};

}  // namespace keelhaven::updater
