// Internal to the imessage module: what the page shows of a message drawn by
// a Messages extension ("balloon"): an app's message or a link preview. Their
// message.payload_data is an NSKeyedArchiver archive, a binary property list
//   { "$archiver": "NSKeyedArchiver", "$top": { "root": UID },
//     "$objects": [ "$null", ... ] }
// whose objects name each other by UID (an index into $objects); a
// dictionary is { "NS.keys": [UID...], "NS.objects": [UID...] }, a URL
// { "NS.relative": UID, "NS.base": UID }.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keelhaven::imessage::detail {

// The bundle id of the app behind `balloon_bundle_id`: the third field of
// "com.apple.messages.MSMessageExtensionBalloonPlugin:<team>:<bundle>", the
// whole id for the system's other extensions. Nothing for link previews.
std::optional<std::string> balloon_app(std::string_view balloon_bundle_id);

bool is_link_balloon(std::string_view balloon_bundle_id);

// The caption an app gave its message ("caption", else "ldtext", in the
// archived dictionaries); nothing when the payload has none or is not an
// archive.
std::optional<std::string> app_caption(std::string_view payload);

// The address a link preview shows: its URL objects' first http(s) address.
std::optional<std::string> link_address(std::string_view payload);

}  // namespace keelhaven::imessage::detail
