#include "imessage/store_watcher.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <mutex>
#include <optional>

namespace keelhaven::imessage {
namespace {

// What tells one file from another that replaced it at the same path. Inode
// numbers are reused at once on some file systems, so the creation time is
// part of it where the system gives one.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t born_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> identify(const std::string& path) {
#if defined(__linux__)
  struct statx info {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &info) != 0) return std::nullopt;
  FileIdentity identity;
  identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  identity.inode = info.stx_ino;
  if ((info.stx_mask & STATX_BTIME) != 0) {
    identity.born_ns = info.stx_btime.tv_sec * 1000000000LL + info.stx_btime.tv_nsec;
  }
  return identity;
#else
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  FileIdentity identity{info.st_dev, info.st_ino, 0};
#if defined(__APPLE__)
  identity.born_ns = info.st_birthtimespec.tv_sec * 1000000000LL + info.st_birthtimespec.tv_nsec;
#endif
  return identity;
#endif
}

}  // namespace

struct StoreWatcher::State : std::enable_shared_from_this<State> {
  std::string path;
  base::SerialWorker* worker = nullptr;
  Sink sink;
  Options options;

  // Set from any thread.
  std::atomic<bool> check_queued{false};
  std::atomic<bool> replaced{false};
  std::atomic<bool> settle_requested{false};
  std::atomic<std::int64_t> last_change{0};  // steady-clock nanoseconds of the last change seen

  std::mutex sink_mutex;  // guards stopped; held for every sink call
  bool stopped = false;

  // The watcher thread's main context; created before the thread starts,
  // released with the state (worker tasks may still wake it).
  GMainContext* context = nullptr;
  // Watcher thread only.
  GSource* pending = nullptr;  // the coalescing timeout, while one runs
  GFileMonitor* db_monitor = nullptr;
  GFileMonitor* wal_monitor = nullptr;
  bool folder_existed = false;  // when the monitors were made

  // Worker only.
  std::promise<void> first_check;
  bool checked = false;
  bool have_baseline = false;
  StorePosition last;
  std::optional<FileIdentity> identity;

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

  // On the worker: notes the baseline, or reads and hands on what is new.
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
    const bool startup = !checked;
    const auto current = identify(path);
    if (!current) {
      have_baseline = false;  // missing: start afresh when it comes back
      return;
    }
    if (replaced.exchange(false) || current != identity) have_baseline = false;
    if (!have_baseline) {
      // A store that appeared or replaced the old one may still be being
      // written: its rows are history once it has been quiet for a while.
      if (!startup &&
          now() - last_change.load() < std::chrono::nanoseconds(options.settle).count()) {
        settle_requested = true;
        g_main_context_wakeup(context);
        return;
      }
      auto newest = newest_position(path);
      if (!newest) return;  // not readable now: the next change tries again
      last = std::move(*newest);
      identity = current;
      have_baseline = true;
      return;
    }
    auto page = read_messages_after(path, last, options.page_rows);
    if (!page) return;
    if (page->other_store) {
      // Replaced in place: take it as a new store.
      have_baseline = false;
      replaced = true;
      queue_check();
      return;
    }
    {
      std::lock_guard lock(sink_mutex);
      if (stopped) return;
      for (const NewMessage& message : page->messages) sink(message);
    }
    last = std::move(page->last);
    // The rest after whatever else the worker was asked meanwhile.
    if (page->more) queue_check();
  }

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

  static void on_db_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (is_replacement(event)) self->replaced = true;
    if (is_write(event)) self->changed();
  }

  static void on_wal_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event,
                             gpointer data) {
    if (is_write(event)) static_cast<State*>(data)->changed();
  }

  void changed() {
    last_change = now();
    schedule_check(options.coalesce);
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
    db_monitor = monitor(path, G_CALLBACK(&State::on_db_changed));
    wal_monitor = monitor(path + "-wal", G_CALLBACK(&State::on_wal_changed));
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
