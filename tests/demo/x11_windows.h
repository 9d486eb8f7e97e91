// Closing a top-level window the way a window manager does, for tests that
// run the real application under Xvfb (where no window manager runs).
#pragma once

#include <functional>
#include <string>

namespace keelhaven::testing {

// Sends WM_DELETE_WINDOW to every top-level window of the display named
// `title` whose owner process (_NET_WM_PID) satisfies `owned`. Returns how
// many windows were asked to close; 0 when there is no display or no match.
int close_windows(const std::string& title, const std::function<bool(long pid)>& owned);

}  // namespace keelhaven::testing
