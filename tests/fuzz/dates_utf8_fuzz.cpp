// Dates of the Messages store and RFC 3339 texts; UTF-8 checks and the lossy
// decoding of texts read from outside.
//
// Input: 8 bytes read both as a signed 64-bit count of seconds and as a
// double on the Messages clock, then any bytes as a text.
// Invariants: no undefined behaviour at any value (the sanitizers watch);
// every whole second within the calendar's range is written as a text that
// reads back to that second (checked against a civil-date computation of its
// own here), and every other gives nothing; a Messages date always gives an
// RFC 3339 text, the one of its truncated second whenever that second is
// within range; a text is valid UTF-8 exactly when an independent decoder
// (the JSON library's) accepts it, and its lossy decoding is always valid and
// equals the text exactly when the text is valid.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"
#include "base/utf8.h"
#include "imessage/imessage.h"

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

bool digits(std::string_view text, std::size_t at, std::size_t count, std::int64_t& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Reads "[+-]YYYY...-MM-DDTHH:MM:SS[.fff…]+00:00" into seconds since 1970;
// false when the text does not have that shape.
bool read_back(std::string_view text, std::int64_t& seconds) {
  std::size_t at = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) negative = text[at++] == '-';
  const std::size_t dash = text.find('-', at);
  if (dash == std::string_view::npos || dash - at < 4 || dash - at > 7) return false;
  std::int64_t year, month, day, hour, minute, second;
  if (!digits(text, at, dash - at, year)) return false;
  if (negative) year = -year;
  if (!digits(text, dash + 1, 2, month) || text.substr(dash + 3, 1) != "-" ||
      !digits(text, dash + 4, 2, day) || text.substr(dash + 6, 1) != "T" ||
      !digits(text, dash + 7, 2, hour) || text.substr(dash + 9, 1) != ":" ||
      !digits(text, dash + 10, 2, minute) || text.substr(dash + 12, 1) != ":" ||
      !digits(text, dash + 13, 2, second))
    return false;
  std::string_view rest = text.substr(dash + 15);
  if (!rest.empty() && rest[0] == '.') {
    std::size_t end = 1;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    if (end != 4 && end != 7 && end != 10) return false;
    rest.remove_prefix(end);
  }
  if (rest != "+00:00" || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 59)
    return false;
  seconds = days_from_civil(year, static_cast<int>(month), static_cast<int>(day)) * 86400 +
            hour * 3600 + minute * 60 + second;
  return true;
}

constexpr std::int64_t kFirst = -8334632851200;  // -262144-01-01T00:00:00
constexpr std::int64_t kLast = 8210298412799;    // +262143-12-31T23:59:59

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  unsigned char word[8] = {};
  std::memcpy(word, bytes, size < 8 ? size : 8);
  std::int64_t seconds;
  double date;
  std::memcpy(&seconds, word, 8);
  std::memcpy(&date, word, 8);

  const std::string text = keelhaven::base::format_rfc3339_seconds(seconds);
  std::int64_t read = 0;
  if (seconds >= kFirst && seconds <= kLast) {
    if (!read_back(text, read) || read != seconds) std::abort();
  } else if (!text.empty()) {
    std::abort();
  }

  const std::string iso = keelhaven::imessage::apple_timestamp_to_iso(date);
  if (!read_back(iso, read)) std::abort();
  const double unix_seconds = date / 1000000000.0 + 978307200.0;
  if (std::isfinite(unix_seconds) && unix_seconds >= static_cast<double>(kFirst) &&
      unix_seconds < static_cast<double>(kLast)) {
    const auto whole = static_cast<std::int64_t>(unix_seconds);
    if (iso != keelhaven::base::format_rfc3339_seconds(whole)) std::abort();
  }

  const std::string_view rest(reinterpret_cast<const char*>(bytes) + (size < 8 ? size : 8),
                              size < 8 ? 0 : size - 8);
  bool accepted = true;
  try {
    (void)keelhaven::Json(std::string(rest)).dump();
  } catch (const keelhaven::Json::exception&) {
    accepted = false;
  }
  const bool valid = keelhaven::base::is_valid_utf8(rest);
  if (valid != accepted) std::abort();
  const std::string lossy = keelhaven::base::utf8_lossy(rest);
  if (!keelhaven::base::is_valid_utf8(lossy) || (lossy == rest) != valid) std::abort();
  return 0;
}
