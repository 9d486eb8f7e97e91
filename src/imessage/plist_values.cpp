/*
 * Parses binary property lists into an owning handle and reads typed values from their nodes. Each
 * reader accepts null, so the result of member can go straight into one without a check between.
 */
#include "imessage/plist_values.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace keelhaven::imessage::detail::plist {

Handle parse_binary(std::string_view bytes) {
  // The size test comes first: memcmp needs eight bytes, and the upper limit keeps the cast to 32
  // bits below from truncating.
  if (bytes.size() < 8 || bytes.size() > kMaxBytes ||
      std::memcmp(bytes.data(), "bplist00", 8) != 0) {
    return nullptr;
  }
  plist_t root = nullptr;
  plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  return Handle(root);
}

std::optional<std::int64_t> integer(plist_t node) {
  if (node == nullptr) return std::nullopt;
  if (plist_get_node_type(node) == PLIST_UINT) {
    std::uint64_t value = 0;
    plist_get_uint_val(node, &value);
    // Binary property lists store signed integers; libplist hands them over
    // in an unsigned type.
    return static_cast<std::int64_t>(value);
  }
  if (plist_get_node_type(node) == PLIST_REAL) {
    double value = 0;
    plist_get_real_val(node, &value);
    // The bounds keep the cast within the range of int64, where it would otherwise be undefined.
    // 3.0 gives 3, while 3.5 gives nothing.
    if (std::isfinite(value) && value >= -9.2e18 && value <= 9.2e18 && value == std::floor(value)) {
      return static_cast<std::int64_t>(value);
    }
  }
  return std::nullopt;
}

// The view points into the node's own memory, so it must not be used after the tree is freed.
std::optional<std::string_view> string(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::nullopt;
  return std::string_view(text, static_cast<std::size_t>(length));
}

std::optional<std::uint64_t> uid(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_UID) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uid_val(node, &value);
  return value;
}

// The node returned still belongs to the dictionary; callers must not free it.
plist_t member(plist_t dictionary, const char* key) {
  if (dictionary == nullptr || plist_get_node_type(dictionary) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(dictionary, key);
}

}  // namespace keelhaven::imessage::detail::plist
