// The update task: its first delay, its retries and its end.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/bytes.h"
#include "base/log.h"
#include "signing.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "updater/updater.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpClient;

constexpr const char* kManifestURL = "https://updates.test/version.json";
constexpr const char* kInstallerURL = "https://updates.test/setup.exe";

// SHA-256 gives 32 bytes, hence 64 lower-case hex digits in the manifest.
std::string Sha256Hex(const std::string& data) {
  std::uint8_t d[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return base::HexEncode(base::ByteView(d, sizeof(d)));
}

// Client, payload and counters are shared between the test and the options' callbacks, which hold
// `this`. The counters are atomic because the task may call back from a thread other than the
// test's.
class BackgroundTest : public ::testing::Test {
 protected:
  // The members have their initial values before this body runs, so payload_ can be hashed and
  // measured here although it is declared further down. Only the manifest gets an answer; tests
  // that reach the download set the installer's themselves.
  BackgroundTest() {
    client_->SetAnswerFor(kManifestURL,
                          {200,
                           R"({"version":"2.5.0","url":")" + std::string(kInstallerURL) + R"(","sha256":")" +
                               Sha256Hex(payload_) + R"(","size":)" + std::to_string(payload_.size()) +
                               R"(,"expires":)" + std::to_string(updater_test::Tomorrow()) + "}",
                           {}});
  }
  updater::Options Options() {
    updater::Options o;
    o.ManifestURL = kManifestURL;
    o.HTTPClient = client_;
    o.DestDir = tmp_.path() / "u";
    o.Trust = updater_test::kUnsigned;
    o.Launcher = [this](const std::filesystem::path&) {
      ++launches_;
      return base::Error();
    };
    o.OnExit = [this] { ++exits_; };
    return o;
  }
  testsupport::TempDir tmp_;
  std::shared_ptr<FakeHttpClient> client_ = std::make_shared<FakeHttpClient>();
  std::string payload_ = std::string(5000, 'p');
  std::atomic<int> launches_{0};
  std::atomic<int> exits_{0};
};

TEST_F(BackgroundTest, CancelledDuringTheFirstDelayAsksNothing) {
  base::Token program = base::Token::Root();
  auto bg = updater::StartBackground(program, Options());  // the default first delay, 5 s
  std::this_thread::sleep_for(50ms);
  program.Cancel();
  // Nearly five seconds of the delay are left at this point, so ending within one second shows
  // that the cancel interrupts the wait.
  EXPECT_TRUE(bg->WaitDone(1s));
  EXPECT_TRUE(client_->Requests().empty());
}

// The build's own trust: this test build pins no key and is no development
// build, so the task says once that updates are off and ends.
TEST_F(BackgroundTest, WithoutAKeyTheTaskSaysSoAndEnds) {
  base::log::ScopedCapture logs;
  updater::Options o = Options();
  o.Trust.reset();
  // With both times at 1 ms, a task that went on ticking would soon log more than once, and the
  // count of one below would fail.
  o.InitialDelay = 1ms;
  o.CheckInterval = 1ms;
  auto bg = updater::StartBackground(base::Token(), o);
  ASSERT_TRUE(bg->WaitDone(5s));
  EXPECT_TRUE(client_->Requests().empty());
  EXPECT_EQ(launches_, 0);
  const auto off = logs->Find("auto-update off");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].Get("reason"), updater::ErrUpdatesOff.text);
  EXPECT_EQ(logs->Count("auto-update check failed"), 0u);
}

TEST_F(BackgroundTest, ACutShortDownloadIsRetriedAtTheNextTick) {
  base::log::ScopedCapture logs;
  // 100 bytes arrive where the manifest states 5000, so the size check refuses the first download.
  client_->SetAnswerFor(kInstallerURL, {200, payload_.substr(0, 100), {}});
  updater::Options o = Options();
  o.InitialDelay = 1ms;
  // The interval leaves the test time to swap the installer's answer before the next tick.
  o.CheckInterval = 150ms;
  auto bg = updater::StartBackground(base::Token(), o);
  // Two requests mean that the first pass has asked for both the manifest and the installer.
  // Swapping the answer earlier could let the first download succeed, and there would be no retry
  // to observe.
  ASSERT_TRUE(client_->WaitForRequests(2, 5s));
  client_->SetAnswerFor(kInstallerURL, {200, payload_, {}});
  ASSERT_TRUE(bg->WaitDone(5s));
  // The cut file must not reach the launcher, so just the second pass counts as a launch.
  EXPECT_EQ(launches_, 1);
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(client_->Requests().size(), 4u);  // manifest, installer, then both again; nothing after the start
  const auto warnings = logs->Find("auto-update check failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].Get("err")->find("not of the size the manifest gives"), std::string::npos);
}

TEST_F(BackgroundTest, AFailingLauncherKeepsChecking) {
  static constexpr base::ErrorCode kDenied{"updater: start: access denied"};
  client_->SetAnswerFor(kInstallerURL, {200, payload_, {}});
  updater::Options o = Options();
  o.InitialDelay = 1ms;
  o.CheckInterval = 50ms;
  o.Launcher = [this](const std::filesystem::path&) {
    // Launches 1 and 2 fail and the third succeeds. After that the task quits the program once and
    // ends, so the count stays at 3.
    return ++launches_ < 3 ? base::Error(kDenied) : base::Error();
  };
  auto bg = updater::StartBackground(base::Token(), o);
  ASSERT_TRUE(bg->WaitDone(5s));
  EXPECT_EQ(launches_, 3);
  EXPECT_EQ(exits_, 1);
}

}  // namespace
