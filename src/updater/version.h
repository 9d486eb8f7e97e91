// Semantic versions: parsing and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace keelhaven::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, in order
  std::vector<std::string> build;        // build metadata identifiers, in order

  // Plain semantic-version form: "1.2.3-beta.1+exp.sha".
  std::string to_string() const;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]". Numbers and numeric pre-release
// identifiers carry no leading zeros; identifiers are non-empty and made of
// ASCII letters, digits and hyphens. Nothing else (no spaces, no "v") is read.
Result<Version> parse_version(std::string_view text);

// Total order: major, minor, patch; then a version with pre-release
// identifiers before the same version without; identifiers compared one by
// one (numeric ones by value and before alphanumeric ones, alphanumeric ones
// in ASCII order, a shorter list first when it is a prefix); then build
// metadata in the same way, no metadata first, numeric identifiers that are
// equal in value ordered by their length (so "1" < "01").
std::strong_ordering compare(const Version& a, const Version& b);

inline bool operator==(const Version& a, const Version& b) {
  return compare(a, b) == std::strong_ordering::equal;
}
inline std::strong_ordering operator<=>(const Version& a, const Version& b) {
  return compare(a, b);
}

}  // namespace keelhaven::updater
