// A build whose TQ_TELEMETRY_ENDPOINT is empty: its reporter sends nothing,
// whatever endpoint it is given, and stores no identifier.
#include <gtest/gtest.h>

#include <thread>

#include "support/fake_http.h"
#include "support/temp_dir.h"
#include "telemetry/telemetry.h"

namespace {

using namespace std::chrono_literals;

TEST(TelemetryBuildWithoutEndpoint, SendsNothingAtAll) {
  EXPECT_TRUE(telemetry::DefaultEndpoint().empty());
  testsupport::TempDir dir;
  EXPECT_TRUE(telemetry::TelemetrySwitchedOff(dir.path()));
  auto client = std::make_shared<testsupport::FakeHttpClient>();
  auto r = telemetry::NewReporter("2.4.1", "https://elsewhere.test/t", dir.path(), 10ms, nullptr, client);
  EXPECT_FALSE(r->Enabled());
  r->Start(base::Token());
  r->NotifyStateChange(true, 1, 2, "p2p", 10, true);
  std::this_thread::sleep_for(50ms);
  r->Stop();
  EXPECT_TRUE(client->Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "telemetry_id"));
}

}  // namespace
