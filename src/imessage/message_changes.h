// Changes to messages already in the Messages database, for live update
// events: a reaction added or removed, an edit, an unsend, a delivery change
// of the user's own messages (sent, delivered, read, failed). Read-only,
// like every read of the store.
//
// What it keeps between looks is bounded: high-water marks of date_edited,
// date_retracted and (own messages) date_delivered and date_read, with the
// rows that reached each mark; the own messages that failed; the reaction
// rows and their targets. Only the newest `window` message rows are looked
// at: a change to an older row (a read receipt weeks later) is not seen. A
// reaction row arriving, changing or going counts as a change of its target,
// whatever the target's age.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "imessage/new_messages.h"

namespace keelhaven::imessage {

class MessageChanges {
 public:
  explicit MessageChanges(std::int64_t window = 5000) : window_(window) {}

  // One read snapshot of the store's connection while it lives: the new rows
  // read meanwhile and the changes looked for then see the same state of the
  // store, so that a change committed in between is not seen half (a
  // reaction's deletion without the row that replaced it).
  class Snapshot {
   public:
    explicit Snapshot(StoreFile& store);
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

   private:
    sqlite3* db_;
    bool open_ = false;
  };

  // Takes the store, up to ROWID `last`, as it is: none of it is a change.
  // On the watcher's connection to it, or on the calling thread's to `path`.
  Result<void> baseline(StoreFile& store, std::int64_t last);
  Result<void> baseline(const std::string& path, std::int64_t last);

  // The messages up to ROWID `last` whose shown state changed since the last
  // look, in ascending ROWID, each once per chat and as get_imessage_messages
  // gives it for that chat. Rows above `new_after` are new (reported as new
  // messages, with their state): their state is noted, not reported. Fails
  // as the reads do; the state is then as before.
  Result<std::vector<NewMessage>> read(StoreFile& store, std::int64_t new_after, std::int64_t last);
  Result<std::vector<NewMessage>> read(const std::string& path, std::int64_t new_after,
                                       std::int64_t last);

 private:
  struct Mark {
    std::int64_t value = 0;
    std::set<std::int64_t> at_value;  // rows whose value is `value`
    bool is_news(std::int64_t rowid, std::int64_t v) const;
    void note(std::int64_t rowid, std::int64_t v);
  };
  struct Reaction {
    std::int64_t type = 0;
    std::string target;  // the target's guid
    friend bool operator==(const Reaction&, const Reaction&) = default;
  };
  // Reads what changed (into `changed`, by ROWID, and `targets`, by guid) and
  // moves the state on. With `report` false, only the state.
  Result<std::vector<NewMessage>> look(sqlite3* db, std::int64_t new_after, std::int64_t last,
                                       bool report);

  std::int64_t window_;
  Mark edited_;
  Mark retracted_;
  Mark delivered_;
  Mark read_;
  std::set<std::int64_t> failed_;
  std::map<std::int64_t, Reaction> reactions_;
};

}  // namespace keelhaven::imessage
