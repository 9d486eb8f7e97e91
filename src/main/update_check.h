// The update check that the startup hook starts once per process start.
#pragma once

#include "shell/app.h"

namespace keelhaven {

// Removes what interrupted installs left beside the bundle, then runs the
// whole check-offer-download-verify-install flow (the download with a
// progress dialog that can cancel it); returns when it ends. Meant to run
// as a detached task on the asynchronous runtime.
void run_update_check(const shell::AppHandle& app);

}  // namespace keelhaven
