// Internal to the imessage module: binary property lists (the blobs Messages
// keeps in message_summary_info and payload_data), parsed with libplist.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace keelhaven::imessage::detail::plist {

struct Free {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Handle = std::unique_ptr<void, Free>;

// Property lists larger than this are not read: Messages' own are far smaller.
inline constexpr std::size_t kMaxBytes = std::size_t{8} << 20;

// The root of the binary property list `bytes`; nothing when it is not one.
Handle parse_binary(std::string_view bytes);

// A node's value when it has that type; nothing for a null node too.
std::optional<std::int64_t> integer(plist_t node);
std::optional<std::string_view> string(plist_t node);
std::optional<std::uint64_t> uid(plist_t node);
// A dictionary's member, or null.
plist_t member(plist_t dictionary, const char* key);

}  // namespace keelhaven::imessage::detail::plist
