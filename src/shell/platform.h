// What each platform backend provides.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "shell/core.h"

namespace keelhaven::shell::detail {

// Starts the platform, creates the window of `core->context`, calls the
// startup hook and runs the main loop until the window closes or the
// application quits.
Result<void> run_platform(const std::shared_ptr<AppCore>& core);

// Hands the web address `url` to the user's default browser (the desktop's
// handler of http and https links; NSWorkspace's open on macOS). Main thread.
Result<void> open_in_default_browser(const std::string& url);

}  // namespace keelhaven::shell::detail
