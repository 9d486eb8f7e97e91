#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>

#include "base/time.h"
#include "imessage/imessage.h"

namespace keelhaven::imessage {
namespace {

constexpr double kNanos = 1e9;
constexpr double kEpochGap = 978307200.0;  // 1970-01-01 to 2001-01-01, in seconds

// Nanoseconds on the Messages clock for a count of Unix seconds.
double messages_clock(double unix_seconds) { return (unix_seconds - kEpochGap) * kNanos; }

TEST(AppleTimestamp, ConvertsDatabaseTimesWithoutFraction) {
  struct Case {
    double date;
    const char* expected;
  };
  const Case cases[] = {
      {0.0, "2001-01-01T00:00:00+00:00"},
      {1.5e9, "2001-01-01T00:00:01+00:00"},
      {-1e9, "2000-12-31T23:59:59+00:00"},
      // Stored in seconds by mistake: still read as nanoseconds.
      {730000000.0, "2001-01-01T00:00:00+00:00"},
      {730000000.0 * kNanos, "2024-02-19T01:46:40+00:00"},
      // Truncated toward zero, not floored: -0.5 s after 1970 is 1970.
      {messages_clock(-0.5), "1970-01-01T00:00:00+00:00"},
      {messages_clock(-1.5), "1969-12-31T23:59:59+00:00"},
      {std::nan(""), "1970-01-01T00:00:00+00:00"},
      {messages_clock(253402300799.0), "9999-12-31T23:59:59+00:00"},
      {messages_clock(253402300800.0), "+10000-01-01T00:00:00+00:00"},
      {messages_clock(-62167219200.0), "0000-01-01T00:00:00+00:00"},
      {messages_clock(-62167219201.0), "-0001-12-31T23:59:59+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apple_timestamp_to_iso(c.date), c.expected) << "date " << c.date;
  }
}

std::string today() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return base::format_rfc3339_seconds(std::chrono::duration_cast<std::chrono::seconds>(now).count())
      .substr(0, 10);
}

// A reading of the system clock taken during the call: 0, 3, 6 or 9 fraction
// digits and "+00:00".
void expect_current_time(double date) {
  static const std::regex shape(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  const std::string before = today();
  const std::string text = apple_timestamp_to_iso(date);
  const std::string after = today();
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  const std::string day = text.substr(0, 10);
  EXPECT_TRUE(day == before || day == after) << text << " read on " << before;
}

TEST(AppleTimestamp, FallsBackToNowOutsideTheCalendar) {
  const double cases[] = {
      1e30,  // day number beyond 32 bits
      -1e30,
      std::numeric_limits<double>::infinity(),  // saturates at the 64-bit ends
      -std::numeric_limits<double>::infinity(),
      messages_clock(8210298500000.0),   // early in year 262144
      messages_clock(-8334632937700.0),  // late in year -262145
  };
  for (const double date : cases) {
    SCOPED_TRACE(date);
    expect_current_time(date);
  }
}

TEST(Rfc3339Seconds, WritesTheWholeCalendarRangeAndNothingBeyond) {
  EXPECT_EQ(base::format_rfc3339_seconds(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(base::format_rfc3339_seconds(8210298412799), "+262143-12-31T23:59:59+00:00");
  EXPECT_EQ(base::format_rfc3339_seconds(-8334632851200), "-262144-01-01T00:00:00+00:00");
  EXPECT_EQ(base::format_rfc3339_seconds(8210298412800), "");
  EXPECT_EQ(base::format_rfc3339_seconds(-8334632851201), "");
  EXPECT_EQ(base::format_rfc3339_seconds(std::numeric_limits<std::int64_t>::max()), "");
  EXPECT_EQ(base::format_rfc3339_seconds(std::numeric_limits<std::int64_t>::min()), "");
}

}  // namespace
}  // namespace keelhaven::imessage
