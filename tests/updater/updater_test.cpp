/*
 * Drives the updater's check and its download and install against loopback servers, with real
 * archives and signatures. Each test starts from an installed 0.2.4 bundle and a 0.2.5 archive,
 * sets what the server answers, builds an Updater from config() and then judges the returned
 * result, the recorded requests and the version file on disk. The key pairs are shared by the
 * suite, while the folder, server and bundle are new for each test. Within a test the bundle is
 * not reset, so the cases that install have to fit the order of the others.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "base/json.h"
#include "support/http_server.h"
#include "updater/release_kit.h"

namespace keelhaven::updater {
namespace {

namespace fs = std::filesystem;
using keelhaven::testing::CannedResponse;
using keelhaven::testing::HttpServer;
using keelhaven::testing::make_bundle;
using keelhaven::testing::make_release_archive;
using keelhaven::testing::MisbehavingServer;
using keelhaven::testing::read_file;
using keelhaven::testing::RecordedRequest;
using keelhaven::testing::ScratchDir;
using keelhaven::testing::SigningKey;

// A release server on loopback: the manifest at /update.json, archives under
// /archives/, everything else 404.
class UpdaterTest : public ::testing::Test {
 protected:
  // The keys get a folder of their own because they outlive scratch_, which is made anew for each
  // test.
  static void SetUpTestSuite() {
    keys_ = new ScratchDir;
    key_ = new SigningKey(SigningKey::make(keys_->path(), "release"));
    other_ = new SigningKey(SigningKey::make(keys_->path(), "other"));
  }
  static void TearDownTestSuite() {
    delete other_;
    delete key_;
    delete keys_;
  }

  void SetUp() override {
    // The handler reads manifest_response_ and archive_ when a request arrives, so tests can
    // change them later without setting it again. archive_ is filled just below, before a test
    // sends its first request.
    server_.set_handler([this](const RecordedRequest& request) -> CannedResponse {
      if (request.target == "/update.json") return manifest_response_;
      if (request.target == "/archives/good.tar.gz") return {200, "", {}, archive_};
      return {404, "", {}, "no such file"};
    });
    // The version on disk matches current_version in config(), and the archive is one step newer,
    // so version.txt tells whether an install took place.
    bundle_ = make_bundle(scratch_ / "Applications", "0.2.4");
    archive_ = make_release_archive(scratch_.path(), "0.2.5");
  }

  UpdaterConfig config() const {
    UpdaterConfig settings;
    settings.endpoint = server_.url() + "/update.json";
    settings.pubkey = key_->public_key_base64;
    settings.current_version = "0.2.4";
    settings.bundle_path = bundle_;
    // Installing into the scratch folder should need no raised rights; if the updater does ask for
    // them, the install fails and the test shows it.
    settings.privileged = [](const std::string&) -> Result<void> { return fail("not expected"); };
    // The test server speaks plain http, from which a download is refused without this setting.
    settings.allow_loopback_http = true;
    return settings;
  }
  // Each call gives a new Updater, so no state carries over from one case to the next.
  Updater updater() const { return Updater(config()); }
  void serve_manifest(const std::string& body, int status = 200) {
    manifest_response_ = {status, "", {{"Content-Type", "application/json"}}, body};
  }
  // Reads the bundle on disk rather than asking the updater, so it shows what was really
  // installed.
  std::string installed_version() const {
    return read_file(bundle_ / "Contents/Resources/version.txt");
  }

  static inline ScratchDir* keys_;
  static inline SigningKey* key_;
  static inline SigningKey* other_;
  ScratchDir scratch_;
  HttpServer server_;
  CannedResponse manifest_response_;
  std::string archive_;
  fs::path bundle_;
};

TEST_F(UpdaterTest, OffersOnlyAStrictlyNewerVersionForThisPlatform) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> offered;  // nullopt: no update
  };
  const std::string sig = R"("signature":"S")";
  // A pre-release ranks below its release: 0.2.4-rc.1 is older than the running 0.2.4 and gives no
  // update, while 0.2.5-beta is newer and is offered. The offered text is the parsed version, so
  // "v0.2.5" loses its v.
  const Case cases[] = {
      {"204", 204, "", std::nullopt},
      {"same version", 200, R"({"version":"0.2.4","url":"u",)" + sig + "}", std::nullopt},
      {"lower version", 200, R"({"version":"0.2.3","url":"u",)" + sig + "}", std::nullopt},
      {"pre-release of the same version", 200, R"({"version":"0.2.4-rc.1","url":"u",)" + sig + "}",
       std::nullopt},
      {"pre-release of the next version", 200, R"({"version":"0.2.5-beta","url":"u",)" + sig + "}",
       "0.2.5-beta"},
      {"leading v", 200, R"({"version":"v0.2.5","url":"u",)" + sig + "}", "0.2.5"},
      {"under name", 200, R"({"name":"0.3.0","url":"u",)" + sig + "}", "0.3.0"},
      {"only darwin-aarch64", 200,
       R"({"version":"0.2.5","platforms":{"darwin-aarch64":{"url":"u",)" + sig + "}}}", "0.2.5"},
  };
  for (const auto& c : cases) {
    serve_manifest(c.body, c.status);
    // There are three outcomes: a failed check, a check that found nothing new, and one holding an
    // update. "No update" must still be a success, so the outer result is asserted before the
    // inner one is looked at.
    auto checked = updater().check();
    ASSERT_TRUE(checked) << c.name << ": " << checked.error();
    if (c.offered) {
      ASSERT_TRUE(checked->has_value()) << c.name;
      EXPECT_EQ((*checked)->version, *c.offered) << c.name;
      EXPECT_EQ((*checked)->download_url, "u");
      EXPECT_EQ((*checked)->signature, "S");
    } else {
      EXPECT_FALSE(checked->has_value()) << c.name;
    }
  }
  auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  // The version in the agent string is current_version from config(), not the offered one.
  EXPECT_EQ(requests[0].header("User-Agent"), "keelhaven-updater/0.2.4");
}

TEST_F(UpdaterTest, CheckFailsOnServerErrorsAndInvalidManifests) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  // These must be failures, not "no update". A 500 fails although its body is a valid newer
  // manifest, and 304 fails too: an empty answer means "nothing new" only with status 204.
  const Case cases[] = {
      {"server error", 500, R"({"version":"0.2.5","url":"u","signature":"S"})"},
      {"not found", 404, ""},
      {"redirect status", 304, ""},
      {"other platform only", 200,
       R"({"version":"0.2.5","platforms":{"linux-x86_64":{"url":"u","signature":"S"}}})"},
      {"platform entry without signature", 200,
       R"({"version":"0.2.5","platforms":{"darwin-aarch64":{"url":"u"}}})"},
      {"malformed pub_date", 200,
       R"({"version":"0.2.5","pub_date":"2026-02-30T10:00:00Z","url":"u","signature":"S"})"},
      {"not JSON", 200, "<html>"},
  };
  for (const auto& c : cases) {
    serve_manifest(c.body, c.status);
    EXPECT_FALSE(updater().check()) << c.name;
  }
  // No server at all.
  Updater offline("http://127.0.0.1:1/update.json", key_->public_key_base64, "0.2.4");
  EXPECT_FALSE(offline.check());
}

TEST_F(UpdaterTest, DownloadsVerifiesAndInstalls) {
  // The signature covers the same bytes the server hands out, and names the same version as the
  // update.
  Update update{"0.2.5", server_.url() + "/archives/good.tar.gz",
                key_->sign_release(scratch_.path(), archive_, "0.2.5")};
  auto result = updater().download_and_install(update);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(installed_version(), "0.2.5");
  auto requests = server_.requests();
  // One request in all: installing works from the given Update and does not fetch the manifest
  // again.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Accept"), "application/octet-stream");
  EXPECT_EQ(requests[0].header("User-Agent"), "keelhaven-updater/0.2.4");
}

TEST_F(UpdaterTest, ADownloadErrorStatusIsDescribedWithItsReasonPhrase) {
  // The signature "S" is not a valid one, yet the error must be about the status: the 404 is
  // reported first.
  Update update{"0.2.5", server_.url() + "/archives/missing.tar.gz", "S"};
  auto result = updater().download_and_install(update);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Download request failed with status: 404 Not Found");
  EXPECT_EQ(installed_version(), "0.2.4");
}

TEST_F(UpdaterTest, NothingIsInstalledWhenTheSignatureDoesNotMatch) {
  std::string good = key_->sign_release(scratch_.path(), archive_, "0.2.5");
  std::string tampered_archive = archive_;
  // Flips a single bit in the middle byte; the length stays the same.
  tampered_archive[tampered_archive.size() / 2] ^= 0x10;
  struct Case {
    const char* name;
    std::string signature;
    std::string signed_data;  // what the server should serve instead, if not empty
  };
  const Case cases[] = {
      {"tampered archive", good, tampered_archive},
      {"other key", other_->sign_release(scratch_.path(), archive_, "0.2.5"), ""},
      {"truncated signature", good.substr(0, good.size() / 2), ""},
      {"not base64", "%%%", ""},
  };
  for (const auto& c : cases) {
    std::string served = c.signed_data.empty() ? archive_ : c.signed_data;
    // Replaces the fixture's handler and answers any path. It refers to this turn's served, so it
    // has to be set again in each turn.
    server_.set_handler([&](const RecordedRequest&) -> CannedResponse {
      return {200, "", {}, served};
    });
    Update update{"0.2.5", server_.url() + "/archives/good.tar.gz", c.signature};
    EXPECT_FALSE(updater().download_and_install(update)) << c.name;
    // No case may install, so one bundle serves them all and must still hold 0.2.4 after each.
    EXPECT_EQ(installed_version(), "0.2.4") << c.name;
  }
}

// Peak resident size of this process so far, in KiB.
long peak_resident_kib() {
  // This is a high-water mark that does not fall when memory is freed, so the difference of two
  // readings tells how far the peak rose between them.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(UpdaterTest, EndlessAndSilentReleaseServersEndInAFailureWithinTheLimits) {
  MisbehavingServer endless(MisbehavingServer::Mode::kEndlessBody);
  MisbehavingServer silent(MisbehavingServer::Mode::kSilent);
  UpdaterConfig limits = config();
  // 64 MiB, the figure the error message below must name.
  limits.max_archive_bytes = 64 * 1024 * 1024;
  // One second without enough data counts as stalled, which keeps the silent cases short.
  limits.low_speed_time = std::chrono::seconds(1);

  // The check: a manifest past 1 MiB, or none at all, is a failed check.
  limits.endpoint = endless.url("/update.json");
  auto checked = Updater(limits).check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "the response is larger than 1 MiB");
  limits.endpoint = silent.url("/update.json");
  checked = Updater(limits).check();
  ASSERT_FALSE(checked);
  // Only part of the message is compared, since the rest can carry figures that vary.
  EXPECT_NE(checked.error().find("too slow"), std::string::npos) << checked.error();

  // The download: the archive goes to a file, so memory does not grow with
  // it, and it stops at the cap.
  std::string signature = key_->sign_release(scratch_.path(), archive_, "0.2.5");
  // Taken after the signing and the checks, so their memory use is already in the starting figure.
  const long before = peak_resident_kib();
  auto result =
      Updater(limits).download_and_install({"0.2.5", endless.url("/a.tar.gz"), signature});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The download failed: the response is larger than 64 MiB");
  // 16 * 1024 KiB is 16 MiB, a quarter of what is received; holding the whole archive in memory
  // could add about 64 MiB.
  EXPECT_LT(peak_resident_kib() - before, 16 * 1024);
  // The server must have written at least the full cap, so the download was not cut off early. The
  // count spans all its connections, the check's included.
  EXPECT_GE(endless.sent(), 64u * 1024 * 1024);

  result = Updater(limits).download_and_install({"0.2.5", silent.url("/a.tar.gz"), signature});
  ASSERT_FALSE(result);
  // rfind with position 0 tests whether the message starts with this text.
  EXPECT_EQ(result.error().rfind("The download failed: Operation too slow", 0), 0u)
      << result.error();
  EXPECT_EQ(installed_version(), "0.2.4");
}

TEST_F(UpdaterTest, TheArchiveComesOverHttpsOrLoopbackHttpWhereAllowed) {
  std::string signature = key_->sign_release(scratch_.path(), archive_, "0.2.5");
  struct Case {
    const char* name;
    std::string url;
    bool allow_loopback_http;
    bool installed;
  };
  // The first two rows use the same url and differ only in the setting, so the setting alone
  // decides them. The other addresses are refused even where loopback http is allowed.
  const Case cases[] = {
      {"loopback http in a development build", server_.url() + "/archives/good.tar.gz", true, true},
      {"loopback http in a release build", server_.url() + "/archives/good.tar.gz", false, false},
      {"local file", "file:///etc/passwd", true, false},
      {"other scheme on loopback", "ftp://127.0.0.1:1/good.tar.gz", true, false},
      {"not an address", "archive.tar.gz", true, false},
  };
  for (const auto& c : cases) {
    UpdaterConfig settings = config();
    settings.allow_loopback_http = c.allow_loopback_http;
    // Forgets the requests of earlier cases, so the emptiness check below speaks for this case
    // alone.
    server_.clear();
    auto result = Updater(settings).download_and_install({"0.2.5", c.url, signature});
    EXPECT_EQ(result.has_value(), c.installed) << c.name;
    if (!c.installed) {
      // A refused address must be turned down before anything is sent, and the error has to quote
      // it.
      EXPECT_TRUE(server_.requests().empty()) << c.name;
      EXPECT_NE(result.error().find(c.url), std::string::npos) << result.error();
    }
  }
  // The first case installed 0.2.5; the refused ones after it left that in place.
  EXPECT_EQ(installed_version(), "0.2.5");
}

// The signature names the version its archive was built for; only that
// version, offered as such and newer than the running one, installs.
TEST_F(UpdaterTest, AnArchiveInstallsOnlyAsTheVersionItsSignatureNames) {
  const std::string old_archive = make_release_archive(scratch_.path(), "0.2.3");
  const std::string current_archive = make_release_archive(scratch_.path(), "0.2.4");
  // The same tab-separated fields as a release's comment, up to where the version goes.
  const std::string tab = "timestamp:1765792800\tfile:Keelhaven.app.tar.gz\t";
  // The archives are pointed to, not copied, so the strings must outlive the table. With an empty
  // comment, sign() passes none to minisign, which then writes its own.
  struct Case {
    const char* name;
    const std::string* archive;
    std::string comment;  // empty: minisign's own, with no version
    std::string offered;
    std::string error;  // empty: installs
  };
  // The one case that installs comes last, because the others expect 0.2.4 on disk. An archive
  // signed for 0.2.3 and offered as 9.9.9 gets the mismatch error although 0.2.3 is also older
  // than 0.2.4, so the match is judged before the age. "version:" counts only at the start of a
  // field, which is why "file:version:0.2.5" names none; fields may be parted by tabs or spaces.
  const Case cases[] = {
      {"an old release offered as new", &old_archive, tab + "version:0.2.3", "9.9.9",
       "the archive was signed for version 0.2.3, not for the offered version 9.9.9"},
      {"signed the old way", &archive_, "", "0.2.5",
       "the signature does not name the version it was made for (no \"version:\" in its "
       "trusted comment)"},
      {"the running release", &current_archive, tab + "version:0.2.4", "0.2.4",
       "the archive's version 0.2.4 is not newer than the running version 0.2.4"},
      {"a pre-release of the offered version", &archive_, tab + "version:0.2.5-rc.1", "0.2.5",
       "the archive was signed for version 0.2.5-rc.1, not for the offered version 0.2.5"},
      {"two versions", &archive_, tab + "version:0.2.5 version:0.2.3", "0.2.5",
       "the signature's trusted comment names more than one version"},
      {"not a version", &archive_, tab + "version:latest", "0.2.5",
       "the signature's trusted comment names an invalid version \"latest\""},
      {"a version only in a file name", &archive_, "timestamp:1 file:version:0.2.5", "0.2.5",
       "the signature does not name the version it was made for (no \"version:\" in its "
       "trusted comment)"},
      {"spaces and a leading v", &archive_, "timestamp:1 file:k.tar.gz  version:v0.2.5", "0.2.5",
       ""},
  };
  // The executable is compared as well as version.txt, so a partly replaced bundle would show up.
  const auto before = read_file(bundle_ / "Contents/MacOS/keelhaven");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string served = *c.archive;
    server_.set_handler([&](const RecordedRequest&) -> CannedResponse {
      return {200, "", {}, served};
    });
    Update update{c.offered, server_.url() + "/a.tar.gz",
                  key_->sign(scratch_.path(), served, false, c.comment)};
    auto result = updater().download_and_install(update);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(installed_version(), "0.2.5");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(installed_version(), "0.2.4");
      EXPECT_EQ(read_file(bundle_ / "Contents/MacOS/keelhaven"), before);
    }
  }
}

// A downgrade as an attacker who controls the release files would serve it:
// the manifest offers 9.9.9 with an old release's valid archive and
// signature.
TEST_F(UpdaterTest, AManifestClaimingANewerVersionCannotRollBack) {
  const std::string old_archive = make_release_archive(scratch_.path(), "0.2.3");
  const std::string signature = key_->sign_release(scratch_.path(), old_archive, "0.2.3");
  server_.set_handler([&](const RecordedRequest& request) -> CannedResponse {
    if (request.target == "/update.json")
      return {200,
              "",
              {},
              Json{{"version", "9.9.9"},
                   {"url", server_.url() + "/old.tar.gz"},
                   {"signature", signature}}
                  .dump()};
    return {200, "", {}, old_archive};
  });
  auto checked = updater().check();
  // The check compares only the manifest's claim with the running version, and 9.9.9 passes. The
  // refusal has to come from the install step, which reads the signed version.
  ASSERT_TRUE(checked && checked->has_value());
  auto result = updater().download_and_install(**checked);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "the archive was signed for version 0.2.3, not for the offered version 9.9.9");
  EXPECT_EQ(installed_version(), "0.2.4");
}

// A manifest served at 1 KiB/s: the check gives up at its time limit (60 s
// by default; a few seconds here), long before the body is through.
TEST_F(UpdaterTest, ASlowManifestIsGivenUpAtTheTimeLimit) {
  // The notes add 65536 bytes, which would take about 64 seconds at 1 KiB/s. That is far past the
  // two-second limit set below, yet under the 1 MiB cap, so the time limit is what ends the check.
  std::string manifest = R"({"version":"0.2.5","url":"u","signature":"S","notes":")" +
                         std::string(64 * 1024, 'n') + "\"}";
  MisbehavingServer slow(MisbehavingServer::Mode::kTrickle, manifest);
  UpdaterConfig settings = config();
  settings.endpoint = slow.url("/update.json");
  settings.manifest_time_limit = std::chrono::seconds(2);
  auto checked = Updater(settings).check();
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().find("timed out after"), std::string::npos) << checked.error();
  EXPECT_LT(slow.sent(), manifest.size());
  // Some bytes went out, so the check was cut off in the middle of the body rather than failing to
  // connect.
  EXPECT_GT(slow.sent(), 0u);
}

// The download tells its progress against the announced size, and stops
// when told to, also while nothing arrives (long before the stall limit).
TEST_F(UpdaterTest, TheDownloadReportsProgressAndStopsWhenTold) {
  const std::string signature = key_->sign_release(scratch_.path(), archive_, "0.2.5");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto result =
      updater().download_and_install({"0.2.5", server_.url() + "/archives/good.tar.gz", signature},
                                     [&](std::uint64_t received, std::uint64_t expected) {
                                       // Returning true lets the transfer go on; the pairs are
                                       // kept for the checks below.
                                       seen.emplace_back(received, expected);
                                       return true;
                                     });
  ASSERT_TRUE(result) << result.error();
  ASSERT_FALSE(seen.empty());
  // The last report must show the whole archive received, with the expected size equal to it.
  EXPECT_EQ(seen.back(),
            std::make_pair(std::uint64_t{archive_.size()}, std::uint64_t{archive_.size()}));
  // The received count may repeat between reports but must not go down.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].first, seen[i - 1].first);

  MisbehavingServer trickle(MisbehavingServer::Mode::kTrickle, archive_);
  MisbehavingServer silent(MisbehavingServer::Mode::kSilent);
  UpdaterConfig settings = config();
  // Ten minutes puts the stall limit out of reach, so the callback is what ends both transfers.
  settings.low_speed_time = std::chrono::seconds(600);
  for (const MisbehavingServer* server : {&trickle, &silent}) {
    // Starts at 0 for each server. On the silent one calls 1 and 2 return true and the third
    // returns false; on the trickling one the callback returns true while nothing is received and
    // false at the first report of bytes.
    std::uint64_t calls = 0;
    auto stopped = Updater(settings).download_and_install(
        {"0.2.5", server->url("/a.tar.gz"), signature}, [&](std::uint64_t received, std::uint64_t) {
          // The trickle is stopped once it started; the silent server after
          // a few calls without a byte.
          return server == &silent ? ++calls < 3 : received == 0;
        });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "The download failed: the transfer was stopped");
  }
  // The trickling server had not finished its body when the transfer was stopped.
  EXPECT_LT(trickle.sent(), archive_.size());
  // 0.2.5 comes from the complete download at the start of this test; the two stopped ones left it
  // alone.
  EXPECT_EQ(installed_version(), "0.2.5");
}

}  // namespace
}  // namespace keelhaven::updater
