#include "main/update_check.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "shell/dialogs.h"
#include "shell/testing.h"
#include "support/http_server.h"
#include "updater/release_kit.h"
#include "updater/updater.h"

namespace keelhaven {
namespace {

namespace fs = std::filesystem;
using shell::DialogButtons;
using shell::MessageDialog;
using testing::CannedResponse;
using testing::HttpServer;
using testing::RecordedRequest;
using testing::ScratchDir;
using testing::SigningKey;

// Native dialogs stood in for by a script: records every dialog shown and
// answers OK or Cancel.
class ScriptedDialogs : public shell::Dialogs {
 public:
  explicit ScriptedDialogs(bool answer_ok) : answer_ok_(answer_ok) {}
  bool show(const MessageDialog& dialog) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(dialog);
    return answer_ok_;
  }
  std::vector<MessageDialog> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  const bool answer_ok_;
  std::mutex mutex_;  // guards shown_
  std::vector<MessageDialog> shown_;
};

const std::string kOfferTitle = "Mise à jour disponible";
const std::string kFailureTitle = "Erreur";

std::string offer_text(const std::string& version) {
  return "Une nouvelle version de Keelhaven (" + version +
         ") est disponible.\n\nVoulez-vous l'installer maintenant ?";
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new ScratchDir;
    key_ = new SigningKey(SigningKey::make(keys_->path(), "release"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete keys_;
  }

  void SetUp() override {
    bundle_ = testing::make_bundle(scratch_ / "Applications", "0.2.4");
    archive_ = testing::make_release_archive(scratch_.path(), "0.2.5-beta");
    served_archive_ = archive_;
    signature_ = key_->sign(scratch_.path(), archive_);
    server_.set_handler([this](const RecordedRequest& request) -> CannedResponse {
      if (request.target == "/update.json") return {manifest_status_, "", {}, manifest_};
      if (request.target == "/Keelhaven.app.tar.gz") return {200, "", {}, served_archive_};
      return {404, "", {}, ""};
    });
  }

  void offer(const std::string& version, const std::string& archive_path) {
    manifest_ = Json{{"version", version},
                     {"pub_date", "2026-12-15T10:00:00Z"},
                     {"platforms",
                      {{"darwin-aarch64",
                        {{"url", server_.url() + archive_path}, {"signature", signature_}}}}}}
                    .dump();
  }

  // Runs the whole flow on a worker of the headless application's runtime,
  // as the startup hook does, and returns the dialogs shown.
  std::vector<MessageDialog> run_check(bool answer_ok) {
    shell::testing::HeadlessApp app;
    updater::UpdaterConfig config;
    config.endpoint = server_.url() + "/update.json";
    config.pubkey = key_->public_key_base64;
    config.current_version = "0.2.4";
    config.bundle_path = bundle_;
    app.facility(std::make_shared<updater::Updater>(std::move(config)));
    auto dialogs = std::make_shared<ScriptedDialogs>(answer_ok);
    app.facility<shell::Dialogs>(dialogs);

    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;  // guarded by mutex
    auto handle = app.handle();
    handle.spawn([&] {
      run_update_check(handle);
      std::lock_guard lock(mutex);
      done = true;
      done_cv.notify_all();
    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(done_cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
    return dialogs->shown();
  }

  std::vector<std::string> requested() const {
    std::vector<std::string> targets;
    for (const auto& r : server_.requests()) targets.push_back(r.target);
    return targets;
  }
  std::string installed_version() const {
    return testing::read_file(bundle_ / "Contents/Resources/version.txt");
  }

  static inline ScratchDir* keys_;
  static inline SigningKey* key_;
  ScratchDir scratch_;
  HttpServer server_;
  fs::path bundle_;
  std::string archive_;
  std::string served_archive_;
  std::string signature_;
  std::string manifest_;
  int manifest_status_ = 200;
};

TEST_F(UpdateCheckTest, NoUpdateShowsNothing) {
  struct Case {
    const char* name;
    int status;
    std::string version;
  };
  for (const Case& c : {Case{"204", 204, "0.2.5"}, Case{"same version", 200, "0.2.4"},
                        Case{"older version", 200, "0.1.9"}, Case{"server error", 500, "0.2.5"}}) {
    manifest_status_ = c.status;
    offer(c.version, "/Keelhaven.app.tar.gz");
    if (c.status == 204) manifest_.clear();
    EXPECT_TRUE(run_check(true).empty()) << c.name;
  }
  EXPECT_EQ(installed_version(), "0.2.4");
  for (const auto& target : requested()) EXPECT_EQ(target, "/update.json");
}

TEST_F(UpdateCheckTest, CancelEndsTheTaskWithoutDownloading) {
  offer("0.2.5-beta", "/Keelhaven.app.tar.gz");
  auto shown = run_check(false);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, kOfferTitle);
  EXPECT_EQ(shown[0].message, offer_text("0.2.5-beta"));
  EXPECT_EQ(shown[0].buttons, DialogButtons::OkCancel);
  EXPECT_EQ(requested(), std::vector<std::string>{"/update.json"});
  EXPECT_EQ(installed_version(), "0.2.4");
}

TEST_F(UpdateCheckTest, OkInstallsSilently) {
  offer("v0.2.5-beta", "/Keelhaven.app.tar.gz");
  auto shown = run_check(true);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].message, offer_text("0.2.5-beta"));
  EXPECT_EQ(installed_version(), "0.2.5-beta");
  EXPECT_EQ(requested(), (std::vector<std::string>{"/update.json", "/Keelhaven.app.tar.gz"}));
}

TEST_F(UpdateCheckTest, FailuresAfterConsentAreShownAndLeaveTheBundle) {
  struct Case {
    const char* name;
    std::string archive_path;
    bool tamper;
    std::string description;  // exact, or empty to check only the prefix
  };
  const Case cases[] = {
      {"missing archive", "/missing.tar.gz", false,
       "Download request failed with status: 404 Not Found"},
      {"tampered archive", "/Keelhaven.app.tar.gz", true, ""},
  };
  for (const auto& c : cases) {
    offer("0.2.5-beta", c.archive_path);
    served_archive_ = archive_;
    if (c.tamper) served_archive_[served_archive_.size() / 3] ^= 0x01;
    auto shown = run_check(true);
    ASSERT_EQ(shown.size(), 2u) << c.name;
    EXPECT_EQ(shown[0].title, kOfferTitle);
    EXPECT_EQ(shown[1].title, kFailureTitle);
    EXPECT_EQ(shown[1].buttons, DialogButtons::Ok);
    const std::string prefix = "Erreur lors de la mise à jour : ";
    if (!c.description.empty()) {
      EXPECT_EQ(shown[1].message, prefix + c.description) << c.name;
    } else {
      EXPECT_EQ(shown[1].message.rfind(prefix, 0), 0u) << shown[1].message;
      EXPECT_GT(shown[1].message.size(), prefix.size());
    }
    EXPECT_EQ(installed_version(), "0.2.4") << c.name;
  }
}

TEST(UpdateCheck, WithoutAnUpdaterOrANetworkNothingHappens) {
  shell::testing::HeadlessApp app;
  auto dialogs = std::make_shared<ScriptedDialogs>(true);
  app.facility<shell::Dialogs>(dialogs);
  run_update_check(app.handle());  // no updater registered
  app.facility(std::make_shared<updater::Updater>("http://127.0.0.1:1/update.json", "", "0.2.4"));
  run_update_check(app.handle());  // nothing listens there
  EXPECT_TRUE(dialogs->shown().empty());
}

}  // namespace
}  // namespace keelhaven
