// The bootstrap and relay clients against our rendezvous service, over real
// sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "nat/constants.h"
#include "nat/session.h"
#include "rendezvous/service.h"
#include "wire/constants.h"
#include "wire/envelope.h"

namespace {

using namespace std::chrono_literals;

net::UDPAddr Loopback() { return net::UDPAddr{net::IP::V4(127, 0, 0, 1), 0}; }

class RendezvousTest : public ::testing::Test {
 protected:
  void SetUp() override { StartService(); }

  void StartService(std::size_t max_members = 32, std::size_t max_rooms = 100) {
    rendezvous::Settings s = rendezvous::Settings::Defaults();
    // Reuse the ports of an earlier service, so that clients see a restart.
    s.bootstrap_listen = service_ ? service_->BootstrapAddr() : Loopback();
    s.relay_listen = service_ ? service_->RelayAddr() : Loopback();
    s.max_members = max_members;
    s.max_rooms = max_rooms;
    s.member_timeout = 3s;
    service_.reset();
    service_ = std::make_unique<rendezvous::Service>(s);
    ASSERT_FALSE(service_->Start());
  }

  nat::SessionOptions Options(std::string room, std::uint8_t key_fill, std::string mode = "") {
    nat::SessionOptions o;
    o.BootstrapAddr = service_->BootstrapAddr().ToString();
    o.RelayAddr = service_->RelayAddr().ToString();
    o.RoomKey = std::move(room);
    o.StaticPublic = base::Bytes(32, key_fill);
    o.Mode = std::move(mode);
    o.SyncInterval = 200ms;
    o.FullSyncPeriod = 600ms;
    return o;
  }

  base::Result<std::unique_ptr<nat::RoomSession>> Open(nat::SessionOptions o, base::Duration limit = 5s) {
    return nat::OpenRoomSession(base::Token::Root().WithTimeout(limit), std::move(o));
  }

  std::unique_ptr<rendezvous::Service> service_;
};

// Collects rosters from the sync task and lets a test wait for one that
// satisfies a condition.
class RosterWatch {
 public:
  void operator()(const wire::Roster& r) {
    {
      std::lock_guard lock(mu_);
      rosters_.push_back(r);
    }
    cv_.notify_all();
  }
  template <class Pred>
  std::optional<wire::Roster> WaitFor(Pred pred, base::Duration timeout = 5s) {
    std::unique_lock lock(mu_);
    std::optional<wire::Roster> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& r : rosters_) {
        if (pred(r)) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<wire::Roster> rosters_;
};

bool Lists(const wire::Roster& r, std::uint8_t key_fill) {
  for (const auto& p : r.Peers) {
    if (p.Key[0] == key_fill) return true;
  }
  return false;
}

TEST_F(RendezvousTest, CreateThenJoinSeesEachOther) {
  auto watch = std::make_shared<RosterWatch>();
  auto oa = Options("room-create-join", 0xA1);
  oa.OnRoster = [watch](const wire::Roster& r) { (*watch)(r); };
  auto a = Open(std::move(oa));
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_TRUE((*a)->CreatedRoom());
  EXPECT_TRUE((*a)->InitialRoster().Peers.empty());

  auto b = Open(Options("room-create-join", 0xB2));
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_FALSE((*b)->CreatedRoom());
  const auto& peers = (*b)->InitialRoster().Peers;
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Key[0], 0xA1);
  EXPECT_EQ(peers[0].ID, (*a)->InitialRoster().Self);
  // A has bound to the relay, so the roster gives the address the relay saw:
  // A's relay socket, from which its direct traffic would come.
  EXPECT_EQ(peers[0].Addr.port, (*a)->Relay().LocalAddr().port);

  // A learns of B through its sync task.
  auto seen = watch->WaitFor([](const wire::Roster& r) { return Lists(r, 0xB2); });
  ASSERT_TRUE(seen.has_value());
}

// A member that hears of a newcomer before its roster lists it asks for a
// roster at once; requests in a burst cost one exchange, not one each.
TEST_F(RendezvousTest, RequestedSyncBringsTheRosterBeforeTheNextTick) {
  auto watch = std::make_shared<RosterWatch>();
  std::atomic<int> rosters{0};
  auto oa = Options("room-early-sync", 0xA1);
  oa.SyncInterval = 30s;
  oa.FullSyncPeriod = 60s;
  oa.OnRoster = [watch, &rosters](const wire::Roster& r) {
    ++rosters;
    (*watch)(r);
  };
  auto a = Open(std::move(oa));
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  auto b = Open(Options("room-early-sync", 0xB2));
  ASSERT_TRUE(b.has_value()) << b.error().Text();

  for (int i = 0; i < 5; ++i) (*a)->RequestSync();
  auto seen = watch->WaitFor([](const wire::Roster& r) { return Lists(r, 0xB2); }, 10s);
  ASSERT_TRUE(seen.has_value()) << "no roster long before the 30 s tick";
  std::this_thread::sleep_for(nat::kEarlySyncGap * 3);
  // One exchange for the burst (two should a stalled test thread straddle
  // one with its requests), not one per request.
  const int after_burst = rosters.load();
  EXPECT_LE(after_burst, 2);

  (*a)->RequestSync();
  EXPECT_TRUE(watch->WaitFor([&](const wire::Roster&) { return rosters.load() == after_burst + 1; }, 10s));
  (*a)->Close();  // closes promptly with the tick far away
}

TEST_F(RendezvousTest, RosterTokensAreFreshAndLeaveRemovesAMember) {
  auto watch = std::make_shared<RosterWatch>();
  auto oa = Options("room-leave", 0xA1);
  oa.OnRoster = [watch](const wire::Roster& r) { (*watch)(r); };
  auto a = Open(std::move(oa));
  ASSERT_TRUE(a.has_value());
  auto b = Open(Options("room-leave", 0xB2));
  ASSERT_TRUE(b.has_value());
  auto with_b = watch->WaitFor([](const wire::Roster& r) { return Lists(r, 0xB2); });
  ASSERT_TRUE(with_b.has_value());
  const wire::RelayToken first = with_b->Token;
  auto later = watch->WaitFor([&](const wire::Roster& r) { return r.Token != first; });
  EXPECT_TRUE(later.has_value()) << "every roster carries a token of its own";

  (*b)->Close();
  const auto closed_at = base::Now();
  auto without_b =
      watch->WaitFor([&](const wire::Roster& r) { return !Lists(r, 0xB2) && base::Now() > closed_at; });
  ASSERT_TRUE(without_b.has_value()) << "leave removes the member from the next roster";
}

TEST_F(RendezvousTest, ModesAndRejections) {
  auto a = Open(Options("room-modes", 0xA1));
  ASSERT_TRUE(a.has_value());

  auto dup = Open(Options("room-modes", 0xC3, "create"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), "nat: room already exists");

  // The server cannot answer a join for a room it does not know: it has no
  // label to seal the answer with. The member keeps asking until it gives up.
  auto missing = Open(Options("room-nobody-made", 0xC3, "join"), 1500ms);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "nat: bootstrap registration: base: deadline exceeded (last: nat: bootstrap response timeout)");

  auto joined = Open(Options("room-modes", 0xD4, "join"));
  ASSERT_TRUE(joined.has_value()) << joined.error().Text();
  EXPECT_FALSE((*joined)->CreatedRoom());
}

TEST_F(RendezvousTest, LimitsGiveTheirReasons) {
  StartService(/*max_members=*/2, /*max_rooms=*/1);
  auto a = Open(Options("room-limits", 0xA1));
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  auto b = Open(Options("room-limits", 0xB2));
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  auto c = Open(Options("room-limits", 0xC3));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "nat: room full");
  auto other = Open(Options("room-another-one", 0xD4));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(), "nat: too many rooms");
}

TEST_F(RendezvousTest, UnicastFlowsBothWays) {
  auto a = Open(Options("room-unicast", 0xA1));
  ASSERT_TRUE(a.has_value());
  auto b = Open(Options("room-unicast", 0xB2));
  ASSERT_TRUE(b.has_value());
  const wire::Identifier ida = (*a)->InitialRoster().Self;
  const wire::Identifier idb = (*b)->InitialRoster().Self;

  for (int i = 0; i < 2; ++i) {
    nat::RoomSession& from = i == 0 ? **a : **b;
    nat::RoomSession& to = i == 0 ? **b : **a;
    const wire::Identifier& dest = i == 0 ? idb : ida;
    const wire::Identifier& sender = i == 0 ? ida : idb;
    const std::string text = i == 0 ? "a to b" : "b to a";
    base::ScopedCancel recv;
    std::optional<relay::Packet> got;  // written by the receiver, read after join
    std::atomic<bool> arrived{false};
    std::thread th([&] {
      auto p = to.Relay().RecvPacket(recv.token().WithTimeout(5s));
      if (p) got = std::move(*p);
      arrived = true;
    });
    // Resend until it arrives: the first datagrams may race the receiver.
    for (int k = 0; k < 50 && !arrived; ++k) {
      ASSERT_FALSE(from.Relay().SendUnicast({}, base::AsBytes(text), dest));
      std::this_thread::sleep_for(20ms);
    }
    th.join();
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(base::AsText(got->Data), text);
    EXPECT_EQ(got->Sender, sender);
  }
}

TEST_F(RendezvousTest, RelayPingReportsARoundTrip) {
  auto a = Open(Options("room-ping", 0xA1));
  ASSERT_TRUE(a.has_value());
  std::atomic<int> samples{0};
  (*a)->SetRTTHandler([&](base::Duration) { ++samples; });
  base::ScopedCancel recv;
  std::thread th([&] {
    while (!recv.token().Cancelled()) (void)(*a)->Relay().RecvPacket(recv.token());
  });
  for (int k = 0; k < 50 && samples == 0; ++k) {
    ASSERT_FALSE((*a)->PingRelay());
    std::this_thread::sleep_for(20ms);
  }
  recv.Cancel();
  th.join();
  EXPECT_GE(samples, 1);
}

// A restarted service has forgotten every room, so it cannot even seal an
// answer: the syncs time out, three failures raise heartbeat-lost, and the
// member registers again and is back in its room.
TEST_F(RendezvousTest, RestartedServiceLeadsToHeartbeatLostAndReRegistration) {
  std::atomic<int> lost{0};
  auto o = Options("room-restart", 0xA1);
  o.OnHeartbeatLost = [&] { ++lost; };
  auto a = Open(std::move(o));
  ASSERT_TRUE(a.has_value());
  StartService();
  for (int i = 0; i < 1200 && lost == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lost, 1);
  (*a)->Close();
  auto again = Open(Options("room-restart", 0xA1));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_TRUE((*again)->CreatedRoom());
}

// A member the server dropped while its room lives on (it expired, or it
// left and kept syncing) gets its syncs rejected: that too is a failure.
TEST_F(RendezvousTest, ForgottenMemberOfALiveRoomIsRejectedAndLost) {
  auto keeper = Open(Options("room-forgotten", 0xB2));
  ASSERT_TRUE(keeper.has_value());
  std::atomic<int> lost{0};
  auto o = Options("room-forgotten", 0xA1);
  o.OnHeartbeatLost = [&] { ++lost; };
  auto a = Open(std::move(o));
  ASSERT_TRUE(a.has_value());
  // Tell the server that A left, while A's sync task goes on.
  auto leave = wire::Seal(wire::kServiceBootstrap, wire::kMsgLeave,
                          wire::PeerPayload("room-forgotten", (*a)->InitialRoster().Self),
                          base::AsBytes("room-forgotten"));
  ASSERT_TRUE(leave.has_value());
  auto conn = net::UDPConn::Dial(service_->BootstrapAddr());
  ASSERT_TRUE(conn.has_value());
  ASSERT_FALSE((*conn)->Write(*leave));
  for (int i = 0; i < 500 && lost == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lost, 1);
}

TEST_F(RendezvousTest, ProbeServer) {
  EXPECT_TRUE(nat::ProbeServer({}, service_->BootstrapAddr().ToString(), 1s));
  const std::string addr = service_->BootstrapAddr().ToString();
  service_.reset();
  EXPECT_FALSE(nat::ProbeServer({}, addr, 600ms));
}

}  // namespace
