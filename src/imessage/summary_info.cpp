#include "imessage/summary_info.h"

#include <cstdlib>
#include <string>

#include "imessage/plist_values.h"

namespace keelhaven::imessage::detail {
namespace {

// Parts numbered above this are not looked for (a message has a handful).
constexpr std::int64_t kMaxPart = 255;

// The part number a dictionary key names. Keys are compared, never copied
// out: libplist aborts on copying out a key that holds a NUL byte.
std::optional<std::int64_t> part_number(plist_t key) {
  if (key == nullptr || plist_get_node_type(key) != PLIST_KEY) return std::nullopt;
  for (std::int64_t part = 0; part <= kMaxPart; ++part) {
    if (plist_key_val_compare(key, std::to_string(part).c_str()) == 0) return part;
  }
  return std::nullopt;
}

// Calls `each(part, value)` for every member of `dictionary` whose key is a
// part number.
template <class Each>
void for_each_part(plist_t dictionary, const Each& each) {
  if (dictionary == nullptr || plist_get_node_type(dictionary) != PLIST_DICT) return;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(dictionary, &iter);
  if (iter == nullptr) return;
  for (;;) {
    plist_t value = nullptr;
    plist_dict_next_item(dictionary, iter, nullptr, &value);
    if (value == nullptr) break;
    if (const auto part = part_number(plist_dict_item_get_key(value))) each(*part, value);
  }
  std::free(iter);
}

}  // namespace

bool SummaryInfo::wholly_unsent(bool body_left) const {
  if (unsent_parts.empty()) return false;
  if (parts.empty()) return !body_left;
  for (const std::int64_t part : parts) {
    if (unsent_parts.count(part) == 0) return false;
  }
  return true;
}

std::optional<SummaryInfo> decode_summary_info(std::string_view plist) {
  const plist::Handle root = plist::parse_binary(plist);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  SummaryInfo info;
  for_each_part(plist::member(root.get(), "ec"), [&](std::int64_t part, plist_t versions) {
    if (plist_get_node_type(versions) != PLIST_ARRAY) return;
    const std::size_t count = plist_array_get_size(versions);
    if (count > 0) info.edits[part] = count;
  });
  if (const plist_t unsent = plist::member(root.get(), "rp");
      unsent != nullptr && plist_get_node_type(unsent) == PLIST_ARRAY) {
    const std::uint32_t size = plist_array_get_size(unsent);
    for (std::uint32_t i = 0; i < size; ++i) {
      const auto part = plist::integer(plist_array_get_item(unsent, i));
      if (part && *part >= 0) info.unsent_parts.insert(*part);
    }
  }
  for_each_part(plist::member(root.get(), "otr"),
                [&](std::int64_t part, plist_t) { info.parts.insert(part); });
  return info;
}

}  // namespace keelhaven::imessage::detail
