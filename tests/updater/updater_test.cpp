#include "updater/updater.h"

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "updater/release_kit.h"

namespace keelhaven::updater {
namespace {

namespace fs = std::filesystem;
using keelhaven::testing::CannedResponse;
using keelhaven::testing::HttpServer;
using keelhaven::testing::make_bundle;
using keelhaven::testing::make_release_archive;
using keelhaven::testing::read_file;
using keelhaven::testing::RecordedRequest;
using keelhaven::testing::ScratchDir;
using keelhaven::testing::SigningKey;

// A release server on loopback: the manifest at /update.json, archives under
// /archives/, everything else 404.
class UpdaterTest : public ::testing::Test {
 protected:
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
    server_.set_handler([this](const RecordedRequest& request) -> CannedResponse {
      if (request.target == "/update.json") return manifest_response_;
      if (request.target == "/archives/good.tar.gz") return {200, "", {}, archive_};
      return {404, "", {}, "no such file"};
    });
    bundle_ = make_bundle(scratch_ / "Applications", "0.2.4");
    archive_ = make_release_archive(scratch_.path(), "0.2.5");
  }

  Updater updater() const {
    return Updater(UpdaterConfig{
        .endpoint = server_.url() + "/update.json",
        .pubkey = key_->public_key_base64,
        .current_version = "0.2.4",
        .bundle_path = bundle_,
        .privileged = [](const std::string&) -> Result<void> { return fail("not expected"); }});
  }
  void serve_manifest(const std::string& body, int status = 200) {
    manifest_response_ = {status, "", {{"Content-Type", "application/json"}}, body};
  }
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
  EXPECT_EQ(requests[0].header("User-Agent"), "keelhaven-updater/0.2.4");
}

TEST_F(UpdaterTest, CheckFailsOnServerErrorsAndInvalidManifests) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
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
  Update update{"0.2.5", server_.url() + "/archives/good.tar.gz",
                key_->sign(scratch_.path(), archive_)};
  auto result = updater().download_and_install(update);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(installed_version(), "0.2.5");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Accept"), "application/octet-stream");
  EXPECT_EQ(requests[0].header("User-Agent"), "keelhaven-updater/0.2.4");
}

TEST_F(UpdaterTest, ADownloadErrorStatusIsDescribedWithItsReasonPhrase) {
  Update update{"0.2.5", server_.url() + "/archives/missing.tar.gz", "S"};
  auto result = updater().download_and_install(update);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Download request failed with status: 404 Not Found");
  EXPECT_EQ(installed_version(), "0.2.4");
}

TEST_F(UpdaterTest, NothingIsInstalledWhenTheSignatureDoesNotMatch) {
  std::string good = key_->sign(scratch_.path(), archive_);
  std::string tampered_archive = archive_;
  tampered_archive[tampered_archive.size() / 2] ^= 0x10;
  struct Case {
    const char* name;
    std::string signature;
    std::string signed_data;  // what the server should serve instead, if not empty
  };
  const Case cases[] = {
      {"tampered archive", good, tampered_archive},
      {"other key", other_->sign(scratch_.path(), archive_), ""},
      {"truncated signature", good.substr(0, good.size() / 2), ""},
      {"not base64", "%%%", ""},
  };
  for (const auto& c : cases) {
    std::string served = c.signed_data.empty() ? archive_ : c.signed_data;
    server_.set_handler([&](const RecordedRequest&) -> CannedResponse {
      return {200, "", {}, served};
    });
    Update update{"0.2.5", server_.url() + "/archives/good.tar.gz", c.signature};
    EXPECT_FALSE(updater().download_and_install(update)) << c.name;
    EXPECT_EQ(installed_version(), "0.2.4") << c.name;
  }
}

}  // namespace
}  // namespace keelhaven::updater
