// The one entry point that each platform backend provides.
#pragma once

#include <memory>

#include "base/result.h"
#include "shell/core.h"

namespace keelhaven::shell::detail {

// Starts the platform, creates the window of `core->context`, calls the
// startup hook and runs the main loop until the window closes or the
// application quits.
Result<void> run_platform(const std::shared_ptr<AppCore>& core);

}  // namespace keelhaven::shell::detail
