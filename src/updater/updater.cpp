/*
 * Asks an endpoint for a release manifest, then fetches, verifies and installs the archive it
 * offers. An Update from check() goes to download(), which fills a nameless temporary file; the
 * open descriptor then travels in a DownloadedArchive to verify() and install(). install() does
 * not call verify() itself, so a caller of the separate steps must do so first, in the order
 * download_and_install() keeps. The methods share just config_, which they read and leave
 * unchanged.
 */
#include "updater/updater.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "base/http.h"
#include "updater/manifest.h"
#include "updater/minisign.h"
#include "updater/trusted_comment.h"
#include "updater/version.h"

#ifndef KEELHAVEN_UPDATER_VERSION
#define KEELHAVEN_UPDATER_VERSION "0.0.0"
#endif
#ifndef KEELHAVEN_DEV
#define KEELHAVEN_DEV 0
#endif

namespace keelhaven::updater {
namespace {

// A GET of a release file (the manifest or the archive) within the limits.
base::HttpRequest release_request(const UpdaterConfig& config, const std::string& url,
                                  const char* accept, std::size_t max_bytes) {
  base::HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", accept}, {"User-Agent", user_agent()}};
  // Release files are often served through a redirection to a storage host.
  request.follow_redirects = true;
  request.max_body_bytes = max_bytes;
  request.connect_timeout = config.connect_timeout;
  request.low_speed_bytes = config.low_speed_bytes;
  request.low_speed_time = config.low_speed_time;
  return request;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr address{};
  // ntohl puts the first octet in the top byte, so the shift leaves that octet alone: 0x7F000001
  // >> 24 is 127. The whole 127 block therefore counts as loopback, not one address.
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// A file in the system's temporary folder that no other process can open:
// it never has a name, or loses it at once.
Result<base::Fd> anonymous_temp_file() {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) return fail("No temporary folder for the download: " + error.message());
#ifdef O_TMPFILE
  base::Fd fd(open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  // The file system or kernel may refuse O_TMPFILE even where the headers define it; a failed open
  // falls through to the named file below.
  if (fd) return fd;
#endif
  std::string pattern = (folder / ".keelhaven-download-XXXXXX").string();
  // mkostemp overwrites the X's in pattern with the name it chose, so the string must be writable,
  // and unlink below needs that result.
  base::Fd named(mkostemp(pattern.data(), O_CLOEXEC));
  if (!named) return fail("Could not create a file for the download: " + base::errno_text(errno));
  // An open descriptor keeps the content alive after the name is gone; the system frees the space
  // once the last descriptor closes.
  unlink(pattern.c_str());
  return named;
}

}  // namespace

// The macro is read here and not in the header, so every caller gets the value this source was
// compiled with.
bool UpdaterConfig::development_build_default() { return KEELHAVEN_DEV != 0; }

std::string user_agent() { return std::string("keelhaven-updater/") + KEELHAVEN_UPDATER_VERSION; }

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {}

Updater::Updater(std::string endpoint, std::string pubkey, std::string current_version) {
  config_.endpoint = std::move(endpoint);
  config_.pubkey = std::move(pubkey);
  config_.current_version = std::move(current_version);
}

Result<std::optional<Update>> Updater::check() const {
  if (config_.endpoint.empty()) return fail("No update endpoint is configured");
  // Parsed before the request goes out, so an unreadable running version fails without any network
  // traffic.
  auto current = parse_version(config_.current_version);
  if (!current) return fail("The running version is invalid: " + current.error());
  base::HttpRequest request =
      release_request(config_, config_.endpoint, "application/json", config_.max_manifest_bytes);
  request.total_timeout = config_.manifest_time_limit;
  auto response = TRY(base::http_send(request));
  // This test comes before the range check, since 204 lies within 200-299 but brings no manifest
  // to parse.
  if (response.status == 204) return std::nullopt;
  if (response.status < 200 || response.status > 299)
    return fail("The update server answered with status " + std::to_string(response.status));
  Manifest manifest = TRY(parse_manifest(response.body));
  // The comparison includes build metadata: 1.2.3+2 is offered to a running 1.2.3+1, while an
  // equal version is not.
  if (manifest.version <= *current) return std::nullopt;
  return Update{manifest.version.to_string(), manifest.url, manifest.signature};
}

Result<DownloadedArchive> Updater::download(const Update& update,
                                            const DownloadProgress& progress) const {
  auto address = base::parse_url(update.download_url);
  if (!address) return fail("The update's address is not valid: " + update.download_url);
  const bool loopback_http = address->scheme == "http" && is_loopback_host(address->host);
  // Plain HTTP needs both the setting and a loopback host. Any other scheme is refused here,
  // before a file is created or a request is sent.
  if (address->scheme != "https" && !(config_.allow_loopback_http && loopback_http))
    return fail("The update's address is not secure (HTTPS): " + update.download_url);

  DownloadedArchive archive{TRY(anonymous_temp_file())};
  // Redirections from an HTTPS address stay on HTTPS (base::http_send).
  base::HttpRequest request = release_request(
      config_, update.download_url, "application/octet-stream", config_.max_archive_bytes);
  // The sink holds the bare descriptor number, so archive must stay alive until http_send returns.
  // A failed write, such as on a full disk, becomes the sink's error.
  request.body_sink = [fd = archive.file.get()](std::string_view chunk) -> Result<void> {
    if (auto written = base::write_all(fd, chunk); !written)
      return fail("Could not store the download: " + written.error());
    return {};
  };
  if (progress) request.progress = progress;
  auto response = base::http_send(request);
  if (!response) return fail("The download failed: " + response.error());
  if (response->status < 200 || response->status > 299) {
    const std::string& reason = response->reason;
    std::string status = std::to_string(response->status);
    if (!reason.empty()) status += " " + reason;
    return fail("Download request failed with status: " + status);
  }
  return archive;
}

Result<void> Updater::verify(const DownloadedArchive& archive, const Update& update) const {
  auto key = TRY(decode_public_key(config_.pubkey));
  // The signature comes first, so the version below is read from a comment that the configured key
  // has vouched for.
  const std::string comment = TRY(verify_file_signature(archive.file.get(), update.signature, key));
  const Version signed_for = TRY(version_in_trusted_comment(comment));
  std::string_view offered_text = update.version;
  if (offered_text.starts_with('v')) offered_text.remove_prefix(1);
  auto offered = parse_version(offered_text);
  if (!offered) return fail("The offered version is invalid: " + offered.error());
  // Build metadata counts here too: an archive signed for 1.2.3+1 does not match an offered 1.2.3.
  if (signed_for != *offered)
    return fail("the archive was signed for version " + signed_for.to_string() +
                ", not for the offered version " + offered->to_string());
  auto current = parse_version(config_.current_version);
  if (!current) return fail("The running version is invalid: " + current.error());
  // Repeats the test of check() on the signed version, because a caller can pass an Update that
  // did not come from check().
  if (signed_for <= *current)
    return fail("the archive's version " + signed_for.to_string() +
                " is not newer than the running version " + current->to_string());
  return {};
}

Result<void> Updater::install(const DownloadedArchive& archive) const {
  std::filesystem::path bundle = config_.bundle_path;
  if (bundle.empty()) bundle = TRY(running_bundle_path());
  return install_archive_file(archive.file.get(), bundle, config_.privileged);
}

Result<void> Updater::download_and_install(const Update& update,
                                           const DownloadProgress& progress) const {
  DownloadedArchive archive = TRY(download(update, progress));
  // TRY returns on failure, so install() is reached only after a successful check, and it gets the
  // same open file that was checked.
  TRY(verify(archive, update));
  return install(archive);
}

void Updater::remove_stale_work_folders() const {
  std::filesystem::path bundle = config_.bundle_path;
  if (bundle.empty()) {
    auto running = running_bundle_path();
    if (!running) return;
    bundle = *running;
  }
  // The qualified name selects the free function; without it, the member function of the same name
  // would hide it.
  updater::remove_stale_work_folders(bundle);
}

}  // namespace keelhaven::updater
