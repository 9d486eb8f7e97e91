// StoreWatcher: notices messages added to the Messages database while the
// application runs and hands each one to a sink, in ascending ROWID.
//
// chat.db and chat.db-wal are watched with GIO file monitors (inotify here,
// FSEvents or kqueue on macOS) on a thread of the watcher's own with its own
// GLib main context, so it behaves the same whether or not a window's main
// loop runs. Changes close together make one check; a check runs on the given
// worker (the one that runs the application's other Messages reads), reads
// the rows above the last ROWID seen, a page at a time, and moves past them.
// The first check only notes the highest ROWID, so old messages are never
// reported; so does the first check after the file was replaced or came back
// after missing, once it has been quiet for a moment (a store being restored
// or rebuilt is history, not news).
//
// With an update sink, it also reports messages already in the store that
// changed (a reaction added or taken back, an edit, an unsend, a delivery
// change of the user's own messages; see message_changes.h), once per change
// and chat, after the new messages of the same check. Reaction rows are never
// new messages: they are changes of their target. Read flags of received
// messages report nothing.
//
// The watcher keeps a read-only connection to the file it took its position
// from. When that file is replaced or removed, the rows committed to it after
// the last one seen are still read through that connection (an open file
// stays readable) before the watcher starts over on the new file. A read that
// fails moves the position nowhere: the same rows are read again at the next
// change or poll. Commits become readable a moment after the writes the
// monitors report, so a burst of changes is checked again shortly after it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/serial_worker.h"
#include "imessage/message_changes.h"
#include "imessage/new_messages.h"

namespace keelhaven::imessage {

class StoreWatcher {
 public:
  // Called on the worker's thread, once per new message and chat.
  using Sink = std::function<void(const NewMessage&)>;

  struct Options {
    // Changes within this time after the first one make a single check.
    std::chrono::milliseconds coalesce{10};
    // A check at least this often, changes noticed or not (a safety net for
    // file systems that lose change notices).
    std::chrono::milliseconds poll{5000};
    // Message rows read per query; the worker runs queued reads between pages.
    std::size_t page_rows = 200;
    // How long a store that appeared or replaced the old one must be left
    // unchanged before its rows count as history.
    std::chrono::milliseconds settle{500};
    // Called on the worker's thread when a read of the store fails, with its
    // error text; not again for the same text until a read succeeded.
    std::function<void(const std::string&)> on_error = nullptr;
    // Called on the worker's thread, once per changed message and chat (the
    // message as it is now). Without it, changes are not looked for.
    Sink on_update = nullptr;
    // How many of the newest message rows are looked at for changes.
    std::int64_t change_window = 5000;
  };

  // Starts watching `db_path`. `worker` must outlive the watcher.
  StoreWatcher(std::string db_path, base::SerialWorker& worker, Sink sink);
  StoreWatcher(std::string db_path, base::SerialWorker& worker, Sink sink, Options options);
  // Stops watching: no sink call runs or starts after this returns.
  ~StoreWatcher();

  // Waits (up to `timeout`) until the first check has run: from then on,
  // every message added is reported. False when the time ran out.
  bool wait_ready(std::chrono::milliseconds timeout) const;
  StoreWatcher(const StoreWatcher&) = delete;
  StoreWatcher& operator=(const StoreWatcher&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_future<void> ready_;
  std::thread thread_;
};

}  // namespace keelhaven::imessage
