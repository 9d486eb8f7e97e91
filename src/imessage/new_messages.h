// Reading the messages added to the Messages database since a given ROWID,
// for live new-message events. Read-only, like every read of the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "imessage/imessage.h"

struct sqlite3;

namespace keelhaven::imessage {

// One message of one chat, as get_imessage_messages gives it for that chat.
struct NewMessage {
  std::string chat_id;  // the chat's chat_identifier
  IMessageMessage message;
};

// The newest message seen: its ROWID and guid (which tells one store from
// another that replaced it).
struct StorePosition {
  std::int64_t rowid = 0;
  std::string guid;
};

struct NewMessages {
  // In ascending ROWID; a message in several chats once per chat, in chat
  // ROWID order. Messages without a chat or with unreadable columns are
  // left out.
  std::vector<NewMessage> messages;
  // The last message looked at (`after` when there was none).
  StorePosition last;
  // True when `max_rows` rows were looked at: more may follow.
  bool more = false;
  // True when the store is not the one `after` was taken from: the message
  // at `after` has another guid, or the store never reached its ROWID.
  // Nothing else is read then.
  bool other_store = false;
};

class MessageChanges;

// A read-only connection to the store file at a path, kept open: it goes on
// reading that file after the path names another one or none (an open file
// stays readable after it was replaced or removed).
class StoreFile {
 public:
  // Fails with "Failed to open chat.db: " and SQLite's message.
  static Result<StoreFile> open(const std::string& path);
  StoreFile(StoreFile&& other) noexcept;
  StoreFile& operator=(StoreFile&& other) noexcept;
  ~StoreFile();

  // True while its path still names the file it reads.
  bool still_at_path() const;
  // True when the index of the file's log (`path`-shm), which the connection
  // maps, is still the file at the path. Once the path names another store,
  // a connection to that one may reset the index at any moment and reading
  // through this one would fault: it must not read again.
  bool shares_index_with_path() const;

 private:
  struct Impl;
  explicit StoreFile(std::unique_ptr<Impl> impl);
  friend class MessageChanges;  // looks for changes on the same connection
  sqlite3* connection() const;
  friend Result<StorePosition> newest_position(StoreFile& store);
  friend Result<NewMessages> read_messages_after(StoreFile& store, const StorePosition& after,
                                                 std::size_t max_rows);
  std::unique_ptr<Impl> impl_;
};

// The newest message of the store (ROWID 0 when it has none). Fails with
// "Query error: " and SQLite's message when the store cannot be read.
Result<StorePosition> newest_position(StoreFile& store);
Result<StorePosition> newest_position(const std::string& path);

// The messages with ROWID above `after`, at most `max_rows` message rows.
// All or nothing: a row that cannot be read fails the whole page
// ("Query error: " and SQLite's message).
Result<NewMessages> read_messages_after(StoreFile& store, const StorePosition& after,
                                        std::size_t max_rows);
Result<NewMessages> read_messages_after(const std::string& path, const StorePosition& after,
                                        std::size_t max_rows);

}  // namespace keelhaven::imessage
