/*
 * Shows GTK dialogs on behalf of worker threads. Since GTK is used on the main thread only, each
 * request is posted there with g_idle_add, carrying a heap-allocated shared pointer to the
 * dialog's state that the callback takes over and deletes. A message dialog blocks its worker on a
 * condition variable until a signal handler records the answer. A progress dialog lets the worker
 * run on: it stores new values under a mutex, polls a cancel flag, and has the dialog closed by
 * destroying its handle.
 */
#include "shell/native_dialogs.h"

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace keelhaven::shell {
namespace {

// Shared by the waiting worker and the dialog's signal handlers, so it lasts until the last of
// them lets go.
struct PendingDialog {
  MessageDialog dialog;
  std::mutex mutex;  // guards done and ok
  std::condition_variable answered;
  bool done = false;
  bool ok = false;

  void finish(bool chosen_ok) {
    std::lock_guard lock(mutex);
    // The first answer counts. After a click on OK, on_response records true and destroys the
    // dialog, whose destroy handler then calls finish(false) to no effect.
    if (done) return;
    done = true;
    ok = chosen_ok;
    answered.notify_all();
  }
};

// Picks the first visible top-level window that is not itself a dialog, or null, in which case the
// new dialog has no parent.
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
  // Frees the list only; the windows in it are not owned by the caller.
  g_list_free(windows);
  return found;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  // The answer must be recorded before the dialog is destroyed, or the destroy handler would get
  // in first and turn an OK into a Cancel.
  auto* pending = static_cast<std::shared_ptr<PendingDialog>*>(data);
  (*pending)->finish(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog taken down without an answer (its window went away) is a Cancel.
void on_destroy(GtkWidget*, gpointer data) {
  (*static_cast<std::shared_ptr<PendingDialog>*>(data))->finish(false);
}

// Runs when a signal connection goes away. Each connection has its own holder, so each is deleted
// once.
void free_pending(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<PendingDialog>*>(data);
}

gboolean show_on_main(gpointer data) {
  auto* holder = static_cast<std::shared_ptr<PendingDialog>*>(data);
  auto pending = *holder;
  // Deleted at once, so that no return below has to free it; G_SOURCE_REMOVE keeps the callback
  // from running again with the dead pointer.
  delete holder;
  if (gdk_display_get_default() == nullptr) {
    // Without a display nobody can answer, and the worker would wait for ever.
    pending->finish(false);
    return G_SOURCE_REMOVE;
  }
  const bool cancel = pending->dialog.buttons == DialogButtons::OkCancel;
  // The message is passed as an argument to "%s", so percent signs in it are shown as they are.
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

// A progress dialog shared by the worker's handle and the main thread's
// callbacks.
struct ProgressState {
  ProgressDialogTexts texts;
  // Atomic because the worker reads it without the mutex. Once set, it stays set.
  std::atomic<bool> cancelled{false};
  std::mutex mutex;  // guards fraction, detail, update_pending and released
  double fraction = -1;
  std::string detail;
  bool update_pending = false;  // an update is posted and not yet applied
  bool released = false;        // the worker let go: the dialog goes
  // Main thread only: the dialog while it is up, and its bar.
  GtkWidget* dialog = nullptr;
  // Null before the dialog is shown and after it is destroyed, which apply_progress relies on to
  // skip late updates.
  GtkWidget* bar = nullptr;
};

using ProgressHolder = std::shared_ptr<ProgressState>;

void free_progress(gpointer data, GClosure*) { delete static_cast<ProgressHolder*>(data); }

// Takes the holder posted with g_idle_add.
ProgressHolder take(gpointer data) {
  auto* holder = static_cast<ProgressHolder*>(data);
  ProgressHolder state = *holder;
  delete holder;
  return state;
}

void on_progress_response(GtkDialog* dialog, gint, gpointer data) {
  // Cancel, or the dialog closed by the window manager: either way the work
  // is to stop, and the dialog goes at once.
  (*static_cast<ProgressHolder*>(data))->cancelled = true;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_progress_destroy(GtkWidget*, gpointer data) {
  auto& state = *static_cast<ProgressHolder*>(data);
  bool released;
  {
    // Read under the mutex to tell the worker's own closing, which is no cancel, from any other
    // end of the dialog.
    std::lock_guard lock(state->mutex);
    released = state->released;
  }
  // Taken down with its window while the work still runs: a cancel.
  if (!released) state->cancelled = true;
  // Cleared so that updates and the close callback still queued do not touch destroyed widgets.
  state->dialog = nullptr;
  state->bar = nullptr;
}

gboolean apply_progress(gpointer data) {
  ProgressHolder state = take(data);
  double fraction;
  std::string detail;
  {
    std::lock_guard lock(state->mutex);
    // Cleared in the same locked section that copies the values: a later update then posts a new
    // callback, and the newest values are not lost.
    state->update_pending = false;
    fraction = state->fraction;
    detail = state->detail;
  }
  if (state->bar == nullptr) return G_SOURCE_REMOVE;
  auto* bar = GTK_PROGRESS_BAR(state->bar);
  // A negative fraction moves the activity bar one step per applied update; 1.2 is shown as a full
  // bar.
  if (fraction < 0)
    gtk_progress_bar_pulse(bar);
  else
    gtk_progress_bar_set_fraction(bar, fraction > 1 ? 1 : fraction);
  gtk_progress_bar_set_text(bar, detail.c_str());
  return G_SOURCE_REMOVE;
}

gboolean show_progress_on_main(gpointer data) {
  ProgressHolder state = take(data);
  {
    std::lock_guard lock(state->mutex);
    // The work may be over before the main thread gets here; then no dialog appears.
    if (state->released) return G_SOURCE_REMOVE;
  }
  // No dialog, but no cancel either: the work goes on unseen.
  if (gdk_display_get_default() == nullptr) return G_SOURCE_REMOVE;
  // Not modal, unlike the message dialog, so the main window stays usable during the work.
  GtkWidget* dialog = gtk_dialog_new_with_buttons(
      state->texts.title.c_str(), main_window(), GTK_DIALOG_DESTROY_WITH_PARENT,
      state->texts.cancel_label.c_str(), GTK_RESPONSE_CANCEL, nullptr);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_set_spacing(GTK_BOX(box), 8);
  GtkWidget* label = gtk_label_new(state->texts.message.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  GtkWidget* bar = gtk_progress_bar_new();
  gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(bar), TRUE);
  gtk_progress_bar_set_text(GTK_PROGRESS_BAR(bar), "");
  gtk_widget_set_size_request(bar, 360, -1);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  state->dialog = dialog;
  state->bar = bar;
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_progress_response),
                        new ProgressHolder(state), free_progress, static_cast<GConnectFlags>(0));
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_progress_destroy),
                        new ProgressHolder(state), free_progress, static_cast<GConnectFlags>(0));
  gtk_widget_show_all(dialog);
  return G_SOURCE_REMOVE;
}

gboolean close_progress_on_main(gpointer data) {
  ProgressHolder state = take(data);
  // Null if the user has already cancelled or the dialog was never shown.
  if (state->dialog != nullptr) gtk_widget_destroy(state->dialog);
  return G_SOURCE_REMOVE;
}

class NativeProgressDialog final : public ProgressDialog {
 public:
  explicit NativeProgressDialog(ProgressHolder state) : state_(std::move(state)) {}
  ~NativeProgressDialog() override {
    {
      std::lock_guard lock(state_->mutex);
      // Set before the close is posted, so that a dialog not yet shown is skipped and a shown one
      // goes without counting as cancelled.
      state_->released = true;
    }
    g_idle_add(close_progress_on_main, new ProgressHolder(state_));
  }
  void update(double fraction, const std::string& detail) override {
    std::lock_guard lock(state_->mutex);
    state_->fraction = fraction;
    state_->detail = detail;
    // Bundles fast updates: if 0.2, 0.3 and 0.4 arrive before the main thread gets round to them,
    // one callback runs and shows 0.4.
    if (state_->update_pending) return;  // the posted one will show these
    state_->update_pending = true;
    g_idle_add(apply_progress, new ProgressHolder(state_));
  }
  bool cancelled() const override { return state_->cancelled; }

 private:
  ProgressHolder state_;
};

class NativeDialogs final : public Dialogs {
 public:
  bool show(const MessageDialog& dialog) override {
    // The main thread owns the default context while its loop runs; waiting
    // here would keep the dialog from ever being shown.
    if (g_main_context_is_owner(g_main_context_default())) return false;
    // Shared rather than local, because the handlers still hold it while the dialog is torn down,
    // when this call may already have returned.
    auto pending = std::make_shared<PendingDialog>();
    pending->dialog = dialog;
    g_idle_add(show_on_main, new std::shared_ptr<PendingDialog>(pending));
    std::unique_lock lock(pending->mutex);
    // The condition covers an answer given before the wait starts as well as spurious wake-ups.
    pending->answered.wait(lock, [&] { return pending->done; });
    return pending->ok;
  }

  std::unique_ptr<ProgressDialog> show_progress(const ProgressDialogTexts& texts) override {
    auto state = std::make_shared<ProgressState>();
    state->texts = texts;
    // The callback's reference is made before the state is moved into the handle below.
    g_idle_add(show_progress_on_main, new ProgressHolder(state));
    return std::make_unique<NativeProgressDialog>(std::move(state));
  }
};

}  // namespace

std::shared_ptr<Dialogs> make_native_dialogs() { return std::make_shared<NativeDialogs>(); }

}  // namespace keelhaven::shell
