#include "main/update_check.h"

#include <cstdio>
#include <memory>

#include "shell/dialogs.h"
#include "updater/updater.h"

namespace keelhaven {
namespace {

// "12,3 Mo": a size in the French way.
std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f Mo", static_cast<double>(bytes) / (1024.0 * 1024.0));
  std::string out = text;
  if (auto dot = out.find('.'); dot != std::string::npos) out[dot] = ',';
  return out;
}

// Downloads the archive while a progress dialog shows how far it got. No
// value when the user cancelled (whatever the download did meanwhile).
std::optional<Result<updater::DownloadedArchive>> download_with_progress(
    const updater::Updater& updater, const updater::Update& update, shell::Dialogs& dialogs) {
  auto progress = dialogs.show_progress({
      .title = "Mise à jour",
      .message = "Téléchargement de la mise à jour…",
      .cancel_label = "Annuler",
  });
  auto downloaded =
      updater.download(update, [&progress](std::uint64_t received, std::uint64_t expected) {
        if (expected > 0) {
          progress->update(static_cast<double>(received) / static_cast<double>(expected),
                           megabytes(received) + " sur " + megabytes(expected));
        } else {
          progress->update(-1, megabytes(received));
        }
        return !progress->cancelled();
      });
  if (progress->cancelled()) return std::nullopt;
  return downloaded;
}

}  // namespace

void run_update_check(const shell::AppHandle& app) {
  auto updater = app.facility<updater::Updater>();
  if (!updater) return;

  // What interrupted installs left beside the bundle goes first, whatever
  // the network does next.
  updater->remove_stale_work_folders();

  // No update and every failure of the check end the task silently; nothing
  // is retried before the next start.
  auto checked = updater->check();
  if (!checked || !checked->has_value()) return;
  const updater::Update& update = **checked;

  auto dialogs = app.facility<shell::Dialogs>();
  if (!dialogs) return;
  bool install = dialogs->show({
      .title = "Mise à jour disponible",
      .message = "Une nouvelle version de Keelhaven (" + update.version +
                 ") est disponible.\n\nVoulez-vous l'installer maintenant ?",
      .buttons = shell::DialogButtons::OkCancel,
  });
  if (!install) return;

  // A cancelled download ends the task silently, with nothing installed;
  // success is silent too: the new version runs from the next start.
  auto downloaded = download_with_progress(*updater, update, *dialogs);
  if (!downloaded) return;
  Result<void> installed = [&]() -> Result<void> {
    if (!*downloaded) return fail(downloaded->error());
    TRY(updater->verify(**downloaded, update));
    return updater->install(**downloaded);
  }();
  if (!installed) {
    dialogs->show({
        .title = "Erreur",
        .message = "Erreur lors de la mise à jour : " + installed.error(),
        .buttons = shell::DialogButtons::Ok,
    });
  }
}

}  // namespace keelhaven
