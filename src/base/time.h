// RFC 3339 texts in UTC, always with the offset written "+00:00".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace keelhaven::base {

// Formats a time point as "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00".
// The fraction is written with 3, 6 or 9 digits, the fewest that hold it
// exactly, and left out when the time falls on a whole second. Years outside
// 0000..9999 are written with an explicit sign and at least four digits.
// Empty for a time outside the range of format_rfc3339_seconds.
std::string format_rfc3339(std::chrono::system_clock::time_point time);

// Formats whole seconds since 1970-01-01T00:00:00 UTC (no fraction). Returns an
// empty text when the day lies outside the years -262144..262143 or the day
// number plus 719163 does not fit a signed 32-bit integer; callers decide what
// to use instead.
std::string format_rfc3339_seconds(std::int64_t unix_seconds);

// The current time of the system clock, formatted by format_rfc3339.
std::string now_rfc3339();

}  // namespace keelhaven::base
