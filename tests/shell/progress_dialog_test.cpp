// The native progress dialog under a display: shown and updated from a
// worker, its Cancel seen by that worker, taken down when the worker lets go.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "shell/native_dialogs.h"

namespace keelhaven::shell {
namespace {

using namespace std::chrono_literals;

const ProgressDialogTexts kTexts{"Mise à jour", "Téléchargement de la mise à jour…", "Annuler"};

// Turns the main loop until `done` holds (false after 20 s).
bool run_loop_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The visible dialog titled as kTexts, if any.
GtkDialog* progress_dialog() {
  GtkDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)) &&
        kTexts.title == gtk_window_get_title(GTK_WINDOW(item->data)))
      found = GTK_DIALOG(item->data);
  }
  g_list_free(windows);
  return found;
}

// The first widget of `type` in the dialog's content area.
GtkWidget* child_of_type(GtkDialog* dialog, GType type) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(dialog)));
  for (GList* item = children; item != nullptr && found == nullptr; item = item->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type)) found = GTK_WIDGET(item->data);
  g_list_free(children);
  return found;
}

class ProgressDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under Xvfb)";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Keelhaven");
    gtk_widget_show(window_);
  }
  void TearDown() override {
    if (worker_.joinable()) worker_.join();
    if (window_ != nullptr) gtk_widget_destroy(window_);
    run_loop_until([] { return progress_dialog() == nullptr; });
  }

  // Runs `work` on a worker with a progress dialog it opened; `finished`
  // turns true when the worker let go of the dialog.
  void start_worker(std::function<void(ProgressDialog&)> work) {
    worker_ = std::thread([this, work = std::move(work)] {
      auto progress = make_native_dialogs()->show_progress(kTexts);
      work(*progress);
      progress.reset();
      finished_ = true;
    });
  }

  GtkWidget* window_ = nullptr;
  std::thread worker_;
  std::atomic<bool> finished_{false};
};

// Waits on the worker (bounded) for `condition`.
bool wait_for(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST_F(ProgressDialogTest, ShowsTheWorkersProgressAndItsCancelReachesTheWorker) {
  std::atomic<bool> cancel_seen{false};
  start_worker([&](ProgressDialog& progress) {
    progress.update(0.25, "1,0 Mo sur 4,0 Mo");
    cancel_seen = wait_for([&] { return progress.cancelled(); });
  });

  GtkProgressBar* bar = nullptr;
  ASSERT_TRUE(run_loop_until([&] {
    GtkDialog* dialog = progress_dialog();
    if (dialog == nullptr) return false;
    bar = GTK_PROGRESS_BAR(child_of_type(dialog, GTK_TYPE_PROGRESS_BAR));
    return gtk_progress_bar_get_fraction(bar) == 0.25;
  }));
  GtkDialog* dialog = progress_dialog();
  EXPECT_STREQ(gtk_progress_bar_get_text(bar), "1,0 Mo sur 4,0 Mo");
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(child_of_type(dialog, GTK_TYPE_LABEL))), kTexts.message);
  GtkWidget* cancel = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_CANCEL);
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(cancel)), kTexts.cancel_label);
  // Over the window, which stays usable.
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window_));
  EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(dialog)));

  gtk_button_clicked(GTK_BUTTON(cancel));
  ASSERT_TRUE(run_loop_until([&] { return finished_.load(); }));
  EXPECT_TRUE(cancel_seen);
  EXPECT_EQ(progress_dialog(), nullptr);
}

TEST_F(ProgressDialogTest, AnUnknownEndShowsActivityAndTheDialogGoesWithTheWorkersHandle) {
  std::atomic<bool> looked{false};
  std::atomic<bool> cancelled{true};
  start_worker([&](ProgressDialog& progress) {
    progress.update(-1, "0,5 Mo");
    wait_for([&] { return looked.load(); });
    cancelled = progress.cancelled();
  });
  ASSERT_TRUE(run_loop_until([&] {
    GtkDialog* dialog = progress_dialog();
    if (dialog == nullptr) return false;
    auto* bar = GTK_PROGRESS_BAR(child_of_type(dialog, GTK_TYPE_PROGRESS_BAR));
    const char* text = gtk_progress_bar_get_text(bar);
    return text != nullptr && std::string(text) == "0,5 Mo";
  }));
  looked = true;
  ASSERT_TRUE(run_loop_until([&] { return finished_ && progress_dialog() == nullptr; }));
  EXPECT_FALSE(cancelled);
}

TEST_F(ProgressDialogTest, TheWindowGoingAwayCancels) {
  std::atomic<bool> cancel_seen{false};
  start_worker([&](ProgressDialog& progress) {
    cancel_seen = wait_for([&] { return progress.cancelled(); });
  });
  ASSERT_TRUE(run_loop_until([&] { return progress_dialog() != nullptr; }));
  gtk_widget_destroy(window_);
  window_ = nullptr;
  ASSERT_TRUE(run_loop_until([&] { return finished_.load(); }));
  EXPECT_TRUE(cancel_seen);
  EXPECT_EQ(progress_dialog(), nullptr);
}

}  // namespace
}  // namespace keelhaven::shell
