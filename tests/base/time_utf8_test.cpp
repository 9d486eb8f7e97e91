/*
 * Pins the exact text of the RFC 3339 formatters and the results of UTF-8 checking and repair,
 * mostly through tables of inputs and expected strings. The time cases go from whole seconds to
 * the limits of the supported years and then to fractions. Failure messages carry the input, which
 * identifies the table row.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "base/time.h"
#include "base/utf8.h"

namespace keelhaven::base {
namespace {

using namespace std::chrono;

// Negative times round down to the day: -1 is day -1 plus 86399 seconds, hence 23:59:59. Year 0
// exists, and years outside 0000 to 9999 carry a sign.
TEST(Rfc3339, WholeSecondsAcrossTheCalendar) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {978307200, "2001-01-01T00:00:00+00:00"},
      {1709647629, "2024-03-05T14:07:09+00:00"},
      {951782400, "2000-02-29T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59+00:00"},
      {-62135596800, "0001-01-01T00:00:00+00:00"},
      {-62167219200, "0000-01-01T00:00:00+00:00"},
      {-62167219201, "-0001-12-31T23:59:59+00:00"},
      {253402300800, "+10000-01-01T00:00:00+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339_seconds(c.seconds), c.text) << c.seconds;
}

TEST(Rfc3339, OutOfRangeGivesNothing) {
  // The ends of the 64-bit range (whose day number times 86400 does not fit)
  // and the first seconds past the years -262144 and 262143.
  const std::int64_t outside[] = {INT64_MIN,      INT64_MIN + 1, INT64_MIN + 86399,
                                  INT64_MAX,      INT64_MAX - 1, INT64_MAX - 86400,
                                  -8334632851201, 8210298412800};
  for (const std::int64_t seconds : outside) {
    EXPECT_EQ(format_rfc3339_seconds(seconds), "") << seconds;
  }
  // These are the first and last accepted seconds; one second further out is in the list above and
  // gives an empty string.
  EXPECT_EQ(format_rfc3339_seconds(-8334632851200), "-262144-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339_seconds(8210298412799), "+262143-12-31T23:59:59+00:00");
  // The extreme points of the clock are inside the range.
  EXPECT_NE(format_rfc3339(system_clock::time_point::min()), "");
  EXPECT_NE(format_rfc3339(system_clock::time_point::max()), "");
}

TEST(Rfc3339, FractionUsesTheFewestOfThreeSixOrNineDigits) {
  const auto base = system_clock::time_point(seconds(1709647629));
  EXPECT_EQ(format_rfc3339(base), "2024-03-05T14:07:09+00:00");
  // Digits come in groups of three, so 120 ms keeps its trailing zero, while 5 ns needs all nine
  // digits.
  EXPECT_EQ(format_rfc3339(base + milliseconds(120)), "2024-03-05T14:07:09.120+00:00");
  EXPECT_EQ(format_rfc3339(base + microseconds(123456)), "2024-03-05T14:07:09.123456+00:00");
  EXPECT_EQ(format_rfc3339(base + nanoseconds(5)), "2024-03-05T14:07:09.000000005+00:00");
  EXPECT_TRUE(std::regex_match(
      now_rfc3339(),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
}

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    // One literal below is split after \xFF because the following b is a hex digit and would join
    // the escape.
    std::string bytes;
    bool valid;
    // Each EF BF BD is one U+FFFD. A cut-off but valid prefix such as E2 82 becomes a single one,
    // whereas in ED A0 80 the second byte cannot follow ED, so the three bytes are replaced
    // separately.
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", true, "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                              // truncated at the end
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

}  // namespace
}  // namespace keelhaven::base
