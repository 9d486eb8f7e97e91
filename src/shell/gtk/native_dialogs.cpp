#include "shell/native_dialogs.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>

namespace keelhaven::shell {
namespace {

struct PendingDialog {
  MessageDialog dialog;
  std::mutex mutex;  // guards done and ok
  std::condition_variable answered;
  bool done = false;
  bool ok = false;

  void finish(bool chosen_ok) {
    std::lock_guard lock(mutex);
    if (done) return;
    done = true;
    ok = chosen_ok;
    answered.notify_all();
  }
};

GtkWindow* main_window() {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (!GTK_IS_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window))) {
      found = window;
      break;
    }
  }
  g_list_free(windows);
  return found;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<std::shared_ptr<PendingDialog>*>(data);
  (*pending)->finish(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog taken down without an answer (its window went away) is a Cancel.
void on_destroy(GtkWidget*, gpointer data) {
  (*static_cast<std::shared_ptr<PendingDialog>*>(data))->finish(false);
}

void free_pending(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<PendingDialog>*>(data);
}

gboolean show_on_main(gpointer data) {
  auto* holder = static_cast<std::shared_ptr<PendingDialog>*>(data);
  auto pending = *holder;
  delete holder;
  if (gdk_display_get_default() == nullptr) {
    pending->finish(false);
    return G_SOURCE_REMOVE;
  }
  const bool cancel = pending->dialog.buttons == DialogButtons::OkCancel;
  GtkWidget* dialog = gtk_message_dialog_new(
      main_window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_INFO, cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
      pending->dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), pending->dialog.title.c_str());
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response),
                        new std::shared_ptr<PendingDialog>(pending), free_pending,
                        static_cast<GConnectFlags>(0));
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_destroy),
                        new std::shared_ptr<PendingDialog>(pending), free_pending,
                        static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
  return G_SOURCE_REMOVE;
}

class NativeDialogs final : public Dialogs {
 public:
  bool show(const MessageDialog& dialog) override {
    // The main thread owns the default context while its loop runs; waiting
    // here would keep the dialog from ever being shown.
    if (g_main_context_is_owner(g_main_context_default())) return false;
    auto pending = std::make_shared<PendingDialog>();
    pending->dialog = dialog;
    g_idle_add(show_on_main, new std::shared_ptr<PendingDialog>(pending));
    std::unique_lock lock(pending->mutex);
    pending->answered.wait(lock, [&] { return pending->done; });
    return pending->ok;
  }
};

}  // namespace

std::shared_ptr<Dialogs> make_native_dialogs() { return std::make_shared<NativeDialogs>(); }

}  // namespace keelhaven::shell
