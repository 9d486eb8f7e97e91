// The application updater: checks the release manifest, downloads an update
// archive, verifies its minisign signature and installs it in place of the
// running application bundle. Registered as a facility at startup; every
// method blocks and is meant for a worker thread. Thread-safe (no mutable
// state).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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
  // (fewer bytes per second for that long end it: a stalled download gives
  // up after low_speed_time). The manifest check as a whole (connection,
  // redirections and body) gives up after manifest_time_limit; a download
  // has no overall limit, since the user sees its progress and may cancel.
  std::size_t max_manifest_bytes = 1024 * 1024;
  std::size_t max_archive_bytes = std::size_t{512} * 1024 * 1024;
  std::chrono::seconds connect_timeout{30};
  std::size_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  std::chrono::milliseconds manifest_time_limit{std::chrono::seconds(60)};

  static bool development_build_default();
};

// What the check keeps of an offered update.
struct Update {
  std::string version;       // plain semantic-version form, no leading "v"
  std::string download_url;  // the archive's address
  std::string signature;     // base64 of the minisign signature file
};

// Told of a download's progress now and then (about once a second at least,
// also while nothing arrives): bytes received so far and the archive's size
// as the server announced it (0 when unknown). Returning false stops the
// download.
using DownloadProgress = std::function<bool(std::uint64_t received, std::uint64_t expected)>;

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
  // and speed limits, telling `progress` how far it got (it may stop the
  // download). The address must be HTTPS (or loopback HTTP where allowed).
  Result<DownloadedArchive> download(const Update& update,
                                     const DownloadProgress& progress = {}) const;

  // Checks the update's signature (base64 of a minisign signature file) over
  // the downloaded archive with the configured public key, and that the
  // signature's trusted comment names the version it was built for
  // ("version:X.Y.Z"), that this is the offered version and that it is newer
  // than the running one: a validly signed archive of another release (an
  // older one offered as new) is refused.
  Result<void> verify(const DownloadedArchive& archive, const Update& update) const;

  // Installs a verified archive in place of the bundle.
  Result<void> install(const DownloadedArchive& archive) const;

  // download, verify, then install; nothing is unpacked unless the signature
  // and its version match. The error is the description shown to the user.
  Result<void> download_and_install(const Update& update,
                                    const DownloadProgress& progress = {}) const;

  // Removes the work folders that interrupted installs left beside the
  // bundle (see remove_stale_work_folders). Quiet; nothing happens when
  // there is no bundle (a program run from outside one).
  void remove_stale_work_folders() const;

 private:
  UpdaterConfig config_;
};

}  // namespace keelhaven::updater
