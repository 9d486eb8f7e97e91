// Native dialogs: message dialogs that block the calling worker thread until
// answered, and progress dialogs that a worker updates while it works. The
// dialogs themselves are shown on the main thread.
#pragma once

#include <memory>
#include <string>

namespace keelhaven::shell {

enum class DialogButtons { Ok, OkCancel };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogButtons buttons = DialogButtons::Ok;
};

// A dialog with a message, a progress bar, a line of detail under it and one
// button that cancels the work.
struct ProgressDialogTexts {
  std::string title;
  std::string message;
  std::string cancel_label;
};

// A progress dialog on screen, owned by the worker that opened it. The
// dialog goes when this is destroyed. Thread-safe.
class ProgressDialog {
 public:
  virtual ~ProgressDialog() = default;
  // Shows how far the work got: `fraction` from 0 to 1, or negative while
  // the end is unknown (the bar then only shows activity), and `detail`
  // under the bar. Returns at once; the window catches up.
  virtual void update(double fraction, const std::string& detail) = 0;
  // True once the user chose the cancel button or closed the dialog.
  virtual bool cancelled() const = 0;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows the dialog and waits for the answer: true when the user chose OK.
  // Must not be called on the main thread.
  virtual bool show(const MessageDialog& dialog) = 0;
  // Shows a progress dialog and returns at once; it stays up until the
  // returned object is destroyed. Meant for worker threads.
  virtual std::unique_ptr<ProgressDialog> show_progress(const ProgressDialogTexts& texts) = 0;
};

}  // namespace keelhaven::shell
