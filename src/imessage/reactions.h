// Internal to the imessage module: reactions. Messages stores each reaction
// as a row of its own in `message`, naming its target in
// associated_message_guid ("p:<part>/<guid>", "bp:<guid>" or the bare guid)
// and its kind in associated_message_type:
//   1000        a sticker placed on the message
//   2000-2007   a reaction added: love, like, dislike, laugh, emphasize,
//               question, emoji (in associated_message_emoji), sticker
//   3000-3007   the reaction of the same kind by the same sender removed
// Rows of these types (and the rest of 2000-3007) are not messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imessage/imessage.h"
#include "imessage/store.h"

namespace keelhaven::imessage::detail {

// True for the values of associated_message_type that make a row a
// reaction: a number equal to 1000 or within 2000...3007, as SQLite compares
// (exactly what `reaction_filter` keeps out).
bool is_reaction_type(const SqlValue& associated_message_type);

// An SQL condition, true for the rows of `alias` that are messages (not
// reactions). `type_column` is the associated_message_type column, or "NULL"
// for a store without one.
std::string message_filter(const std::string& type_column);

// The guid of the message a reaction names.
std::string_view reaction_target(std::string_view associated_message_guid);

// The associated_message_guid values that may name the message `guid` with
// `parts` parts.
std::vector<std::string> reaction_keys(const std::string& guid, std::int64_t parts);

// One reaction row.
struct ReactionRow {
  std::int64_t rowid = 0;
  std::int64_t type = 0;  // associated_message_type
  std::optional<std::string> emoji;
  std::optional<std::string> sender;  // handle of the row, for others' reactions
  bool is_from_me = false;
  double date = 0;
};

// The reactions standing after `rows` (in any order), oldest first: the rows
// are taken in date order (then ROWID); an added reaction replaces the one
// of its kind the same sender had, a removal takes it away; placed stickers
// (1000) each stay.
std::vector<IMessageReaction> standing_reactions(std::vector<ReactionRow> rows);

}  // namespace keelhaven::imessage::detail
