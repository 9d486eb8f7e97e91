// Quitting on the termination signals: SIGTERM, SIGINT and SIGHUP end the
// event loop, so that the application quits the way it does when its window
// closes (and main() stops what it started). A second such signal ends the
// process at once. Signals that were ignored when the process started stay
// ignored.
#pragma once

#include "shell/app.h"

namespace keelhaven {

// Installs the handlers and the thread that turns a signal into app.quit().
// Once per process; later calls do nothing.
void quit_on_termination_signals(const shell::AppHandle& app);

}  // namespace keelhaven
