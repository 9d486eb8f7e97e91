// The iMessage cloud copy: the "imessage" outbox, the history upload that
// runs in its background, and the live upload of the store's new and changed
// messages. The page decides when it runs: uploads begin with the first
// run_sync after configure_sync, go on with every later settings, and pause
// at mark_sync_offline until the next run_sync. New and changed messages are
// queued (on disk) from the first run_sync on, also while paused; what
// arrived before it, or while the application was closed, is caught up by
// the history source.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/serial_worker.h"
#include "imessage/new_messages.h"
#include "supabase_sync/imessage_history.h"
#include "supabase_sync/outbox.h"
#include "supabase_sync/supabase_sync.h"

namespace keelhaven {

class CloudCopy {
 public:
  struct Options {
    supabase_sync::OutboxOptions outbox;
    supabase_sync::HistoryOptions history;
  };
  // Events for the page ("imessage-sync-progress" and its payload); called on
  // the outbox's sender thread and the run's.
  using Emit = std::function<void(const char* event, const Json& payload)>;

  // Keeps its outbox and the history's position under `folder`; opens them at
  // the first run.
  CloudCopy(std::filesystem::path folder, Emit emit);
  CloudCopy(std::filesystem::path folder, Emit emit, Options options);
  // Stops the uploads; what is queued stays on disk for the next start.
  ~CloudCopy();
  CloudCopy(const CloudCopy&) = delete;
  CloudCopy& operator=(const CloudCopy&) = delete;

  // configure_sync: a running copy carries on with the new settings at once
  // (handed over from the copy's worker: this returns without waiting).
  void configure(const supabase_sync::SupabaseConfig& settings);
  // run_sync: starts or resumes the uploads with `settings`, then sends the
  // conversations that changed since the previous run and the status record.
  // Answers "Synced N conversations, M messages", M being the messages the
  // copy stored since the previous run. When the outbox cannot be had
  // (another instance of the application holds it), the run is the one of
  // run_imessage_sync instead.
  Result<std::string> run(const supabase_sync::SupabaseConfig& settings,
                          const supabase_sync::ProgressCallback& progress = nullptr);
  // mark_sync_offline: sending stops until the next run.
  void pause();
  // For the application's quit: the sender stops (a request under way is
  // abandoned; what is queued stays on disk) and nothing more is queued.
  void stop();

  // The store watcher's news (on its worker): a new message, a changed one.
  void on_new(const imessage::NewMessage& news);
  void on_update(const imessage::NewMessage& news);

  // For tests: the outbox once the first run opened it.
  supabase_sync::Outbox* outbox();
  // Waits until every live message handed in so far is queued.
  bool wait_live_queued(std::chrono::milliseconds timeout);

 private:
  void configure_now(const supabase_sync::SupabaseConfig& settings);
  Result<void> open_locked();
  void flush_live();
  void report(const supabase_sync::HistoryProgress& progress);

  const std::filesystem::path folder_;
  const Emit emit_;
  const Options options_;

  std::mutex mutex_;  // guards everything below but the progress, the worker and counters
  // Shared with a live flush under way, which queues outside the lock.
  std::shared_ptr<supabase_sync::Outbox> outbox_;
  bool stopped_ = false;
  std::shared_ptr<supabase_sync::IMessageHistory> history_;
  std::optional<supabase_sync::SupabaseConfig> settings_;  // of the last run or configure
  bool live_ = false;                                      // new and changed messages are queued
  bool broken_ = false;   // a live message could not be queued: left to the next start
  bool running_ = false;  // sending (between a run and a pause)
  std::vector<imessage::NewMessage> pending_;      // news not yet queued
  std::vector<imessage::NewMessage> pending_new_;  // of them, the new ones
  bool flush_posted_ = false;

  std::mutex progress_mutex_;  // guards last_progress_
  std::chrono::steady_clock::time_point last_progress_{};

  std::mutex run_mutex_;  // one run at a time; guards stored_rows_
  supabase_sync::StoredConversationRows stored_rows_;
  std::atomic<std::uint64_t> stored_messages_{0};  // since the previous run
  base::SerialWorker worker_{"cloud-copy"};  // queues live news and hands settings over, in order
};

}  // namespace keelhaven
