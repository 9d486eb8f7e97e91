// Reading the whole of the Messages database a conversation at a time, newest
// message first, in bounded pages, up to a fixed ROWID: the messages added
// after it are not part of the history. Read-only, like every read of the
// store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "imessage/imessage.h"

namespace keelhaven::imessage {

// Where a page ended: the date (as the store keeps it) and ROWID of the last
// message row it read. The next page starts just after it.
struct HistoryPosition {
  std::int64_t rowid = 0;
  std::int64_t date = 0;
  // Set when the store keeps the date as a real number (older stores).
  std::optional<double> real_date;
  friend bool operator==(const HistoryPosition&, const HistoryPosition&) = default;
};

struct HistoryPage {
  // Newest first, as get_imessage_messages gives them for the conversation.
  std::vector<IMessageMessage> messages;
  // The last row read, also when it could not be decoded; nothing when the
  // page read no row.
  std::optional<HistoryPosition> last;
  // `limit` rows were read: more may follow.
  bool more = false;
};

// The messages of the conversation `chat_id` (a chat identifier, all its
// chats) with ROWID at most `ceiling`, from the newest (`after` null) or
// from just after `after`, at most `limit` message rows. Fails with
// "Query error: ..." when the store cannot be read.
Result<HistoryPage> read_history_page(const std::string& chat_id, std::int64_t ceiling,
                                      const std::optional<HistoryPosition>& after,
                                      std::size_t limit);

// The number of messages the pages of every conversation give in all for
// `ceiling` (a message in two conversations counts twice).
Result<std::uint64_t> count_history(std::int64_t ceiling);

}  // namespace keelhaven::imessage
