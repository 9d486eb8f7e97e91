// Internal to the imessage module: decoder of message.message_summary_info,
// the binary property list in which Messages keeps what happened to a sent
// message after the fact. The members read here:
//   ec   { "<part>": [ { "d": date, "t": archived text, ... }, ... ] }
//        the earlier versions of each edited part, oldest first;
//   rp   [ <part>, ... ]  the parts the sender unsent;
//   otr  { "<part>": { "lo": start, "le": length } }  the message's parts
//        and where each began in the original text.
// Parts are numbered from 0: the text runs and the attachments of a message.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>

namespace keelhaven::imessage::detail {

struct SummaryInfo {
  std::map<std::int64_t, std::size_t> edits;  // part -> earlier versions kept
  std::set<std::int64_t> unsent_parts;
  std::set<std::int64_t> parts;  // the parts `otr` names

  bool edited() const { return !edits.empty(); }
  // True when nothing of the message is left standing: every part `otr`
  // names is unsent, or (when it names none) some part is unsent and the
  // message has no body left.
  bool wholly_unsent(bool body_left) const;
};

// Nothing when `plist` is not a binary property list holding a dictionary.
// Members of another shape are ignored.
std::optional<SummaryInfo> decode_summary_info(std::string_view plist);

}  // namespace keelhaven::imessage::detail
