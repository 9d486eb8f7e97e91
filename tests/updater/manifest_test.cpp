/*
 * Runs literal JSON bodies through parse_manifest and literal time strings through is_rfc3339,
 * with tables of inputs to accept and to refuse. The tests share no state and need neither a
 * server nor files. The tables take darwin-aarch64 as this platform, so its entries decide which
 * url is expected.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

namespace keelhaven::updater {
namespace {

TEST(Manifest, ReadsTheVersionAndThisPlatformsArchive) {
  // The version is compared after parsing and printing it again, so this holds the normalized
  // text: "vv0.3.0-beta+7" must come back as "0.3.0-beta+7", without its leading v's but with its
  // build part.
  struct Case {
    const char* body;
    const char* version;
    const char* url;
  };
  // A darwin-aarch64-app entry wins over plain darwin-aarch64, null counts as absent, and an
  // unknown key such as "x" is ignored.
  const Case cases[] = {
      {R"({"version":"0.2.5","url":"https://r/a.tgz","signature":"S"})", "0.2.5",
       "https://r/a.tgz"},
      {R"({"name":"vv0.3.0-beta+7","url":"u","signature":"S"})", "0.3.0-beta+7", "u"},
      {R"({"version":"1.0.0","notes":"n","pub_date":"2026-02-28T23:59:60.5-07:30",
           "platforms":{"darwin-aarch64":{"url":"arm","signature":"S"},
                        "linux-x86_64":{"url":"lin","signature":"S"}}})",
       "1.0.0", "arm"},
      {R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"arm","signature":"S"},
           "darwin-aarch64-app":{"url":"app","signature":"S"}}})",
       "1.0.0", "app"},
      // Without "platforms" the top-level archive is used; with it, never.
      {R"({"version":"1.0.0","url":"top","signature":"S","platforms":null})", "1.0.0", "top"},
      {R"({"version":"1.0.0","url":"top","signature":"S",
           "platforms":{"darwin-aarch64":{"url":"arm","signature":"S"}}})",
       "1.0.0", "arm"},
      {R"({"version":"1.0.0","pub_date":null,"notes":null,"url":"u","signature":"S","x":[1]})",
       "1.0.0", "u"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.body);
    // Ends the test on a failure, because the checks below read through m.
    ASSERT_TRUE(m) << c.body << "\n" << m.error();
    EXPECT_EQ(m->version.to_string(), c.version);
    EXPECT_EQ(m->url, c.url);
    EXPECT_EQ(m->signature, "S");
  }
}

TEST(Manifest, RefusesWhatIsNotAManifest) {
  // One incomplete entry refuses the whole manifest, even an entry for another platform:
  // windows-x86_64 lacks its url while darwin-aarch64 is complete. "platforms" may be null, as
  // above, but not an array.
  for (
      const char* body : {
          "",
          "not json",
          "[]",
          R"("0.2.5")",
          R"({"url":"u","signature":"S"})",
          R"({"version":5,"url":"u","signature":"S"})",
          R"({"version":"0.2","url":"u","signature":"S"})",
          R"({"version":"V0.2.5","url":"u","signature":"S"})",
          R"({"version":"0.2.5","signature":"S"})",
          R"({"version":"0.2.5","url":"u"})",
          R"({"version":"0.2.5","url":"u","signature":"S","notes":7})",
          R"({"version":"0.2.5","url":"u","signature":"S","pub_date":"2026-13-01T00:00:00Z"})",
          R"({"version":"0.2.5","url":"u","signature":"S","pub_date":"yesterday"})",
          R"({"version":"0.2.5","url":"u","signature":"S","pub_date":12})",
          R"({"version":"0.2.5","platforms":{"darwin-aarch64":{"url":"u"}}})",
          R"({"version":"0.2.5","platforms":{"darwin-aarch64":{"url":"u","signature":"S"},
               "windows-x86_64":{"signature":"S"}}})",
          R"({"version":"0.2.5","url":"u","signature":"S","platforms":{"linux-x86_64":{"url":"u","signature":"S"}}})",
          R"({"version":"0.2.5","platforms":[]})",
      }) {
    EXPECT_FALSE(parse_manifest(body)) << body;
  }
}

TEST(Manifest, Rfc3339Times) {
  for (const char* ok : {"2026-12-15T13:56:24Z", "2024-02-29t00:00:00z",
                         "2026-01-01T00:00:00.123456789+00:00", "1999-12-31T23:59:60-23:59"}) {
    EXPECT_TRUE(is_rfc3339(ok)) << ok;
  }
  // 2025 has no 29 February while 2024 has one, second 60 passes but 61 does not, and an offset
  // needs its colon and an hour below 24.
  for (const char* bad :
       {"", "2026-12-15", "2026-12-15 13:56:24Z", "2026-12-15T13:56:24", "2025-02-29T00:00:00Z",
        "2026-04-31T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T13:60:00Z",
        "2026-12-15T13:56:61Z", "2026-12-15T13:56:24.Z", "2026-12-15T13:56:24+0100",
        "2026-12-15T13:56:24+24:00", "2026-12-15T13:56:24Zjunk", "26-12-15T13:56:24Z"}) {
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace keelhaven::updater
