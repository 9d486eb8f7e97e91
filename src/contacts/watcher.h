// AddressBookWatcher: keeps the current Contacts snapshot (contacts::current)
// in step with the address book files while the application runs.
//
// The address book folder, its Sources/ folder and each source's folder are
// watched with GIO file monitors (inotify here, FSEvents or kqueue on macOS)
// on a thread of the watcher's own with its own GLib main context. Writes to
// a store or its log start a burst; once no write has come for `quiet`, the
// files are read again on the given worker, the new snapshot is published
// and, when its names differ from the previous one's, `changed` is called
// (after the new names are in place). The first read runs at once and only
// publishes.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/serial_worker.h"

namespace keelhaven::contacts {

class AddressBookWatcher {
 public:
  // Called on the worker's thread, once per burst of changes that changed
  // the names.
  using Changed = std::function<void()>;

  struct Options {
    // Writes less than this apart are one burst.
    std::chrono::milliseconds quiet{1000};
    // A burst that goes on this long is read anyway.
    std::chrono::milliseconds longest_burst{10000};
    // The files are compared with what was read at least this often, changes
    // noticed or not (for file systems that lose change notices).
    std::chrono::milliseconds poll{5000};
  };

  // Watches the address books of the user whose home folder is `home`,
  // reading numbers without a country code in `region`. `worker` must
  // outlive the watcher.
  AddressBookWatcher(std::string home, std::string region, base::SerialWorker& worker,
                     Changed changed);
  AddressBookWatcher(std::string home, std::string region, base::SerialWorker& worker,
                     Changed changed, Options options);
  // Stops watching: no read or `changed` call runs or starts after this returns.
  ~AddressBookWatcher();
  AddressBookWatcher(const AddressBookWatcher&) = delete;
  AddressBookWatcher& operator=(const AddressBookWatcher&) = delete;

  // Waits (up to `timeout`) until the first read has been published. False
  // when the time ran out.
  bool wait_ready(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_future<void> ready_;
  std::thread thread_;
};

}  // namespace keelhaven::contacts
