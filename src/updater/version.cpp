/*
 * Turns text into a Version and back, and puts two versions in order. parse_version cuts the text
 * at its separators and has small helpers check each piece; compare goes through the three
 * numbers, then hands the identifier lists to compare_identifiers. Numeric identifiers stay text,
 * so they may be longer than any integer type holds.
 */
#include "updater/version.h"

#include <algorithm>

namespace keelhaven::updater {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return fail("invalid " + std::string(what) + " number");
  if (s.size() > 1 && s[0] == '0') return fail("leading zero in " + std::string(what) + " number");
  std::uint64_t value = 0;
  for (char c : s) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so the next line cannot wrap. UINT64_MAX ends in 1615:
    // with value at 1844674407370955161, a digit 5 still fits and a digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return fail(std::string(what) + " number too large");
    value = value * 10 + digit;
  }
  return value;
}

// Keeps empty parts: "1..3" gives three parts with an empty middle one, and an empty text gives
// one empty part. The callers rely on this to refuse stray dots.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Numeric texts of any length: by value, then (for build metadata, where
// leading zeros are allowed) by length.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // For a text of zeros only, the search returns npos; min turns that into the size, and the value
  // becomes an empty view.
  std::string_view av = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  std::string_view bv = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  // Without leading zeros, the longer number is the larger: "10" beats "9". At equal length, text
  // order is numeric order, so "12" beats "10" on the next line.
  if (auto c = av.size() <=> bv.size(); c != 0) return c;
  if (auto c = av.compare(bv) <=> 0; c != 0) return c;
  return a.size() <=> b.size();
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = is_digits(a[i]);
    bool bn = is_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (an && bn) {
      c = compare_numeric(a[i], b[i]);
    } else if (an != bn) {
      c = an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a[i].compare(b[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    // An empty out marks the first part, which holds because parsed identifiers are never empty.
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

}  // namespace

std::string Version::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + join(pre_release);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

Result<Version> parse_version(std::string_view text) {
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  bool has_pre = false;
  bool has_build = false;
  // The plus is cut off first because build metadata may contain hyphens: "1.0.0+a-b" has build
  // "a-b" and no pre-release. In "1.0.0-x-y" the first hyphen ends the core, and "x-y" remains
  // whole.
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  auto numbers = split_dots(core);
  if (numbers.size() != 3) return fail("invalid version \"" + std::string(text) + "\"");
  Version v;
  v.major = TRY(parse_number(numbers[0], "major"));
  v.minor = TRY(parse_number(numbers[1], "minor"));
  v.patch = TRY(parse_number(numbers[2], "patch"));
  // The flag tells "1.2.3-" from "1.2.3". Both leave pre empty, but the first must go through
  // split_dots, whose single empty part is then refused.
  if (has_pre) {
    for (std::string_view id : split_dots(pre)) {
      if (!is_identifier(id)) return fail("invalid pre-release identifier");
      if (is_digits(id) && id.size() > 1 && id[0] == '0')
        return fail("leading zero in a numeric pre-release identifier");
      v.pre_release.emplace_back(id);
    }
  }
  if (has_build) {
    for (std::string_view id : split_dots(build)) {
      if (!is_identifier(id)) return fail("invalid build metadata identifier");
      v.build.emplace_back(id);
    }
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Decided here because compare_identifiers puts an empty list first, while a release must come
  // after its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  // Semantic Versioning leaves build metadata out of precedence; here it breaks the tie, so ==
  // holds only when every part matches.
  return compare_identifiers(a.build, b.build);
}

}  // namespace keelhaven::updater
