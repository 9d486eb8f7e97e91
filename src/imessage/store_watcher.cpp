#include "imessage/store_watcher.h"

#include <gio/gio.h>
#include <pthread.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include "imessage/store.h"

namespace keelhaven::imessage {
namespace {

// After a burst of changes the store is checked again after each of these
// delays (from the last change): a commit is written to the log, which is
// what the monitors see, before it becomes readable, and a busy writer may
// take a while in between.
constexpr std::array<std::chrono::milliseconds, 2> kRechecks = {std::chrono::milliseconds(100),
                                                                std::chrono::milliseconds(1000)};

}  // namespace

struct StoreWatcher::State : std::enable_shared_from_this<State> {
  std::string path;
  base::SerialWorker* worker = nullptr;
  Sink sink;
  Options options;

  // Set from any thread.
  std::atomic<bool> check_queued{false};
  std::atomic<bool> settle_requested{false};
  std::atomic<std::int64_t> last_change{0};  // steady-clock nanoseconds of the last change seen

  std::mutex sink_mutex;  // guards stopped; held for every sink call
  bool stopped = false;

  // The watcher thread's main context; created before the thread starts,
  // released with the state (worker tasks may still wake it).
  GMainContext* context = nullptr;
  // Watcher thread only.
  GSource* pending = nullptr;  // the coalescing timeout, while one runs
  GSource* recheck = nullptr;  // the next check after a burst, while one is due
  std::size_t recheck_stage = 0;
  GFileMonitor* db_monitor = nullptr;
  GFileMonitor* wal_monitor = nullptr;
  bool folder_existed = false;  // when the monitors were made

  // Worker only.
  std::promise<void> first_check;
  bool checked = false;
  // No position taken yet since the watcher started: the next one is taken
  // at once, without waiting for the store to settle.
  bool first_position = true;
  // The file the position was taken from, while the watcher has one.
  std::optional<StoreFile> store;
  StorePosition last;
  // Changes to existing messages (with an update sink): what is known of
  // them, whether that was taken from the store at `store`, and the ROWID
  // after which the rows read since the last look for changes are new.
  std::optional<MessageChanges> changes;
  bool changes_known = false;
  std::optional<std::int64_t> new_since;
  std::string last_error;  // of the last read, "" after one that succeeded

  ~State() {
    if (context != nullptr) g_main_context_unref(context);
  }

  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  bool is_stopped() {
    std::lock_guard lock(sink_mutex);
    return stopped;
  }

  void queue_check() {
    if (check_queued.exchange(true)) return;
    worker->post([self = shared_from_this()] { self->check(); });
  }

  // On the worker: notes the position, or reads and hands on what is new.
  void check() {
    check_queued = false;  // changes from now on queue another check
    if (is_stopped()) return;
    read_changes();
    if (!checked) {
      checked = true;
      first_check.set_value();
    }
  }

  void read_changes() {
    if (store && !store->still_at_path()) {
      // Replaced or removed: the rows committed to the old file after the
      // last one seen are news all the same, and its connection reads them
      // (unless the new file was given the old one's log index, which a
      // connection to the new file may reset under it).
      if (!store->shares_index_with_path()) read_rest_of_old_store();
      store.reset();
    }
    if (!store) {
      take_position();
      return;
    }
    // With an update sink, the last page and the changes come from one
    // snapshot of the store.
    std::optional<MessageChanges::Snapshot> snapshot;
    if (options.on_update) snapshot.emplace(*store);
    auto page = read_messages_after(*store, last, options.page_rows);
    if (!page) {
      failed(page.error());  // the same rows again at the next change or poll
      return;
    }
    succeeded();
    if (page->other_store) {
      snapshot.reset();
      // Replaced in place: take it as a new store.
      store.reset();
      queue_check();
      return;
    }
    if (!emit(page->messages, sink)) return;
    if (!new_since) new_since = last.rowid;
    last = std::move(page->last);
    // The rest after whatever else the worker was asked meanwhile; changes
    // once the new rows are all read.
    if (page->more) {
      queue_check();
      return;
    }
    read_updates();
  }

  // With an update sink: the changes to the messages up to `last`, those
  // above `new_since` being new.
  void read_updates() {
    if (!options.on_update) return;
    if (!changes_known) {
      // The earlier look failed: what the store holds now is the start.
      changes_known = static_cast<bool>(changes->baseline(*store, last.rowid));
      new_since.reset();
      return;
    }
    auto updates = changes->read(*store, new_since.value_or(last.rowid), last.rowid);
    if (!updates) {
      failed(updates.error());  // looked for again at the next check
      return;
    }
    new_since.reset();
    emit(*updates, options.on_update);
  }

  void take_position() {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
      first_position = false;  // missing: it is history when it comes back
      return;
    }
    // A store that appeared or replaced the old one may still be being
    // written: its rows are history once it has been quiet for a while.
    if (!first_position &&
        now() - last_change.load() < std::chrono::nanoseconds(options.settle).count()) {
      settle_requested = true;
      g_main_context_wakeup(context);
      return;
    }
    auto opened = StoreFile::open(path);
    if (!opened) {
      failed(opened.error());  // not readable now: the next change tries again
      return;
    }
    auto newest = newest_position(*opened);
    if (!newest) {
      failed(newest.error());
      return;
    }
    succeeded();
    last = std::move(*newest);
    store = std::move(*opened);
    first_position = false;
    new_since.reset();
    if (options.on_update) {
      // The store's messages as they are now are no change.
      changes.emplace(options.change_window);
      const auto baseline = changes->baseline(*store, last.rowid);
      changes_known = static_cast<bool>(baseline);
      if (!baseline) failed(baseline.error());
    }
  }

  void read_rest_of_old_store() {
    for (;;) {
      auto page = read_messages_after(*store, last, options.page_rows);
      if (!page) {
        failed(page.error());
        return;
      }
      if (page->other_store || !emit(page->messages, sink)) return;
      last = std::move(page->last);
      if (!page->more) return;
    }
  }

  // False once the watcher is stopped.
  bool emit(const std::vector<NewMessage>& messages, const Sink& to) {
    std::lock_guard lock(sink_mutex);
    if (stopped) return false;
    for (const NewMessage& message : messages) to(message);
    return true;
  }

  void failed(const std::string& error) {
    if (error == last_error) return;
    last_error = error;
    if (options.on_error) options.on_error(error);
  }

  void succeeded() { last_error.clear(); }

  // ---- Watcher thread ----

  static gboolean on_coalesced(gpointer data) {
    auto* self = static_cast<State*>(data);
    g_source_unref(self->pending);
    self->pending = nullptr;
    self->queue_check();
    return G_SOURCE_REMOVE;
  }

  void schedule_check(std::chrono::milliseconds delay) {
    if (pending != nullptr) return;
    pending = g_timeout_source_new(static_cast<guint>(delay.count()));
    g_source_set_callback(pending, &State::on_coalesced, this, nullptr);
    g_source_attach(pending, context);
  }

  static bool is_replacement(GFileMonitorEvent event) {
    switch (event) {
      case G_FILE_MONITOR_EVENT_DELETED:
      case G_FILE_MONITOR_EVENT_CREATED:
      case G_FILE_MONITOR_EVENT_MOVED_IN:
      case G_FILE_MONITOR_EVENT_MOVED_OUT:
      case G_FILE_MONITOR_EVENT_RENAMED:
        return true;
      default:
        return false;
    }
  }

  // Only writes and replacements count: closing a file opened for writing
  // (which every reader of the store does with the log, this one included)
  // gives "changes done" hints, and attribute changes say nothing of rows.
  static bool is_write(GFileMonitorEvent event) {
    return event == G_FILE_MONITOR_EVENT_CHANGED || is_replacement(event);
  }

  static void on_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer data) {
    if (is_write(event)) static_cast<State*>(data)->changed();
  }

  void changed() {
    last_change = now();
    schedule_check(options.coalesce);
    schedule_recheck(0);
  }

  static gboolean on_recheck(gpointer data) {
    auto* self = static_cast<State*>(data);
    self->queue_check();
    self->schedule_recheck(self->recheck_stage + 1);
    return G_SOURCE_REMOVE;
  }

  // Replaces the due recheck (if any) with the given stage's, counted from now.
  void schedule_recheck(std::size_t stage) {
    if (recheck != nullptr) {
      g_source_destroy(recheck);
      g_source_unref(recheck);
      recheck = nullptr;
    }
    if (stage >= kRechecks.size()) return;
    const auto delay = stage == 0 ? kRechecks[0] : kRechecks[stage] - kRechecks[stage - 1];
    recheck_stage = stage;
    recheck = g_timeout_source_new(static_cast<guint>(delay.count()));
    g_source_set_callback(recheck, &State::on_recheck, this, nullptr);
    g_source_attach(recheck, context);
  }

  static gboolean on_poll(gpointer data) {
    auto* self = static_cast<State*>(data);
    self->watch_files();
    self->queue_check();
    return G_SOURCE_CONTINUE;
  }

  void unwatch_files() {
    for (GFileMonitor** watch : {&db_monitor, &wal_monitor}) {
      if (*watch == nullptr) continue;
      g_signal_handlers_disconnect_by_data(*watch, this);
      g_file_monitor_cancel(*watch);
      g_object_unref(*watch);
      *watch = nullptr;
    }
  }

  // (Re)makes the monitors when the folder of the store has appeared since
  // they were made: monitors of files in a missing folder notice it late.
  void watch_files() {
    const std::string folder = path.substr(0, path.find_last_of('/') + 1);
    struct stat info {};
    const bool exists = !folder.empty() && stat(folder.c_str(), &info) == 0;
    if (db_monitor != nullptr && (folder_existed || !exists)) {
      folder_existed = folder_existed && exists;
      return;
    }
    unwatch_files();
    folder_existed = exists;
    db_monitor = monitor(path, G_CALLBACK(&State::on_changed));
    wal_monitor = monitor(path + "-wal", G_CALLBACK(&State::on_changed));
  }

  GFileMonitor* monitor(const std::string& file_path, GCallback callback) {
    GFile* file = g_file_new_for_path(file_path.c_str());
    GFileMonitor* watch = g_file_monitor_file(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
    g_object_unref(file);
    if (watch == nullptr) return nullptr;
    // Messages keeps the log open between commits, so its changes would
    // otherwise be reported at most every 800 ms.
    g_file_monitor_set_rate_limit(watch, 10);
    g_signal_connect(watch, "changed", callback, this);
    return watch;
  }

  void run() {
    g_main_context_push_thread_default(context);
    watch_files();
    GSource* poll = g_timeout_source_new(static_cast<guint>(options.poll.count()));
    g_source_set_callback(poll, &State::on_poll, this, nullptr);
    g_source_attach(poll, context);

    queue_check();  // the baseline
    while (!is_stopped()) {
      g_main_context_iteration(context, TRUE);
      if (settle_requested.exchange(false)) schedule_check(options.settle);
    }

    g_source_destroy(poll);
    g_source_unref(poll);
    if (pending != nullptr) {
      g_source_destroy(pending);
      g_source_unref(pending);
      pending = nullptr;
    }
    schedule_recheck(kRechecks.size());  // none
    unwatch_files();
    // Let the monitors' own sources finish on this context.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }
};

StoreWatcher::StoreWatcher(std::string db_path, base::SerialWorker& worker, Sink sink)
    : StoreWatcher(std::move(db_path), worker, std::move(sink), Options{}) {}

StoreWatcher::StoreWatcher(std::string db_path, base::SerialWorker& worker, Sink sink,
                           Options options)
    : state_(std::make_shared<State>()) {
  state_->path = std::move(db_path);
  state_->worker = &worker;
  state_->sink = std::move(sink);
  state_->options = options;
  state_->context = g_main_context_new();
  state_->last_change = State::now();
  ready_ = state_->first_check.get_future().share();
  thread_ = std::thread([state = state_] { state->run(); });
  pthread_setname_np(thread_.native_handle(), "chatdb-watcher");
}

StoreWatcher::~StoreWatcher() {
  {
    std::lock_guard lock(state_->sink_mutex);
    state_->stopped = true;
  }
  // Wakes the thread's loop, which then sees `stopped`.
  g_main_context_wakeup(state_->context);
  if (thread_.joinable()) thread_.join();
}

bool StoreWatcher::wait_ready(std::chrono::milliseconds timeout) const {
  return ready_.wait_for(timeout) == std::future_status::ready;
}

}  // namespace keelhaven::imessage
