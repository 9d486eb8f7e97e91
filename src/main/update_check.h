// The update check that the startup hook starts once per process start.
#pragma once

#include "shell/app.h"

namespace keelhaven {

// Runs the whole check-offer-download-verify-install flow; returns when it
// ends. Meant to run as a detached task on the asynchronous runtime.
void run_update_check(const shell::AppHandle& app);

}  // namespace keelhaven
