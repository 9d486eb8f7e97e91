/*
 * Runs the startup update check from manifest to installed bundle, against a local HTTP server and
 * scripted dialog answers. The fixture lays out a bundle at 0.2.4 and a signed release 0.2.5-beta,
 * and a test then changes the manifest, archive, signature or endpoint before it calls run_check.
 * Results are judged by three things: the dialogs shown, the paths the server was asked for, and
 * the version file inside the bundle. The server reads the fixture's fields at each request, so
 * they must be set before the check runs.
 */
#include "main/update_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <condition_variable>
#include <mutex>
#include <set>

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

using shell::testing::ScriptedDialogs;

const std::string kOfferTitle = "Mise à jour disponible";
const std::string kFailureTitle = "Erreur";

// The version appears without a leading "v", even when the manifest has one.
std::string offer_text(const std::string& version) {
  return "Une nouvelle version de Keelhaven (" + version +
         ") est disponible.\n\nVoulez-vous l'installer maintenant ?";
}

// Scratch folder, server, bundle and release are new for each test; only the signing key is shared
// by the suite.
class UpdateCheckTest : public ::testing::Test {
 protected:
  // The key is made once because the tests only sign with it. It lives in keys_, so the folder is
  // created first and deleted last.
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
    signature_ = key_->sign_release(scratch_.path(), archive_, "0.2.5-beta");
    // The handler looks at the fields when a request comes in, so a test can swap the manifest,
    // status or archive between runs without installing a new handler. Other paths get a 404.
    server_.set_handler([this](const RecordedRequest& request) -> CannedResponse {
      if (request.target == "/update.json") return {manifest_status_, "", {}, manifest_};
      if (request.target == "/Keelhaven.app.tar.gz") return {200, "", {}, served_archive_};
      return {404, "", {}, ""};
    });
  }

  // Copies signature_ as it stands now, so a test that changes the signature must do so before
  // this call.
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
    return run_check(std::make_shared<ScriptedDialogs>(answer_ok));
  }
  // Takes the dialogs from the caller, for tests that script a cancel or look at the progress
  // dialog afterwards.
  std::vector<MessageDialog> run_check(std::shared_ptr<ScriptedDialogs> dialogs) {
    shell::testing::HeadlessApp app;
    updater::UpdaterConfig config;
    config.endpoint = endpoint_.empty() ? server_.url() + "/update.json" : endpoint_;
    config.pubkey = key_->public_key_base64;
    config.current_version = "0.2.4";
    config.bundle_path = bundle_;
    // Far longer than the 30 seconds waited below, so a stalled download in these tests can end by
    // a cancel but not by the low-speed limit.
    config.low_speed_time = std::chrono::seconds(600);
    app.facility(std::make_shared<updater::Updater>(std::move(config)));
    app.facility<shell::Dialogs>(dialogs);

    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;  // guarded by mutex
    auto handle = app.handle();
    handle.spawn([&] {
      run_update_check(handle);
      std::lock_guard lock(mutex);
      done = true;
      // Notified with the mutex held: the waiter cannot return and destroy done_cv before this
      // call is over.
      done_cv.notify_all();
    });
    std::unique_lock lock(mutex);
    // The predicate covers a check that finishes before the wait begins, as well as spurious
    // wakeups.
    EXPECT_TRUE(done_cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
    return dialogs->shown();
  }

  // Paths in the order they were asked for, added up over all runs of one test.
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
  // What the server hands out; archive_ keeps the intact release, so a test can serve something
  // else.
  std::string served_archive_;
  std::string signature_;
  std::string manifest_;
  int manifest_status_ = 200;
  std::string endpoint_;  // the manifest's address, when not server_'s
};

// The dialogs would answer OK, so an offer made by mistake would show up as a dialog and an
// archive request.
TEST_F(UpdateCheckTest, NoUpdateShowsNothing) {
  struct Case {
    const char* name;
    int status;
    std::string version;
  };
  // The 204 and 500 cases name the newer 0.2.5, so only the status can hold the offer back. The
  // two 200 cases depend on the version alone.
  for (const Case& c : {Case{"204", 204, "0.2.5"}, Case{"same version", 200, "0.2.4"},
                        Case{"older version", 200, "0.1.9"}, Case{"server error", 500, "0.2.5"}}) {
    manifest_status_ = c.status;
    offer(c.version, "/Keelhaven.app.tar.gz");
    if (c.status == 204) manifest_.clear();
    EXPECT_TRUE(run_check(true).empty()) << c.name;
  }
  EXPECT_EQ(installed_version(), "0.2.4");
  // Covers the requests of all four runs: no archive was ever fetched.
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

// The manifest says "v0.2.5-beta" but the archive was signed for "0.2.5-beta". The install
// succeeds, so the "v" is dropped before the versions are compared.
TEST_F(UpdateCheckTest, OkInstallsSilentlyWhileAProgressDialogShowsTheDownload) {
  offer("v0.2.5-beta", "/Keelhaven.app.tar.gz");
  auto dialogs = std::make_shared<ScriptedDialogs>(true);
  auto shown = run_check(dialogs);
  // The offer is the only message dialog; success is not announced.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].message, offer_text("0.2.5-beta"));
  auto progress = dialogs->progress_shown();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].texts.title, "Mise à jour");
  EXPECT_EQ(progress[0].texts.message, "Téléchargement de la mise à jour…");
  EXPECT_EQ(progress[0].texts.cancel_label, "Annuler");
  EXPECT_TRUE(progress[0].closed);
  ASSERT_FALSE(progress[0].updates.empty());
  EXPECT_EQ(progress[0].updates.back().first, 1.0);
  // The test archive is so small that both sizes round to 0,0, written with the French decimal
  // comma.
  EXPECT_EQ(progress[0].updates.back().second, "0,0 Mo sur 0,0 Mo");
  EXPECT_EQ(installed_version(), "0.2.5-beta");
  EXPECT_EQ(requested(), (std::vector<std::string>{"/update.json", "/Keelhaven.app.tar.gz"}));
}

TEST_F(UpdateCheckTest, FailuresAfterConsentAreShownAndLeaveTheBundle) {
  const std::string old_archive = testing::make_release_archive(scratch_.path(), "0.2.3");
  std::string tampered = archive_;
  // Flips one bit and keeps the length, so only the signature check can tell.
  tampered[tampered.size() / 3] ^= 0x01;
  const std::string versioned = key_->sign_release(scratch_.path(), archive_, "0.2.5-beta");
  struct Case {
    const char* name;
    std::string archive_path;
    std::string served;
    std::string signature;
    std::string description;  // exact, or empty to check only the prefix
  };
  // In the third case the signature is valid for the archive but names 0.2.3, so a genuine old
  // release cannot pass as 0.2.5-beta. In the fourth the archive is intact and the signature lacks
  // a version.
  const Case cases[] = {
      {"missing archive", "/missing.tar.gz", archive_, versioned,
       "Download request failed with status: 404 Not Found"},
      {"tampered archive", "/Keelhaven.app.tar.gz", tampered, versioned, ""},
      {"an old release offered as new", "/Keelhaven.app.tar.gz", old_archive,
       key_->sign_release(scratch_.path(), old_archive, "0.2.3"),
       "the archive was signed for version 0.2.3, not for the offered version 0.2.5-beta"},
      {"signed the old way", "/Keelhaven.app.tar.gz", archive_,
       key_->sign(scratch_.path(), archive_),
       "the signature does not name the version it was made for (no \"version:\" in its "
       "trusted comment)"},
  };
  for (const auto& c : cases) {
    served_archive_ = c.served;
    signature_ = c.signature;
    offer("0.2.5-beta", c.archive_path);
    auto shown = run_check(true);
    // First the offer, then the failure: once the user has agreed, an error is no longer silent.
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

// Cancel in the progress dialog stops the download, also while nothing
// arrives: nothing is installed and no failure is shown.
TEST_F(UpdateCheckTest, CancellingTheDownloadInstallsNothingAndShowsNoFailure) {
  testing::MisbehavingServer silent(testing::MisbehavingServer::Mode::kSilent);
  testing::MisbehavingServer trickle(testing::MisbehavingServer::Mode::kTrickle, archive_);
  for (const auto* archive_server : {&silent, &trickle}) {
    // The flat manifest form, with url and signature at the top level instead of under platforms.
    // The manifest still comes from server_; only the archive comes from the misbehaving one.
    manifest_ = Json{{"version", "0.2.5-beta"},
                     {"url", archive_server->url("/Keelhaven.app.tar.gz")},
                     {"signature", signature_}}
                    .dump();
    auto dialogs = std::make_shared<ScriptedDialogs>(true);
    dialogs->cancel_progress_at_update(3);
    auto shown = run_check(dialogs);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, kOfferTitle);
    auto progress = dialogs->progress_shown();
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_TRUE(progress[0].cancelled);
    EXPECT_TRUE(progress[0].closed);
    // Progress is updated even when no byte arrives, which is how the silent server reaches the
    // third update. None follows the cancel.
    EXPECT_EQ(progress[0].updates.size(), 3u);
    EXPECT_EQ(installed_version(), "0.2.4");
  }
  // The transfer was cut off partway, not finished and then thrown away.
  EXPECT_LT(trickle.sent(), archive_.size());
}

// Work folders that interrupted installs left beside the bundle go at the
// start, before the network is asked (here there is none), except one that
// a running install holds.
TEST_F(UpdateCheckTest, TheStartRemovesWhatInterruptedInstallsLeft) {
  const fs::path apps = bundle_.parent_path();
  testing::make_bundle(apps / ".keelhaven-update-Left01/unpacked", "0.2.5-beta");
  testing::make_bundle(apps / ".keelhaven-update-Left02", "0.2.3", "previous");
  fs::create_directories(apps / ".keelhaven-update-Held01/unpacked");
  // An flock belongs to the open file description, so another open of this folder meets the lock
  // even within the same process. held must stay open until the folder has been checked.
  base::Fd held(open((apps / ".keelhaven-update-Held01").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(held);
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);

  endpoint_ = "http://127.0.0.1:1/update.json";
  // Failing to reach the manifest shows no dialog, because the user has not agreed to anything
  // yet.
  EXPECT_TRUE(run_check(true).empty());
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(apps))
    left.insert(entry.path().filename().string());
  // A set, because directory iteration has no fixed order.
  EXPECT_EQ(left, (std::set<std::string>{"Keelhaven.app", ".keelhaven-update-Held01"}));
  EXPECT_EQ(installed_version(), "0.2.4");
}

// Needs no bundle or server, so it skips the fixture and calls the check directly on the test's
// own thread.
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
