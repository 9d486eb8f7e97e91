// The application updater: checks the release manifest, downloads an update
// archive, verifies its minisign signature and installs it in place of the
// running application bundle. Registered as a facility at startup; every
// method blocks and is meant for a worker thread. Thread-safe (no mutable
// state).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"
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
  // Lets the archive come over plain HTTP from a loopback address (for
  // tests); otherwise its address must be HTTPS. On in development builds.
  bool allow_loopback_http = development_build_default();
  // Limits of every request: the largest manifest and archive, how long to
  // wait for a connection, and the least speed that keeps a transfer going
  // (fewer bytes per second for that long end it).
  std::size_t max_manifest_bytes = 1024 * 1024;
  std::size_t max_archive_bytes = std::size_t{512} * 1024 * 1024;
  std::chrono::seconds connect_timeout{30};
  std::size_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};

  static bool development_build_default();
};

// What the check keeps of an offered update.
struct Update {
  std::string version;       // plain semantic-version form, no leading "v"
  std::string download_url;  // the archive's address
  std::string signature;     // base64 of the minisign signature file
};

// "keelhaven-updater/VERSION": the User-Agent of every request.
std::string user_agent();

// A downloaded update archive: a private temporary file that has no name
// (nothing else can open it) and disappears when the descriptor is closed.
struct DownloadedArchive {
  base::Fd file;
};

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

  // Downloads the archive into a private temporary file, within the size
  // and speed limits. The address must be HTTPS (or loopback HTTP where
  // allowed).
  Result<DownloadedArchive> download(const Update& update) const;

  // Checks `signature` (base64 of a minisign signature file) over the
  // downloaded archive with the configured public key.
  Result<void> verify(const DownloadedArchive& archive, std::string_view signature) const;

  // Installs a verified archive in place of the bundle.
  Result<void> install(const DownloadedArchive& archive) const;

  // download, verify, then install; nothing is unpacked unless the signature
  // matches. The error is the description shown to the user.
  Result<void> download_and_install(const Update& update) const;

 private:
  UpdaterConfig config_;
};

}  // namespace keelhaven::updater
