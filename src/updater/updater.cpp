#include "updater/updater.h"

#include "base/http.h"
#include "updater/manifest.h"
#include "updater/minisign.h"
#include "updater/version.h"

#ifndef KEELHAVEN_UPDATER_VERSION
#define KEELHAVEN_UPDATER_VERSION "0.0.0"
#endif

namespace keelhaven::updater {
namespace {


Result<base::HttpResponse> get(const std::string& url, const char* accept) {
  base::HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", accept}, {"User-Agent", user_agent()}};
  // Release files are often served through a redirection to a storage host.
  request.follow_redirects = true;
  return base::http_send(request);
}

}  // namespace

std::string user_agent() { return std::string("keelhaven-updater/") + KEELHAVEN_UPDATER_VERSION; }

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {}

Updater::Updater(std::string endpoint, std::string pubkey, std::string current_version)
    : Updater(UpdaterConfig{.endpoint = std::move(endpoint),
                            .pubkey = std::move(pubkey),
                            .current_version = std::move(current_version),
                            .bundle_path = {},
                            .privileged = run_with_administrator_privileges}) {}

Result<std::optional<Update>> Updater::check() const {
  if (config_.endpoint.empty()) return fail("No update endpoint is configured");
  auto current = parse_version(config_.current_version);
  if (!current) return fail("The running version is invalid: " + current.error());
  auto response = TRY(get(config_.endpoint, "application/json"));
  if (response.status == 204) return std::nullopt;
  if (response.status < 200 || response.status > 299)
    return fail("The update server answered with status " + std::to_string(response.status));
  Manifest manifest = TRY(parse_manifest(response.body));
  if (manifest.version <= *current) return std::nullopt;
  return Update{manifest.version.to_string(), manifest.url, manifest.signature};
}

Result<std::string> Updater::download(const Update& update) const {
  auto response = TRY(get(update.download_url, "application/octet-stream"));
  if (response.status < 200 || response.status > 299) {
    const std::string& reason = response.reason;
    std::string status = std::to_string(response.status);
    if (!reason.empty()) status += " " + reason;
    return fail("Download request failed with status: " + status);
  }
  return std::move(response.body);
}

Result<void> Updater::verify(std::string_view archive, std::string_view signature) const {
  return verify_signature(archive, signature, config_.pubkey);
}

Result<void> Updater::install(std::string_view archive) const {
  std::filesystem::path bundle = config_.bundle_path;
  if (bundle.empty()) bundle = TRY(running_bundle_path());
  return install_archive(archive, bundle, config_.privileged);
}

Result<void> Updater::download_and_install(const Update& update) const {
  std::string archive = TRY(download(update));
  TRY(verify(archive, update.signature));
  return install(archive);
}

}  // namespace keelhaven::updater
