// Internal to the imessage module: the rows Messages writes for what happens
// to a conversation rather than in it. message.item_type says what (0 is an
// ordinary message), group_action_type how:
//   (1, 0) a member added, (1, 1) a member removed (other_handle: whom)
//   (2, any) the conversation named group_title (unnamed when it is empty)
//   (3, 0) the author left, (3, 1) the group photo changed, (3, 2) removed
//   4 location sharing, 5 an audio message kept, 6 SharePlay, and others.
// The author is the row's handle, or the user for is_from_me rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "imessage/imessage.h"

namespace keelhaven::imessage::detail {

bool is_group_event(std::int64_t item_type);

// The event of a row with a non-zero item_type. `actor` is null for the
// user's own rows.
IMessageEvent group_event(std::int64_t item_type, std::int64_t group_action_type,
                          std::optional<std::string> actor, std::optional<std::string> target,
                          std::optional<std::string> title);

// An English sentence for `event`, e.g. "+15551230001 named the conversation
// “Porto trip”" or "You left the conversation". An event without an actor is
// the user's when `by_user`, else someone's the store does not name.
std::string describe(const IMessageEvent& event, std::int64_t item_type, bool by_user);

}  // namespace keelhaven::imessage::detail
