#include "imessage/summary_info.h"

#include <charconv>
#include <cstdlib>

#include "imessage/plist_values.h"

namespace keelhaven::imessage::detail {
namespace {

std::optional<std::int64_t> part_number(const char* key) {
  if (key == nullptr) return std::nullopt;
  const std::string_view text(key);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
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
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dictionary, iter, &key, &value);
    if (value == nullptr) {
      std::free(key);
      break;
    }
    const auto part = part_number(key);
    std::free(key);
    if (part) each(*part, value);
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
