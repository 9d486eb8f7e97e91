#include "main/cloud_copy.h"

#include <cstdio>
#include <future>
#include <map>
#include <utility>

namespace keelhaven {
namespace {

constexpr const char* kPlatform = "imessage";
constexpr std::chrono::milliseconds kProgressInterval{100};

// "imsg_<ROWID>" -> ROWID (0 when it is not that form).
std::int64_t rowid_of(const std::string& id) {
  if (id.rfind("imsg_", 0) != 0) return 0;
  try {
    return std::stoll(id.substr(5));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

CloudCopy::CloudCopy(std::filesystem::path folder, Emit emit)
    : CloudCopy(std::move(folder), std::move(emit), Options{}) {}

CloudCopy::CloudCopy(std::filesystem::path folder, Emit emit, Options options)
    : folder_(std::move(folder)), emit_(std::move(emit)), options_(options) {}

CloudCopy::~CloudCopy() { stop(); }

void CloudCopy::stop() {
  std::shared_ptr<supabase_sync::Outbox> outbox;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    live_ = false;
    running_ = false;
    outbox = std::move(outbox_);
  }
  // The sender stops when the last holder lets it go (here, or a live flush
  // under way once it has queued).
  outbox.reset();
}

Result<void> CloudCopy::open_locked() {
  if (stopped_) return fail("The application is quitting");
  if (outbox_) return {};
  auto history = TRY(supabase_sync::IMessageHistory::open(folder_ / "history", options_.history));
  auto outbox = TRY(supabase_sync::Outbox::open(folder_ / "outbox", kPlatform, options_.outbox));
  outbox->set_listener([this](const supabase_sync::OutboxEvent& event) {
    if (event.kind == supabase_sync::OutboxEvent::Kind::kStored) stored_messages_ += event.messages;
    if (event.kind == supabase_sync::OutboxEvent::Kind::kRefused)
      std::fprintf(stderr, "iMessage cloud copy: refused: %s\n", event.error.c_str());
  });
  history->set_progress_listener(
      [this](const supabase_sync::HistoryProgress& progress) { report(progress); });
  // Small conversations go queued, many to a request. The outbox outlives
  // the history's use of it (the sender that asks the history stops first).
  supabase_sync::Outbox* sender = outbox.get();
  history->set_queue([sender](std::vector<supabase_sync::OutboxEntry> entries) -> Result<void> {
    TRY(sender->push(std::move(entries)));
    sender->kick_background();
    return {};
  });
  history_ = std::move(history);
  outbox_ = std::shared_ptr<supabase_sync::Outbox>(std::move(outbox));
  return {};
}

void CloudCopy::report(const supabase_sync::HistoryProgress& progress) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(progress_mutex_);
    if (!progress.complete && now - last_progress_ < kProgressInterval) return;
    last_progress_ = now;
  }
  if (emit_) {
    emit_("imessage-sync-progress",
          Json{{"phase", "history"}, {"done", progress.done}, {"total", progress.total}});
  }
}

void CloudCopy::configure(const supabase_sync::SupabaseConfig& settings) {
  // Called on the window's thread: the history may hold its lock through a
  // read of the store, so the settings are handed over from the worker.
  worker_.post([this, settings] { configure_now(settings); });
}

void CloudCopy::configure_now(const supabase_sync::SupabaseConfig& settings) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
  if (!running_ || !outbox_) return;
  history_->set_account(settings.url, settings.user_id);
  outbox_->set_settings(settings);
}

Result<std::string> CloudCopy::run(const supabase_sync::SupabaseConfig& settings,
                                   const supabase_sync::ProgressCallback& progress) {
  bool start_live = false;
  std::shared_ptr<supabase_sync::IMessageHistory> history;
  std::optional<std::string> unopened;
  {
    std::lock_guard lock(mutex_);
    if (auto opened = open_locked(); !opened) unopened = opened.error();
    if (unopened && stopped_) return fail(*unopened);
  }
  if (unopened) {
    // Another instance holds the outbox (or the folder cannot be made): this
    // run uploads what a run without the copy does.
    std::fprintf(stderr, "iMessage cloud copy: %s\n", unopened->c_str());
    return supabase_sync::run_imessage_sync(settings, progress);
  }
  {
    std::lock_guard lock(mutex_);
    if (!history_) return fail("The application is quitting");
    settings_ = settings;
    history_->set_account(settings.url, settings.user_id);
    start_live = !live_;
    // News is queued from now on; what came before is the catch-up's.
    live_ = true;
    history = history_;
  }
  if (start_live) {
    if (auto caught = history->catch_up(); !caught) {
      std::fprintf(stderr, "iMessage cloud copy: %s\n", caught.error().c_str());
      std::lock_guard lock(mutex_);
      live_ = false;
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (!outbox_) return fail("The application is quitting");
    running_ = true;
    outbox_->set_settings(settings);
    outbox_->set_background(history_);
    if (emit_) {
      const auto now = history_->progress();
      emit_("imessage-sync-progress",
            Json{{"phase", "history"}, {"done", now.done}, {"total", now.total}});
    }
  }
  std::lock_guard run(run_mutex_);
  const std::uint64_t messages = stored_messages_.exchange(0);
  auto answer = supabase_sync::run_imessage_changes(settings, stored_rows_, messages, progress);
  if (!answer) stored_messages_ += messages;
  return answer;
}

void CloudCopy::pause() {
  std::lock_guard lock(mutex_);
  running_ = false;
  if (outbox_) outbox_->set_settings(std::nullopt);
}

void CloudCopy::on_new(const imessage::NewMessage& news) {
  std::lock_guard lock(mutex_);
  if (!live_) return;
  pending_.push_back(news);
  pending_new_.push_back(news);
  if (!flush_posted_) {
    flush_posted_ = true;
    worker_.post([this] { flush_live(); });
  }
}

void CloudCopy::on_update(const imessage::NewMessage& news) {
  std::lock_guard lock(mutex_);
  if (!live_) return;
  pending_.push_back(news);
  if (!flush_posted_) {
    flush_posted_ = true;
    worker_.post([this] { flush_live(); });
  }
}

void CloudCopy::flush_live() {
  std::vector<imessage::NewMessage> news;
  std::vector<imessage::NewMessage> fresh;
  std::optional<supabase_sync::SupabaseConfig> settings;
  std::shared_ptr<supabase_sync::Outbox> outbox;
  std::shared_ptr<supabase_sync::IMessageHistory> history;
  {
    std::lock_guard lock(mutex_);
    news.swap(pending_);
    fresh.swap(pending_new_);
    flush_posted_ = false;
    settings = settings_;
    outbox = outbox_;
    history = history_;
  }
  if (news.empty() || !settings || !outbox) return;
  // The conversations as they are now: their rows, and the status totals.
  std::map<std::string, nlohmann::json> rows;
  auto read = supabase_sync::read_conversation_rows(settings->user_id);
  if (read)
    rows = std::move(*read);
  else
    std::fprintf(stderr, "iMessage cloud copy: %s\n", read.error().c_str());
  auto entries = supabase_sync::entries_for(news, rows, settings->user_id);
  if (read && !entries.empty()) {
    std::uint64_t unread = 0;
    for (const auto& [contact, row] : rows)
      unread += static_cast<std::uint64_t>(std::max<std::int64_t>(0, row.value("unread_count", 0)));
    entries.back().status =
        supabase_sync::status_row(settings->user_id, kPlatform, true, rows.size(), unread);
  }
  // The history's conversation rows are older than these from now on.
  if (history) history->forget_conversations();
  auto pushed = entries.empty() ? Result<void>{} : outbox->push(std::move(entries));
  std::lock_guard lock(mutex_);
  if (!pushed) {
    // Left to the catch-up of the next start.
    std::fprintf(stderr, "iMessage cloud copy: %s\n", pushed.error().c_str());
    broken_ = true;
    return;
  }
  if (broken_ || !read) {
    broken_ = true;
    return;
  }
  // The watcher gives new messages in ascending ROWID: the last is the mark.
  if (!fresh.empty() && history)
    history->note_live({rowid_of(fresh.back().message.id), fresh.back().message.guid});
}

supabase_sync::Outbox* CloudCopy::outbox() {
  std::lock_guard lock(mutex_);
  return outbox_.get();
}

bool CloudCopy::wait_live_queued(std::chrono::milliseconds timeout) {
  // The worker runs its tasks in order: once this one ran, every flush
  // posted before it has queued its news.
  auto reached = std::make_shared<std::promise<void>>();
  auto future = reached->get_future();
  worker_.post([reached] { reached->set_value(); });
  return future.wait_for(timeout) == std::future_status::ready;
}

}  // namespace keelhaven
