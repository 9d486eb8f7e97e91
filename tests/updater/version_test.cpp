/*
 * Pins down how version texts are parsed, printed and compared. Accepted texts must survive a
 * round trip, malformed ones must yield a false result, and an ordered table fixes the precedence
 * that comparisons must follow.
 */
#include "updater/version.h"

#include <gtest/gtest.h>

namespace keelhaven::updater {
namespace {

TEST(Version, ParsesEveryPartAndWritesItBack) {
  for (const char* text : {"0.2.4", "1.0.0-alpha-1.0a.7", "1.2.3+001.exp-sha", "1.2.3-rc.1+b.2",
                           "18446744073709551615.0.0"}) {
    auto v = parse_version(text);
    // A fatal assertion, because the next line dereferences the result.
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(v->to_string(), text);
  }
  auto v = parse_version("10.20.30-beta.2+linux");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 30u);
  // Identifiers are split at dots and stay strings, so "2" is not turned into a number; build
  // "001" above keeps its zeros likewise.
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"beta", "2"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"linux"}));
}

// Leading zeros fail in the three numbers and in numeric pre-release identifiers. The last text is
// one above the 64-bit maximum, so overflow must fail, not wrap.
TEST(Version, RefusesMalformedTexts) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-",
                           "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a+b", " 1.2.3",
                           "1.2.3 ", "v1.2.3", "1.2.-3", "1.2.x", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_version(text)) << '"' << text << '"';
  }
}

// Numeric identifiers compare by value (2 before 10) and precede alphanumeric ones. Build metadata
// counts too: "+1" < "+01" < "+2".
TEST(Version, PrecedenceIsATotalOrder) {
  // Each version is strictly lower than every one after it.
  const char* ordered[] = {"0.2.4-0",       "0.2.4-1",
                           "0.2.4-1.0",     "0.2.4-2",
                           "0.2.4-10",      "0.2.4-alpha",
                           "0.2.4-alpha.1", "0.2.4-alpha.beta",
                           "0.2.4-beta",    "0.2.4-beta.2",
                           "0.2.4-beta.11", "0.2.4-rc.1",
                           "0.2.4",         "0.2.4+0",
                           "0.2.4+1",       "0.2.4+01",
                           "0.2.4+2",       "0.2.4+10",
                           "0.2.4+a",       "0.2.4+a.1",
                           "0.2.5-beta",    "0.2.5",
                           "0.3.0",         "0.10.0",
                           "1.0.0",         "18446744073709551615.0.0"};
  constexpr std::size_t n = std::size(ordered);
  for (std::size_t i = 0; i < n; ++i) {
    auto a = parse_version(ordered[i]);
    ASSERT_TRUE(a) << ordered[i];
    EXPECT_EQ(*a, *a);
    // Checking all later entries, not just the neighbour, also exposes an ordering that isn't
    // transitive.
    for (std::size_t j = i + 1; j < n; ++j) {
      auto b = parse_version(ordered[j]);
      ASSERT_TRUE(b) << ordered[j];
      EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[j];
      EXPECT_GT(*b, *a) << ordered[j] << " > " << ordered[i];
    }
  }
}

}  // namespace
}  // namespace keelhaven::updater
