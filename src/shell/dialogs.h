// Native message dialogs that block the calling worker thread until answered.
// The dialog itself is shown on the main thread.
#pragma once

#include <string>

namespace keelhaven::shell {

enum class DialogButtons { Ok, OkCancel };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogButtons buttons = DialogButtons::Ok;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows the dialog and waits for the answer: true when the user chose OK.
  // Must not be called on the main thread.
  virtual bool show(const MessageDialog& dialog) = 0;
};

}  // namespace keelhaven::shell
