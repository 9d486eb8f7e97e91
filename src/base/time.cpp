#include "base/time.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

namespace keelhaven::base {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day counted from 1970-01-01.
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;  // shift the epoch to 0000-03-01
  const std::int64_t era = floor_div(days, 146097);
  const std::int64_t day_of_era = days - era * 146097;  // [0, 146096]
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) /
      365;  // [0, 399]
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;  // [0, 11], March first
  const unsigned day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const unsigned month =
      static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string format_year(std::int64_t year) {
  char buffer[32];
  if (year >= 0 && year <= 9999) {
    std::snprintf(buffer, sizeof buffer, "%04" PRId64, year);
  } else if (year < 0) {
    std::snprintf(buffer, sizeof buffer, "-%04" PRId64, -year);
  } else {
    std::snprintf(buffer, sizeof buffer, "+%04" PRId64, year);
  }
  return buffer;
}

// "YYYY-MM-DDTHH:MM:SS" without fraction or offset; empty when out of range.
std::string format_date_time(std::int64_t unix_seconds) {
  // The day number is checked before anything is multiplied: near the ends
  // of the 64-bit range `days * 86400` itself would not fit.
  const std::int64_t days = floor_div(unix_seconds, kSecondsPerDay);
  const std::int64_t shifted = days + 719163;  // days since 0001-01-01
  if (shifted < std::numeric_limits<std::int32_t>::min() ||
      shifted > std::numeric_limits<std::int32_t>::max()) {
    return {};
  }
  const std::int64_t second_of_day = unix_seconds - days * kSecondsPerDay;
  const CivilDate date = civil_from_days(days);
  if (date.year < kMinYear || date.year > kMaxYear) return {};
  char rest[32];
  std::snprintf(rest, sizeof rest, "-%02u-%02uT%02u:%02u:%02u", date.month, date.day,
                static_cast<unsigned>(second_of_day / 3600),
                static_cast<unsigned>(second_of_day / 60 % 60),
                static_cast<unsigned>(second_of_day % 60));
  return format_year(date.year) + rest;
}

}  // namespace

std::string format_rfc3339_seconds(std::int64_t unix_seconds) {
  std::string text = format_date_time(unix_seconds);
  if (text.empty()) return text;
  return text + "+00:00";
}

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  // Whole seconds and the rest by division alone: near the ends of the
  // clock's range, seconds converted back to ticks (or coarser ticks to
  // nanoseconds) would not fit 64 bits.
  using Period = std::chrono::system_clock::period;
  static_assert(Period::num == 1 && 1'000'000'000 % Period::den == 0,
                "the clock ticks in a fraction of a second that divides nanoseconds");
  const std::int64_t ticks = time.time_since_epoch().count();
  std::int64_t seconds = ticks / Period::den;
  std::int64_t rest = ticks % Period::den;
  if (rest < 0) {
    rest += Period::den;
    --seconds;
  }
  const std::int64_t fraction = rest * (1'000'000'000 / Period::den);
  std::string text = format_date_time(seconds);
  if (text.empty()) return text;
  char digits[32] = "";
  if (fraction == 0) {
    digits[0] = '\0';
  } else if (fraction % 1'000'000 == 0) {
    std::snprintf(digits, sizeof digits, ".%03" PRId64, fraction / 1'000'000);
  } else if (fraction % 1'000 == 0) {
    std::snprintf(digits, sizeof digits, ".%06" PRId64, fraction / 1'000);
  } else {
    std::snprintf(digits, sizeof digits, ".%09" PRId64, fraction);
  }
  return text + digits + "+00:00";
}

std::string now_rfc3339() { return format_rfc3339(std::chrono::system_clock::now()); }

}  // namespace keelhaven::base
