// The bootstrap and relay clients against our rendezvous service, over real
// sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "nat/constants.h"
#include "nat/session.h"
#include "rendezvous/constants.h"
#include "rendezvous/service.h"
#include "support/fake_udp_server.h"
#include "support/log_records.h"
#include "wire/constants.h"
#include "wire/envelope.h"

namespace {

using namespace std::chrono_literals;

net::UDPAddr Loopback() { return net::UDPAddr{net::IP::V4(127, 0, 0, 1), 0}; }

class RendezvousTest : public ::testing::Test {
 protected:
  void SetUp() override { StartService(); }
  void TearDown() override {
    service_.reset();
    // Which request went unanswered or was refused, and when: the only clue
    // to a failure that a loaded machine shows once in a while.
    if (HasFailure()) support::PrintRecords(*logs_);
  }

  void StartService(std::size_t max_members = 32, std::size_t max_rooms = 100,
                    base::Duration member_timeout = 3s) {
    rendezvous::Settings s = rendezvous::Settings::Defaults();
    // Reuse the ports of an earlier service, so that clients see a restart.
    s.bootstrap_listen = service_ ? service_->BootstrapAddr() : Loopback();
    s.relay_listen = service_ ? service_->RelayAddr() : Loopback();
    s.max_members = max_members;
    s.max_rooms = max_rooms;
    s.member_timeout = member_timeout;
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

  base::log::ScopedCapture logs_;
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
// answer: the syncs go unanswered until the registration counts as lost,
// and the session registers again by itself, under a new identifier (the
// new server made it). The second member finds the room again and is told
// at once that it is unknown there.
TEST_F(RendezvousTest, RestartedServiceIsRegisteredWithAgain) {
  struct Seen {
    std::atomic<int> lost{0};
    std::atomic<int> again{0};
    std::atomic<int> changed{0};
  };
  Seen seen[2];
  auto watch = std::make_shared<RosterWatch>();
  std::vector<std::unique_ptr<nat::RoomSession>> sessions;
  for (int i = 0; i < 2; ++i) {
    auto o = Options("room-restart", i == 0 ? 0xA1 : 0xB2);
    o.RegistrationLostAfter = i == 0 ? 1s : 20s;  // the second waits for nothing but the reason
    o.OnHeartbeatLost = [&seen, i] { ++seen[i].lost; };
    o.OnRegisteredAgain = [&seen, i](const wire::Roster&, bool self_changed) {
      ++seen[i].again;
      seen[i].changed += self_changed ? 1 : 0;
    };
    if (i == 0) o.OnRoster = [watch](const wire::Roster& r) { (*watch)(r); };
    auto s = Open(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    sessions.push_back(std::move(*s));
  }
  StartService();
  const base::TimePoint restarted = base::Now();
  for (int i = 0; i < 1000 && (seen[0].again == 0 || seen[1].again == 0); ++i)
    std::this_thread::sleep_for(10ms);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.lost, 1);
    EXPECT_EQ(s.again, 1);
    EXPECT_EQ(s.changed, 1);
  }
  EXPECT_LT(base::Now() - restarted, 10s) << "the second member waited out its own limit";
  auto both =
      watch->WaitFor([&](const wire::Roster& r) { return Lists(r, 0xB2) && base::Now() > restarted; });
  EXPECT_TRUE(both.has_value()) << "the room is whole again";
}

// A member cut off from the bootstrap server for a while (its syncs lost)
// registers again from the same socket when it gets through: it keeps its
// identifier, so the others see no change and its relay traffic goes on.
TEST_F(RendezvousTest, RegistrationLostAndMendedKeepsTheIdentifier) {
  StartService(/*max_members=*/32, /*max_rooms=*/100, /*member_timeout=*/15s);
  std::atomic<bool> cut{false};
  std::mutex mu;
  net::UDPAddr client_addr;
  const net::UDPAddr server = service_->BootstrapAddr();
  testing_support::FakeUDPServer proxy(
      [&](testing_support::FakeUDPServer& self, base::ByteView d, const net::UDPAddr& from) {
        if (cut) return;
        std::lock_guard lock(mu);
        if (from == server) {
          if (client_addr.valid()) self.Send(d, client_addr);
        } else {
          client_addr = from;
          self.Send(d, server);
        }
      });

  auto watch = std::make_shared<RosterWatch>();
  auto ok = Options("room-mended", 0xB2);
  ok.OnRoster = [watch](const wire::Roster& r) { (*watch)(r); };
  auto keeper = Open(std::move(ok));
  ASSERT_TRUE(keeper.has_value());
  std::atomic<int> lost{0};
  std::atomic<int> again{0};
  std::atomic<int> changed{0};
  auto o = Options("room-mended", 0xA1);
  o.BootstrapAddr = proxy.AddrText();
  o.RegistrationLostAfter = 1s;
  o.OnHeartbeatLost = [&] { ++lost; };
  o.OnRegisteredAgain = [&](const wire::Roster&, bool self_changed) {
    ++again;
    changed += self_changed ? 1 : 0;
  };
  auto a = Open(std::move(o));
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  const wire::Identifier self = (*a)->InitialRoster().Self;

  cut = true;
  for (int i = 0; i < 500 && lost == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(lost, 1);
  cut = false;
  for (int i = 0; i < 500 && again == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(again, 1);
  EXPECT_EQ(changed, 0);
  const base::TimePoint mended = base::Now();
  auto later = watch->WaitFor([&](const wire::Roster&) { return base::Now() > mended + 300ms; });
  ASSERT_TRUE(later.has_value());
  bool listed = false;
  for (const auto& p : later->Peers) listed = listed || (p.Key[0] == 0xA1 && p.ID == self);
  EXPECT_TRUE(listed) << "the keeper sees another registration of the member";

  // Relay traffic under the identifier the member kept.
  base::ScopedCancel recv;
  std::atomic<bool> arrived{false};
  std::thread th([&] {
    auto p = (*keeper)->Relay().RecvPacket(recv.token().WithTimeout(5s));
    if (p && p->Sender == self) arrived = true;
  });
  for (int k = 0; k < 50 && !arrived; ++k) {
    (void)(*a)->Relay().SendUnicast({}, base::AsBytes("still here"), (*keeper)->InitialRoster().Self);
    std::this_thread::sleep_for(20ms);
  }
  recv.Cancel();
  th.join();
  EXPECT_TRUE(arrived);
}

// A raw socket that speaks the bootstrap protocol for one room, standing in
// for a forger, or for a client that registered and then went quiet.
class RawClient {
 public:
  RawClient(const net::UDPAddr& server, std::string label) : label_(std::move(label)) {
    auto conn = net::UDPConn::Dial(server);
    EXPECT_TRUE(conn.has_value());
    if (conn) conn_ = std::move(*conn);
  }
  // Sends one request; the reply's type and body, or nothing within `wait`.
  std::optional<std::pair<std::uint8_t, base::Bytes>> Ask(std::uint8_t type, base::ByteView body,
                                                          base::Duration wait = 300ms) {
    auto sealed = wire::Seal(wire::kServiceBootstrap, type, body, base::AsBytes(label_));
    EXPECT_TRUE(sealed.has_value());
    EXPECT_FALSE(conn_->Write(*sealed));
    base::Bytes buf(wire::kReceiveBufferSize);
    const base::TimePoint deadline = base::Now() + wait;
    while (base::Now() < deadline) {
      (void)conn_->SetReadDeadline(deadline);
      auto n = conn_->Read(buf, {});
      if (!n) break;
      auto m = wire::Open(wire::kServiceBootstrap, base::ByteView(buf.data(), *n), base::AsBytes(label_));
      if (m) return std::make_pair(m->type, base::ToBytes(m->payload));
    }
    return std::nullopt;
  }
  std::optional<std::pair<std::uint8_t, base::Bytes>> Peer(std::uint8_t type, const wire::Identifier& self) {
    return Ask(type, wire::PeerPayload(label_, self));
  }

 private:
  std::string label_;
  std::unique_ptr<net::UDPConn> conn_;
};

// Anyone who knows the room can seal a leave, sync or heartbeat naming a
// member; from any address but the member's own, none of them counts.
TEST_F(RendezvousTest, ForgedLeaveSyncAndHeartbeatChangeNothing) {
  const std::string room = "room-forged-leave";
  auto watch = std::make_shared<RosterWatch>();
  auto ok = Options(room, 0xB2);
  ok.OnRoster = [watch](const wire::Roster& r) { (*watch)(r); };
  auto keeper = Open(std::move(ok));
  ASSERT_TRUE(keeper.has_value());
  std::atomic<int> lost{0};
  auto o = Options(room, 0xA1);
  o.OnHeartbeatLost = [&] { ++lost; };
  auto a = Open(std::move(o));
  ASSERT_TRUE(a.has_value());
  const wire::Identifier victim = (*a)->InitialRoster().Self;

  RawClient forger(service_->BootstrapAddr(), room);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(forger.Peer(wire::kMsgLeave, victim));
    for (std::uint8_t type : {wire::kMsgSync, wire::kMsgHeartbeat}) {
      // No roster, so no relay token for the victim's identifier.
      auto reply = forger.Peer(type, victim);
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->first, wire::kMsgReject);
      EXPECT_EQ(reply->second, base::Bytes{rendezvous::kReasonUnknownMember});
    }
  }
  const base::TimePoint after = base::Now() + 50ms;
  std::this_thread::sleep_for(50ms);
  auto later = watch->WaitFor([&](const wire::Roster&) { return base::Now() > after + 600ms; });
  ASSERT_TRUE(later.has_value());
  ASSERT_TRUE(Lists(*later, 0xA1)) << "a forged leave removed the member";
  for (const auto& p : later->Peers) {
    if (p.Key[0] == 0xA1) {
      EXPECT_EQ(p.ID, victim);
    }
  }
  EXPECT_EQ(lost, 0);
}

// A join with the key of a member that is still registered is left
// unanswered (never "room full", which would end the joiner for good) until
// that registration falls silent; then the joiner takes the member's place,
// and its identifier.
TEST_F(RendezvousTest, JoinWithALiveMembersKeyWaitsUntilItFallsSilent) {
  const std::string room = "room-same-key";
  // Members outlive the silence that lets a key be taken over.
  StartService(/*max_members=*/2, /*max_rooms=*/100, /*member_timeout=*/15s);
  auto keeper = Open(Options(room, 0xB2));
  ASSERT_TRUE(keeper.has_value());
  RawClient old_client(service_->BootstrapAddr(), room);
  const wire::PublicKey key = [] {
    wire::PublicKey k;
    k.fill(0xA1);
    return k;
  }();
  auto joined = old_client.Ask(wire::kMsgJoin, wire::JoinPayload(room, key));
  ASSERT_TRUE(joined && joined->first == wire::kMsgJoined);
  const wire::Identifier old_self = wire::ParseRoster(joined->second)->Self;

  // The old registration stays alive while the new client tries.
  std::atomic<bool> quiet{false};
  std::atomic<bool> answered_all{true};
  std::thread beats([&] {
    while (!quiet) {
      auto r = old_client.Peer(wire::kMsgHeartbeat, old_self);
      if (!r || r->first != wire::kMsgHeartbeatRoster) answered_all = false;
      std::this_thread::sleep_for(300ms);
    }
  });
  auto early = Open(Options(room, 0xA1, "join"), 3s);
  quiet = true;
  beats.join();
  EXPECT_TRUE(answered_all) << "the live registration was disturbed";
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Text(),
            "nat: bootstrap registration: base: deadline exceeded (last: nat: bootstrap response timeout)");

  const base::TimePoint silent_from = base::Now();
  auto late = Open(Options(room, 0xA1, "join"), 10s);
  ASSERT_TRUE(late.has_value()) << late.error().Text();
  EXPECT_GE(base::Now() - silent_from, rendezvous::kReplaceAfterSilence - 500ms);
  EXPECT_EQ((*late)->InitialRoster().Self, old_self);
  auto gone = old_client.Peer(wire::kMsgHeartbeat, old_self);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->first, wire::kMsgReject) << "the old address still counts";
}

// Thirty members behind one address (here all of 127.0.0.1, as behind one
// carrier-grade address translator) each sync at the clients' pace and stay
// registered, although together they send more than the per-address limit
// allows; one of them flooding is held back alone.
TEST_F(RendezvousTest, ThirtyMembersBehindOneAddressStayRegistered) {
  constexpr int kMembers = 30;
  const std::string room = "room-behind-one-address";
  struct Seen {
    std::atomic<int> rosters{0};
    std::atomic<int> lost{0};
    std::atomic<std::size_t> peers{0};
  };
  std::vector<Seen> seen(kMembers);
  std::vector<std::unique_ptr<nat::RoomSession>> sessions;
  for (int i = 0; i < kMembers; ++i) {
    auto o = Options(room, static_cast<std::uint8_t>(i + 1));
    o.SyncInterval = 1200ms;  // as the mesh engine runs it
    o.FullSyncPeriod = 5s;
    o.RegistrationLostAfter = 2500ms;
    o.OnRoster = [&seen, i](const wire::Roster& r) {
      ++seen[i].rosters;
      seen[i].peers = r.Peers.size();
    };
    o.OnHeartbeatLost = [&seen, i] { ++seen[i].lost; };
    auto s = Open(std::move(o));
    ASSERT_TRUE(s.has_value()) << i << ": " << s.error().Text();
    sessions.push_back(std::move(*s));
  }

  // A thirty-first member floods heartbeats from its own port.
  RawClient flooder(service_->BootstrapAddr(), room);
  wire::PublicKey key;
  key.fill(0xF0);
  auto joined = flooder.Ask(wire::kMsgJoin, wire::JoinPayload(room, key));
  ASSERT_TRUE(joined && joined->first == wire::kMsgJoined);
  const wire::Identifier flood_self = wire::ParseRoster(joined->second)->Self;
  const int before = seen[0].rosters.load();
  int answered = 0;
  const base::TimePoint flood_start = base::Now();
  for (int i = 0; i < 600; ++i) {  // 200 a second for 3 s
    if (auto r = flooder.Ask(wire::kMsgHeartbeat, wire::PeerPayload(room, flood_self), 5ms)) {
      if (r->first == wire::kMsgHeartbeatRoster) ++answered;
    }
    std::this_thread::sleep_until(flood_start + (i + 1) * 5ms);
  }
  const double seconds = std::chrono::duration<double>(base::Now() - flood_start).count();
  // Its own bucket: the burst less its join, and the rate.
  EXPECT_LE(answered, static_cast<int>(rendezvous::kDefaultBootstrapMemberBurst +
                                       rendezvous::kDefaultBootstrapMemberRate * seconds) +
                          1);
  EXPECT_GE(answered, 10);
  EXPECT_GE(seen[0].rosters.load() - before, 2) << "the flood held back another member";

  // Every member syncs every 1.2 s and gets each answer.
  std::vector<int> counts;
  for (const Seen& s : seen) counts.push_back(s.rosters.load());
  std::this_thread::sleep_for(3s);
  for (int i = 0; i < kMembers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(seen[i].rosters - counts[i], 2);
    EXPECT_EQ(seen[i].lost, 0);
    EXPECT_EQ(seen[i].peers, static_cast<std::size_t>(kMembers));  // the 29 others and the flooder
  }
}

TEST_F(RendezvousTest, ProbeServer) {
  EXPECT_TRUE(nat::ProbeServer({}, service_->BootstrapAddr().ToString(), 1s));
  const std::string addr = service_->BootstrapAddr().ToString();
  service_.reset();
  EXPECT_FALSE(nat::ProbeServer({}, addr, 600ms));
}

}  // namespace
