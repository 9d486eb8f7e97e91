/*
 * Takes app names, captions and web addresses out of message balloons, working from the bundle id
 * alone or from the archived payload. The payload readers parse the archive, take its object list
 * and scan it in order, following UIDs back into that same list. Nodes found on the way belong to
 * the parsed tree, so the root handle has to stay alive during the scan; results are copied out as
 * strings. A malformed piece counts as absent, and the scan moves on.
 */
#include "imessage/balloon_payload.h"

#include "base/utf8.h"
#include "imessage/plist_values.h"

namespace keelhaven::imessage::detail {
namespace {

constexpr std::string_view kLinkBalloon = "com.apple.messages.URLBalloonProvider";
constexpr std::string_view kExtensionBalloon = "com.apple.messages.MSMessageExtensionBalloonPlugin";

// The archive's object list, or null.
plist_t objects_of(plist_t root) {
  const plist_t objects = plist::member(root, "$objects");
  if (objects == nullptr || plist_get_node_type(objects) != PLIST_ARRAY) return nullptr;
  return objects;
}

// The object a UID names (nothing for anything else, or one out of range).
plist_t resolve(plist_t objects, plist_t node) {
  const auto index = plist::uid(node);
  if (!index || *index >= plist_array_get_size(objects)) return nullptr;
  // The range check above also makes this cast lossless, since the array size is itself 32 bits
  // wide.
  return plist_array_get_item(objects, static_cast<std::uint32_t>(*index));
}

// Empty text and invalid UTF-8 count as no value, which lets callers go on to another candidate.
std::optional<std::string> text_of(plist_t node) {
  const auto text = plist::string(node);
  if (!text || text->empty() || !base::is_valid_utf8(*text)) return std::nullopt;
  return std::string(*text);
}

// The string stored under `key` in any archived dictionary of the archive,
// the first one in object order.
std::optional<std::string> archived_value(plist_t objects, std::string_view key) {
  const std::uint32_t count = plist_array_get_size(objects);
  for (std::uint32_t i = 0; i < count; ++i) {
    const plist_t object = plist_array_get_item(objects, i);
    const plist_t keys = plist::member(object, "NS.keys");
    const plist_t values = plist::member(object, "NS.objects");
    if (keys == nullptr || values == nullptr || plist_get_node_type(keys) != PLIST_ARRAY ||
        plist_get_node_type(values) != PLIST_ARRAY) {
      continue;
    }
    const std::uint32_t size = plist_array_get_size(keys);
    // Stops at the shorter array, so a key without a matching value is never looked up.
    for (std::uint32_t k = 0; k < size && k < plist_array_get_size(values); ++k) {
      const auto name = plist::string(resolve(objects, plist_array_get_item(keys, k)));
      // A key that does not resolve to a string gives nothing, which equals no key.
      if (name != key) continue;
      // An unusable value under the right key does not end the search; a later dictionary may
      // still supply one.
      if (auto value = text_of(resolve(objects, plist_array_get_item(values, k)))) return value;
    }
  }
  return std::nullopt;
}

bool is_web_address(std::string_view text) {
  return text.rfind("https://", 0) == 0 || text.rfind("http://", 0) == 0;
}

}  // namespace

bool is_link_balloon(std::string_view balloon_bundle_id) {
  return balloon_bundle_id == kLinkBalloon;
}

std::optional<std::string> balloon_app(std::string_view balloon_bundle_id) {
  if (balloon_bundle_id.empty() || is_link_balloon(balloon_bundle_id)) return std::nullopt;
  if (balloon_bundle_id.rfind(kExtensionBalloon, 0) == 0) {
    // <plugin>:<team>:<bundle id>
    const auto first = balloon_bundle_id.find(':');
    const auto second =
        first == std::string_view::npos ? first : balloon_bundle_id.find(':', first + 1);
    // With "<plugin>:T1:org.example.app" the result is "org.example.app"; with "<plugin>:T1:" or
    // fewer colons the whole id is returned below.
    if (second != std::string_view::npos && second + 1 < balloon_bundle_id.size()) {
      return std::string(balloon_bundle_id.substr(second + 1));
    }
  }
  return std::string(balloon_bundle_id);
}

std::optional<std::string> app_caption(std::string_view payload) {
  const plist::Handle root = plist::parse_binary(payload);
  const plist_t objects = root ? objects_of(root.get()) : nullptr;
  if (objects == nullptr) return std::nullopt;
  // The whole archive is searched for "caption" first, so it wins even over an "ldtext" in an
  // earlier object.
  for (const std::string_view key : {std::string_view("caption"), std::string_view("ldtext")}) {
    if (auto value = archived_value(objects, key)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> link_address(std::string_view payload) {
  const plist::Handle root = plist::parse_binary(payload);
  const plist_t objects = root ? objects_of(root.get()) : nullptr;
  if (objects == nullptr) return std::nullopt;
  const std::uint32_t count = plist_array_get_size(objects);
  for (std::uint32_t i = 0; i < count; ++i) {
    const plist_t relative = plist::member(plist_array_get_item(objects, i), "NS.relative");
    if (relative == nullptr) continue;
    // Inline in some archives, else named by UID.
    auto address = text_of(relative);
    if (!address) address = text_of(resolve(objects, relative));
    // NS.base is not consulted, so a relative address such as "/page" fails this test and the next
    // object is tried.
    if (address && is_web_address(*address)) return address;
  }
  return std::nullopt;
}

}  // namespace keelhaven::imessage::detail
