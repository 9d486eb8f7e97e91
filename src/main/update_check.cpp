#include "main/update_check.h"

#include <memory>

#include "shell/dialogs.h"
#include "updater/updater.h"

namespace keelhaven {

void run_update_check(const shell::AppHandle& app) {
  auto updater = app.facility<updater::Updater>();
  if (!updater) return;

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

  // Success is silent: the new version runs from the next start.
  auto installed = updater->download_and_install(update);
  if (!installed) {
    dialogs->show({
        .title = "Erreur",
        .message = "Erreur lors de la mise à jour : " + installed.error(),
        .buttons = shell::DialogButtons::Ok,
    });
  }
}

}  // namespace keelhaven
