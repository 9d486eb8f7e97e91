#include "contacts/watcher.h"

#include <gio/gio.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "contacts/contacts.h"

namespace keelhaven::contacts {
namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t ns(std::chrono::milliseconds value) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(value).count();
}

// What the files looked like: each store's and log's identity, size and
// modification time. Equal fingerprints mean nothing was written.
std::string fingerprint(const std::string& home) {
  std::string out;
  for (const std::string& file : address_book_files(home)) {
    for (const std::string& path : {file, file + "-wal"}) {
      struct stat info {};
      out += path;
      if (stat(path.c_str(), &info) == 0) {
        out += ':' + std::to_string(info.st_ino) + ':' + std::to_string(info.st_size) + ':' +
               std::to_string(info.st_mtim.tv_sec) + '.' + std::to_string(info.st_mtim.tv_nsec);
      }
      out += '\n';
    }
  }
  return out;
}

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

struct AddressBookWatcher::State : std::enable_shared_from_this<State> {
  std::string home;
  std::string region;
  base::SerialWorker* worker = nullptr;
  Changed changed;
  Options options;

  std::atomic<bool> read_queued{false};

  std::mutex stop_mutex;  // guards stopped; held for every read's publishing and `changed` call
  bool stopped = false;

  // The watcher thread's main context; created before the thread starts,
  // released with the state.
  GMainContext* context = nullptr;
  // Watcher thread only.
  std::map<std::string, GFileMonitor*> monitors;  // by folder
  GSource* pending = nullptr;                     // the end-of-burst timeout, while one runs
  std::int64_t burst_start = 0;                   // steady ns; 0 when no burst runs
  std::int64_t last_write = 0;
  std::string polled_fingerprint;  // what the last periodic look saw

  // Worker only.
  std::promise<void> first_read;
  bool have_read = false;
  std::shared_ptr<const AddressBook> last_book;

  std::mutex fingerprint_mutex;  // guards read_fingerprint
  std::string read_fingerprint;  // of the files when they were last read

  ~State() {
    if (context != nullptr) g_main_context_unref(context);
  }

  bool is_stopped() {
    std::lock_guard lock(stop_mutex);
    return stopped;
  }

  void queue_read() {
    if (read_queued.exchange(true)) return;
    worker->post([self = shared_from_this()] { self->read(); });
  }

  // ---- Worker ----

  void read() {
    read_queued = false;  // changes from now on queue another read
    if (is_stopped()) return;
    const std::string files = fingerprint(home);
    {
      std::lock_guard lock(fingerprint_mutex);
      if (have_read && files == read_fingerprint) return;
    }
    auto book = std::make_shared<const AddressBook>(read_address_books(home, region));
    std::lock_guard lock(stop_mutex);
    if (stopped) return;
    {
      std::lock_guard fingerprint_lock(fingerprint_mutex);
      read_fingerprint = files;
    }
    const bool differs = !last_book || !(*last_book == *book);
    last_book = book;
    publish(std::move(book));
    if (!have_read) {
      have_read = true;
      first_read.set_value();
    } else if (differs && changed) {
      changed();
    }
  }

  // ---- Watcher thread ----

  static gboolean on_burst_timeout(gpointer data) {
    auto* self = static_cast<State*>(data);
    g_source_unref(self->pending);
    self->pending = nullptr;
    self->burst_check();
    return G_SOURCE_REMOVE;
  }

  void schedule(std::int64_t delay_ns) {
    if (pending != nullptr) return;
    const auto ms = static_cast<guint>(std::max<std::int64_t>(delay_ns / 1000000 + 1, 1));
    pending = g_timeout_source_new(ms);
    g_source_set_callback(pending, &State::on_burst_timeout, this, nullptr);
    g_source_attach(pending, context);
  }

  void burst_check() {
    const std::int64_t now = now_ns();
    const std::int64_t quiet_left = last_write + ns(options.quiet) - now;
    if (quiet_left > 0 && now - burst_start < ns(options.longest_burst)) {
      schedule(quiet_left);
      return;
    }
    burst_start = 0;
    update_monitors();
    queue_read();
  }

  void written() {
    last_write = now_ns();
    if (burst_start == 0) burst_start = last_write;
    schedule(ns(options.quiet));
  }

  static void on_changed(GFileMonitor*, GFile* file, GFile*, GFileMonitorEvent event,
                         gpointer data) {
    switch (event) {
      case G_FILE_MONITOR_EVENT_CHANGED:
      case G_FILE_MONITOR_EVENT_CREATED:
      case G_FILE_MONITOR_EVENT_DELETED:
      case G_FILE_MONITOR_EVENT_MOVED_IN:
      case G_FILE_MONITOR_EVENT_MOVED_OUT:
      case G_FILE_MONITOR_EVENT_RENAMED:
        break;
      default:
        // "Changes done" follows every close of a file opened for writing
        // (readers of a store included), and attributes say nothing of cards.
        return;
    }
    char* name = g_file_get_basename(file);
    const std::string base = name != nullptr ? name : "";
    g_free(name);
    // Readers write to the shared-memory index too.
    if (ends_with(base, "-shm")) return;
    static_cast<State*>(data)->written();
  }

  // A change that no monitor reported is a write when the files differ both
  // from what was read and from what the previous look saw.
  static gboolean on_poll(gpointer data) {
    auto* self = static_cast<State*>(data);
    self->update_monitors();
    std::string files = fingerprint(self->home);
    bool differs = false;
    {
      std::lock_guard lock(self->fingerprint_mutex);
      differs = files != self->read_fingerprint && files != self->polled_fingerprint;
    }
    self->polled_fingerprint = std::move(files);
    if (differs) self->written();
    return G_SOURCE_CONTINUE;
  }

  // Watches the address book folder, its Sources/ and each source's folder,
  // those that exist now.
  void update_monitors() {
    const std::string folder = address_book_folder(home);
    std::set<std::string> wanted;
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) wanted.insert(folder);
    const std::string sources = folder + "/Sources";
    if (std::filesystem::is_directory(sources, error)) {
      wanted.insert(sources);
      for (std::filesystem::directory_iterator it(sources, error), end; !error && it != end;
           it.increment(error)) {
        if (it->is_directory(error)) wanted.insert(it->path().string());
      }
    }
    for (auto it = monitors.begin(); it != monitors.end();) {
      if (wanted.count(it->first) != 0) {
        ++it;
        continue;
      }
      stop_monitor(it->second);
      it = monitors.erase(it);
    }
    for (const std::string& path : wanted) {
      if (monitors.count(path) != 0) continue;
      GFile* file = g_file_new_for_path(path.c_str());
      GFileMonitor* watch =
          g_file_monitor_directory(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
      g_object_unref(file);
      if (watch == nullptr) continue;
      g_file_monitor_set_rate_limit(watch, 10);
      g_signal_connect(watch, "changed", G_CALLBACK(&State::on_changed), this);
      monitors.emplace(path, watch);
    }
  }

  void stop_monitor(GFileMonitor* watch) {
    g_signal_handlers_disconnect_by_data(watch, this);
    g_file_monitor_cancel(watch);
    g_object_unref(watch);
  }

  void run() {
    g_main_context_push_thread_default(context);
    update_monitors();
    GSource* poll = g_timeout_source_new(static_cast<guint>(options.poll.count()));
    g_source_set_callback(poll, &State::on_poll, this, nullptr);
    g_source_attach(poll, context);

    queue_read();  // the first snapshot
    while (!is_stopped()) g_main_context_iteration(context, TRUE);

    g_source_destroy(poll);
    g_source_unref(poll);
    if (pending != nullptr) {
      g_source_destroy(pending);
      g_source_unref(pending);
      pending = nullptr;
    }
    for (auto& [path, watch] : monitors) stop_monitor(watch);
    monitors.clear();
    // Let the monitors' own sources finish on this context.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }
};

AddressBookWatcher::AddressBookWatcher(std::string home, std::string region,
                                       base::SerialWorker& worker, Changed changed)
    : AddressBookWatcher(std::move(home), std::move(region), worker, std::move(changed),
                         Options{}) {}

AddressBookWatcher::AddressBookWatcher(std::string home, std::string region,
                                       base::SerialWorker& worker, Changed changed, Options options)
    : state_(std::make_shared<State>()) {
  state_->home = std::move(home);
  state_->region = std::move(region);
  state_->worker = &worker;
  state_->changed = std::move(changed);
  state_->options = options;
  state_->context = g_main_context_new();
  ready_ = state_->first_read.get_future().share();
  thread_ = std::thread([state = state_] { state->run(); });
  pthread_setname_np(thread_.native_handle(), "contacts-watch");
}

AddressBookWatcher::~AddressBookWatcher() {
  {
    std::lock_guard lock(state_->stop_mutex);
    state_->stopped = true;
  }
  // Wakes the thread's loop, which then sees `stopped`.
  g_main_context_wakeup(state_->context);
  if (thread_.joinable()) thread_.join();
}

bool AddressBookWatcher::wait_ready(std::chrono::milliseconds timeout) const {
  return ready_.wait_for(timeout) == std::future_status::ready;
}

}  // namespace keelhaven::contacts
