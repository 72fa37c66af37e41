// The reporting task: which records go out when, the queue of 8, the bound
// on Stop, the switches, and what a captured record may contain.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "support/fake_http.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "telemetry/telemetry.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpClient;

// Drives the reporter through its public calls and judges it by the requests that reach an HTTP
// client. Most tests use a fake client whose answers can be held back with Close and released with
// Open, which makes a slow server repeatable. The last two use the real client against a local
// HTTPS server, to see the bytes sent and to time Stop on a hanging connection. Sending happens in
// the background, so the tests wait for a number of requests before they go on, and call Stop to
// bring out the final "exit" record.
constexpr const char* kEndpoint = "https://telemetry.test/api/v1/telemetry";

// A body that is not JSON or has no event makes the parser throw, which fails the test.
std::string EventOf(const http::Request& r) { return nlohmann::json::parse(r.body).at("event"); }
// Event names in the order the client recorded the requests.
std::vector<std::string> Events(const FakeHttpClient& c) {
  std::vector<std::string> out;
  for (const auto& r : c.Requests()) out.push_back(EventOf(r));
  return out;
}

// Every reporter made within one test shares the folder and the fake client, so settings and
// recorded requests carry over from one reporter to the next.
class ReporterTest : public ::testing::Test {
 protected:
  // The default interval of an hour keeps heartbeats out of the tests that compare exact lists of
  // events.
  std::unique_ptr<telemetry::Reporter> Make(base::Duration interval = 1h,
                                            telemetry::StateProvider p = nullptr) {
    return telemetry::NewReporter("2.4.1", kEndpoint, dir_.path(), interval, std::move(p), client_);
  }
  testsupport::TempDir dir_;
  std::shared_ptr<FakeHttpClient> client_ = std::make_shared<FakeHttpClient>();
};

TEST_F(ReporterTest, LaunchHeartbeatsAndExit) {
  auto r = Make(150ms, [] { return telemetry::StateSnapshot{true, 1, 2, "p2p", 30, false}; });
  ASSERT_TRUE(r->Enabled());
  r->Start(base::Token());
  // Three requests are "launch" and two heartbeats. Stop adds "exit", and a further heartbeat may
  // slip in before it, hence at least 4 and not exactly 4 below.
  ASSERT_TRUE(client_->WaitForRequests(3, 5s));
  r->Stop();
  r->Start(base::Token());  // after Stop: nothing
  r->NotifyStateChange(false, 0, 0, "none", 0, false);
  const auto requests = client_->Requests();
  ASSERT_GE(requests.size(), 4u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const http::Request& q = requests[i];
    const auto j = nlohmann::json::parse(q.body);
    const std::string event = j.at("event");
    // "exit" must be the last record, so anything sent by the Start or the state change after Stop
    // would fail here.
    const char* want = i == 0 ? "launch" : i + 1 == requests.size() ? "exit" : "heartbeat";
    EXPECT_EQ(event, want) << i;
    // The system details go out once, with "launch"; later records leave them out.
    EXPECT_EQ(j.contains("os_name"), i == 0) << event << " system keys";
    EXPECT_EQ(j.at("client_id"), r->ClientID());
    EXPECT_EQ(j.at("route_type"), "p2p");
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.url, kEndpoint);
    ASSERT_EQ(q.headers.size(), 2u);
    EXPECT_EQ(q.headers[0].name + ": " + q.headers[0].value, "Content-Type: application/json");
    EXPECT_EQ(q.headers[1].name + ": " + q.headers[1].value, "User-Agent: QivVivuro/2.4.1");
  }
}

// Stop may be called twice: the second call must not send another "exit".
TEST_F(ReporterTest, StopWithoutStartStillSendsExitOnce) {
  auto r = Make();
  r->Stop();
  r->Stop();
  EXPECT_EQ(Events(*client_), std::vector<std::string>{"exit"});
}

TEST_F(ReporterTest, OnlyInRoomFlipsAreQueuedAndTheQueueHoldsEight) {
  auto r = Make();
  client_->Close();  // the server takes its time: "launch" hangs
  r->Start(base::Token());
  ASSERT_TRUE(client_->WaitForRequests(1, 5s));
  const auto start = base::Now();
  bool in_room = false;
  // Ten flips are offered while "launch" is still in flight. The first eight fill the queue, and
  // the join and leave of rounds 8 and 9 are dropped, not waited for.
  for (int i = 0; i < 10; ++i) {
    in_room = !in_room;
    r->NotifyStateChange(in_room, in_room ? 1 : 0, i, "relay", 40, false);
    r->NotifyStateChange(in_room, 2, i + 1, "p2p", 41, true);  // no flip: nothing
  }
  EXPECT_LT(base::Now() - start, 500ms) << "NotifyStateChange blocked";
  client_->Open();
  ASSERT_TRUE(client_->WaitForRequests(9, 5s));
  // Leaves time for a tenth request to show up, which would mean the queue had kept more than
  // eight.
  std::this_thread::sleep_for(100ms);
  const std::vector<std::string> want = {"launch",    "room_join",  "room_leave", "room_join", "room_leave",
                                         "room_join", "room_leave", "room_join",  "room_leave"};
  EXPECT_EQ(Events(*client_), want);
  // Each queued record keeps the values it was queued with.
  const auto second = nlohmann::json::parse(client_->Requests()[2].body);
  EXPECT_EQ(second.at("peers_count"), 1);
  EXPECT_EQ(second.at("in_room"), false);
  // Called after the comparison, so that "exit" is not part of the expected list.
  r->Stop();
}

TEST_F(ReporterTest, StopReturnsWithinASecondWhileTheServerHangs) {
  auto r = Make();
  client_->Close();
  r->Start(base::Token());
  ASSERT_TRUE(client_->WaitForRequests(1, 5s));
  const auto start = base::Now();
  r->Stop();
  EXPECT_LT(base::Now() - start, 1500ms);
  // The fake lists a request when it arrives, not when it is answered, so both records show
  // although the server never replied.
  EXPECT_EQ(Events(*client_), (std::vector<std::string>{"launch", "exit"}));
}

TEST_F(ReporterTest, SwitchesSendNothingAndStoreNothing) {
  {
    // Lives only in this block, so the second half runs without the override. With a 10 ms
    // interval, the 50 ms sleep would let several heartbeats through if the switch did not hold.
    testsupport::ScopedEnv off("TQ_TELEMETRY", "0");
    auto r = Make(10ms);
    EXPECT_FALSE(r->Enabled());
    r->Start(base::Token());
    r->NotifyStateChange(true, 1, 1, "relay", 1, false);
    r->SwitchChanged();
    std::this_thread::sleep_for(50ms);
    r->Stop();
  }
  // The settings switch off from the start: the reporter runs, ready for
  // the switch to turn, and sends and stores nothing meanwhile.
  dir_.Write("settings.txt", "telemetry=off\n");
  {
    auto r = Make(10ms);
    // Unlike the environment switch, the settings switch leaves the reporter enabled, because it
    // can be turned on again while the program runs.
    EXPECT_TRUE(r->Enabled());
    r->Start(base::Token());
    r->NotifyStateChange(true, 1, 1, "relay", 1, false);
    std::this_thread::sleep_for(50ms);
    r->Stop();
  }
  // Covers both halves, since they share one client and one folder.
  EXPECT_TRUE(client_->Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "telemetry_id"));
}

TEST_F(ReporterTest, TheSettingsSwitchTakesEffectWhileItRuns) {
  dir_.Write("settings.txt", "server=play.example.org\ntelemetry=0\n");
  auto r = Make();
  r->Start(base::Token());
  // Nothing is sent for this join, but the reporter still has to remember it: the later change to
  // "not in a room" counts as a flip and gives "room_leave" only because of this call.
  r->NotifyStateChange(true, 1, 1, "relay", 1, false);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(client_->Requests().empty());

  // On: "launch" goes out as soon as the program says the switch moved, not
  // at the next heartbeat an hour away; then records as usual.
  ASSERT_FALSE(telemetry::WriteTelemetrySetting(dir_.path(), true));
  r->SwitchChanged();
  ASSERT_TRUE(client_->WaitForRequests(1, 5s));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "telemetry_id"));
  EXPECT_FALSE(r->ClientID().empty());
  r->NotifyStateChange(false, 0, 0, "none", 0, false);
  ASSERT_TRUE(client_->WaitForRequests(2, 5s));

  // Off: nothing more, the record queued after it and "exit" neither.
  ASSERT_FALSE(telemetry::WriteTelemetrySetting(dir_.path(), false));
  // SwitchChanged is not called this time, so the reporter has to notice the new setting by itself
  // before it sends.
  r->NotifyStateChange(true, 1, 2, "p2p", 9, false);
  r->Stop();
  EXPECT_EQ(Events(*client_), (std::vector<std::string>{"launch", "room_leave"}));
  EXPECT_EQ(nlohmann::json::parse(client_->Requests()[0].body).at("client_id"), r->ClientID());
  // Writing the switch must leave the other lines of the settings file in place.
  EXPECT_NE(dir_.Read("settings.txt").find("server=play.example.org"), std::string::npos);
}

// "exit" must not depend on the token given to Start, which is usually cancelled first when a
// program shuts down. Waiting for "launch" before the cancel keeps the expected list exact.
TEST_F(ReporterTest, AProgramTokenCancelledEarlyStillGetsItsExit) {
  base::Token program = base::Token::Root();
  auto r = Make();
  r->Start(program);
  ASSERT_TRUE(client_->WaitForRequests(1, 5s));
  program.Cancel();
  r->Stop();
  EXPECT_EQ(Events(*client_), (std::vector<std::string>{"launch", "exit"}));
}

// Against the real client and a local server: the records as the server
// sees them hold only the fixed keys, and nothing that names a room, a
// person, a key or an address reaches them.
class ReporterOverHttpsTest : public ::testing::Test {
 protected:
  // One server for the whole suite; tests must clear what an earlier one left behind.
  static void SetUpTestSuite() { server_ = new testsupport::LocalHttpsServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { TQ_REQUIRE_HTTPS_SERVER(*server_); }
  // Trusts the server's own certificate file. The 4 s timeout is well above the 1.5 s allowed for
  // Stop, so the hanging test cannot pass just because the client gave up.
  std::shared_ptr<http::Client> Client() const {
    http::ClientOptions o;
    o.timeout = 4s;
    o.trusted_cert_file = server_->CertFile();
    return http::NewClient(o);
  }
  static testsupport::LocalHttpsServer* server_;
  testsupport::TempDir dir_;
};
testsupport::LocalHttpsServer* ReporterOverHttpsTest::server_ = nullptr;

TEST_F(ReporterOverHttpsTest, CapturedRecordsCarryNothingPrivate) {
  server_->ClearCaptured();
  // What the desktop program knows while a room runs.
  const std::vector<std::string> secrets = {"Комната Пети", "hunter2-пароль", "Петя",     "ab75f0258a0e916d",
                                            "10.88.0.",     "192.168.",       "127.0.0.1"};
  auto r = telemetry::NewReporter(
      "2.4.1", server_->Url("/capture"), dir_.path(), 1h,
      [] { return telemetry::StateSnapshot{true, 1, 3, "relay", 52, true}; }, Client());
  r->Start(base::Token());
  r->NotifyStateChange(true, 1, 3, "relay", 52, true);
  // Polls for up to 5 s, 100 rounds of 50 ms, until "launch" and "room_join" have arrived; Stop
  // then adds the third record.
  for (int i = 0; i < 100 && server_->Captured().size() < 2; ++i) std::this_thread::sleep_for(50ms);
  r->Stop();
  const auto captured = server_->Captured();
  ASSERT_EQ(captured.size(), 3u);

  // A closed list: a key added to the records fails this test until it is added here too.
  const std::set<std::string> allowed = {
      "client_id", "app_version",  "event",       "in_room",  "room_count", "peers_count", "route_type",
      "rtt_ms",    "voice_active", "session_sec", "os_name",  "os_version", "os_build",    "arch",
      "cpu_model", "cpu_cores",    "ram_mb",      "gpu_name", "screen_res", "locale",      "timezone"};
  std::vector<std::string> events;
  for (const std::string& line : captured) {
    // Each captured line is JSON that holds the headers and the body as a string, so the body
    // needs a second parse.
    const auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record.at("headers").at("User-Agent"), "QivVivuro/2.4.1");
    const std::string body = record.at("body");
    const auto j = nlohmann::json::parse(body);
    events.push_back(j.at("event"));
    for (const auto& [key, value] : j.items()) {
      EXPECT_TRUE(allowed.count(key)) << "unexpected key " << key;
      // Only top-level keys are compared with the list, so nested objects and arrays are ruled
      // out; unlisted keys could hide inside them.
      EXPECT_TRUE(value.is_primitive()) << key;
    }
    // Searches the raw body, so a secret is found in any value or key. The address entries are
    // prefixes, so "10.88.0." catches every host of that network.
    for (const std::string& s : secrets) EXPECT_EQ(body.find(s), std::string::npos) << s << " in " << body;
  }
  EXPECT_EQ(events, (std::vector<std::string>{"launch", "room_join", "exit"}));
}

TEST_F(ReporterOverHttpsTest, StopIsBoundedWhenTheServerHangs) {
  auto r = telemetry::NewReporter("2.4.1", server_->Url("/hang"), dir_.path(), 1h, nullptr, Client());
  r->Start(base::Token());
  std::this_thread::sleep_for(300ms);  // "launch" is on its way and hangs
  const auto start = base::Now();
  r->Stop();
  EXPECT_LT(base::Now() - start, 1500ms);
}

}  // namespace
