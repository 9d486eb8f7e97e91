/*
 * Decides which rows are reactions, maps between a message's guid and the keys that name it, and
 * replays reaction rows into those still in force. `is_reaction_type` and `message_filter` draw
 * the same line, one on a value already read and one in SQL, so their bounds must change together.
 * `reaction_target` undoes the keys that `reaction_keys` builds.
 */
#include "imessage/reactions.h"

#include <algorithm>
#include <array>

namespace keelhaven::imessage::detail {
namespace {

constexpr std::array<const char*, 8> kKinds = {"love",      "like",     "dislike", "laugh",
                                               "emphasize", "question", "emoji",   "sticker"};
constexpr std::int64_t kPlacedSticker = 1000;
constexpr std::int64_t kFirstAdded = 2000;
constexpr std::int64_t kFirstRemoved = 3000;

std::optional<double> number_of(const SqlValue& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value.value)) {
    return static_cast<double>(*integer);
  }
  if (const auto* real = std::get_if<double>(&value.value)) return *real;
  return std::nullopt;
}

}  // namespace

bool is_reaction_type(const SqlValue& associated_message_type) {
  if (const auto* integer = std::get_if<std::int64_t>(&associated_message_type.value)) {
    return *integer == kPlacedSticker || (*integer >= kFirstAdded && *integer <= kFirstRemoved + 7);
  }
  // A real is compared unrounded, so 2000.5 counts as a reaction; NULL, text and blobs give no
  // number and so false.
  const auto number = number_of(associated_message_type);
  return number &&
         (*number == kPlacedSticker || (*number >= kFirstAdded && *number <= kFirstRemoved + 7));
}

std::string message_filter(const std::string& type_column) {
  if (type_column == "NULL") return "1";
  // A NULL type makes the inner condition NULL; coalesce turns that into 0 and NOT into 1, so the
  // row stays a message.
  return "NOT coalesce(" + type_column + " = 1000 OR " + type_column + " BETWEEN 2000 AND 3007, 0)";
}

// The result is a view into `key` and must not outlive its text. "p:0/ABC" gives "ABC"; a "p:" key
// without a slash comes back whole.
std::string_view reaction_target(std::string_view key) {
  if (key.rfind("bp:", 0) == 0) return key.substr(3);
  if (key.rfind("p:", 0) == 0) {
    const auto slash = key.find('/');
    if (slash != std::string_view::npos) return key.substr(slash + 1);
  }
  return key;
}

std::vector<std::string> reaction_keys(const std::string& guid, std::int64_t parts) {
  std::vector<std::string> keys = {guid, "bp:" + guid};
  // Part 0 is listed even when `parts` is zero or negative.
  for (std::int64_t part = 0; part < std::max<std::int64_t>(parts, 1); ++part) {
    keys.push_back("p:" + std::to_string(part) + "/" + guid);
  }
  return keys;
}

std::vector<IMessageReaction> standing_reactions(std::vector<ReactionRow> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ReactionRow& a, const ReactionRow& b) {
    return a.date != b.date ? a.date < b.date : a.rowid < b.rowid;
  });
  struct Standing {
    std::int64_t kind;  // 0...7, or -1 for a placed sticker
    // Points into `rows`, which must not be resized or reordered once the replay below has begun.
    const ReactionRow* row;
  };
  std::vector<Standing> standing;
  auto same_sender = [](const ReactionRow& a, const ReactionRow& b) {
    return a.is_from_me == b.is_from_me && (a.is_from_me || a.sender == b.sender);
  };
  for (const ReactionRow& row : rows) {
    if (row.type == kPlacedSticker) {
      standing.push_back({-1, &row});
      continue;
    }
    const bool removal = row.type >= kFirstRemoved;
    const std::int64_t kind = row.type - (removal ? kFirstRemoved : kFirstAdded);
    if (kind < 0 || kind >= static_cast<std::int64_t>(kKinds.size())) continue;
    // Erasing before adding puts a replaced reaction at the end, in the place of its new date.
    // Type 3001 gives kind 1 and just erases that sender's like.
    std::erase_if(standing,
                  [&](const Standing& s) { return s.kind == kind && same_sender(*s.row, row); });
    if (!removal) standing.push_back({kind, &row});
  }
  std::vector<IMessageReaction> out;
  out.reserve(standing.size());
  for (const Standing& s : standing) {
    IMessageReaction reaction;
    reaction.type = kKinds[static_cast<std::size_t>(s.kind < 0 ? 7 : s.kind)];
    if (s.kind == 6) reaction.emoji = s.row->emoji;
    reaction.is_from_me = s.row->is_from_me;
    if (!s.row->is_from_me) reaction.sender = s.row->sender;
    reaction.timestamp = apple_timestamp_to_iso(s.row->date);
    out.push_back(std::move(reaction));
  }
  return out;
}

}  // namespace keelhaven::imessage::detail
