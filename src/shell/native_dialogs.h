// Native message dialogs of the platform.
#pragma once

#include <memory>

#include "shell/dialogs.h"

namespace keelhaven::shell {

// Dialogs shown on the main thread, where the window's event loop runs; the
// calling worker thread waits for the answer. Closing a dialog counts as
// Cancel. Called on the main thread itself, show() returns false at once
// without showing anything, because waiting there would stop the loop that
// has to show the dialog. Progress dialogs are not modal (the window stays
// usable while the work runs) and may be opened from any thread; closing
// one, or its window going away, counts as Cancel. Needs no application
// handle.
std::shared_ptr<Dialogs> make_native_dialogs();

}  // namespace keelhaven::shell
