// Whole mesh runs (RunWithOptions) against our rendezvous service on
// 127.0.0.1, each member with an in-memory device: tunnels, switching,
// chat and room deletion, reconnection after a peer restart, a lost
// heartbeat and a service restart, expiry after a member leaves, and, as
// the desktop program runs rooms, address slots, the peer list and the
// upgrade to the direct path.
// Every wait has a generous bound so that a fault fails the test instead
// of hanging it; nothing here measures time.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "client/client.h"
#include "client/internal/payload.h"
#include "config/config.h"
#include "crypto/keys.h"
#include "nat/constants.h"
#include "rendezvous/service.h"
#include "support/bootstrap_cut.h"
#include "support/fake_udp_server.h"
#include "support/log_records.h"
#include "support/tap/frames.h"
#include "tap/memory_device.h"

namespace {

using namespace std::chrono_literals;
using client::Status;

constexpr base::Duration kBound = 30s;

bool WaitUntil(const std::function<bool()>& pred, base::Duration bound = kBound) {
  const base::TimePoint end = base::Now() + bound;
  while (base::Now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

net::UDPAddr Loopback(std::uint16_t port = 0) { return net::UDPAddr{net::IP::V4(127, 0, 0, 1), port}; }

// One member: its configuration, its run on a thread of its own, and what
// its callbacks and device saw.
class Member {
 public:
  Member(std::string name, config::Config cfg) : name_(std::move(name)), cfg_(std::move(cfg)) {
    opts_.Control = control_;
    opts_.OnStatus = [this](Status s) {
      std::lock_guard lock(mu_);
      statuses_.push_back(s);
    };
    opts_.OnChat = [this](const std::string& peer, base::ByteView chat) {
      std::lock_guard lock(mu_);
      chats_.emplace_back(peer, std::string(base::AsText(chat)));
    };
    opts_.OnRoomDeleted = [this](const std::string& peer, bool confirmed) {
      std::lock_guard lock(mu_);
      deleted_by_.emplace_back(peer, confirmed);
    };
    opts_.OnAddressClash = [this](const std::string&, const std::string& address) {
      std::lock_guard lock(mu_);
      clashes_.push_back(address);
    };
    opts_.OnConnectionLost = [this] { ++connection_lost_; };
    opts_.OnPeerLost = [this] { ++peer_lost_; };
    opts_.OnPeerJoined = [this](const std::string& peer) {
      std::lock_guard lock(mu_);
      joined_.push_back(peer);
    };
    opts_.OnPeerLeft = [this](const std::string& peer) {
      std::lock_guard lock(mu_);
      left_.push_back(peer);
    };
    opts_.OnNickname = [this](const std::string& peer, base::ByteView body) {
      std::lock_guard lock(mu_);
      nicknames_.emplace_back(peer, std::string(base::AsText(body)));
    };
    opts_.DeviceFactory = [this](const tap::Config& c) -> base::Result<std::unique_ptr<tap::Device>> {
      auto dev = std::make_unique<tap::MemoryDevice>(c.Name, static_cast<int>(c.MTU));
      std::lock_guard lock(mu_);
      dev_ = dev.get();
      return std::unique_ptr<tap::Device>(std::move(dev));
    };
  }
  ~Member() { (void)Stop(); }

  // As the desktop program runs a room: address slots on, and everything
  // its view is told recorded.
  void Desktop() {
    cfg_.AutoRole = true;
    opts_.OnRole = [this](int slot, const std::string& cidr) {
      std::lock_guard lock(mu_);
      roles_.emplace_back(slot, cidr);
    };
    opts_.OnPeers = [this](const std::vector<client::PeerSnapshot>& list) {
      std::lock_guard lock(mu_);
      peers_ = list;
    };
    opts_.OnPeerTransport = [this](const std::string& peer, bool direct) {
      std::lock_guard lock(mu_);
      transports_.emplace_back(peer, direct);
    };
    opts_.OnPing = [this](base::Duration) { ++pings_; };
  }

  config::Config& cfg() { return cfg_; }
  client::RunOptions& opts() { return opts_; }
  const client::LiveControl& control() const { return control_; }

  void Start() {
    token_ = base::Token::Root();
    done_ = false;
    thread_ = std::thread([this] {
      base::Error err = client::RunWithOptions(token_, cfg_, opts_);
      std::lock_guard lock(mu_);
      result_ = err;
      done_ = true;
      dev_ = nullptr;
    });
  }
  // Cancels the run and waits for it; the result of the run.
  base::Error Stop() {
    if (thread_.joinable()) {
      token_.Cancel();
      thread_.join();
    }
    std::lock_guard lock(mu_);
    return result_;
  }
  bool Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  base::Error Result() {
    std::lock_guard lock(mu_);
    return result_;
  }

  std::vector<Status> Statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  bool Connected() {
    std::lock_guard lock(mu_);
    return !statuses_.empty() && statuses_.back() == client::StatusConnected;
  }
  std::vector<std::pair<std::string, std::string>> Chats() {
    std::lock_guard lock(mu_);
    return chats_;
  }
  // Who sent the delete that ended the run, and whether the server named
  // it as the creator.
  std::vector<std::pair<std::string, bool>> DeletedBy() {
    std::lock_guard lock(mu_);
    return deleted_by_;
  }
  std::vector<std::string> Clashes() {
    std::lock_guard lock(mu_);
    return clashes_;
  }
  int ConnectionLost() const { return connection_lost_.load(); }
  int PeerLost() const { return peer_lost_.load(); }
  std::vector<std::string> Joined() {
    std::lock_guard lock(mu_);
    return joined_;
  }
  std::vector<std::string> Left() {
    std::lock_guard lock(mu_);
    return left_;
  }
  std::vector<std::pair<std::string, std::string>> Nicknames() {
    std::lock_guard lock(mu_);
    return nicknames_;
  }
  std::vector<std::pair<int, std::string>> Roles() {
    std::lock_guard lock(mu_);
    return roles_;
  }
  int Slot() {
    std::lock_guard lock(mu_);
    return roles_.empty() ? 0 : roles_.back().first;
  }
  std::vector<client::PeerSnapshot> Peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }
  std::vector<std::pair<std::string, bool>> Transports() {
    std::lock_guard lock(mu_);
    return transports_;
  }
  int Pings() const { return pings_.load(); }
  // The last published list has `n` peers, each with a tunnel in `state`.
  bool SeesAll(std::size_t n, client::PeerState state) {
    const auto list = Peers();
    return list.size() == n && std::all_of(list.begin(), list.end(),
                                           [&](const client::PeerSnapshot& p) { return p.State == state; });
  }

  // The device lives while the run does; these hold the lock across the
  // use, so the run cannot free it meanwhile.
  bool Inject(const base::Bytes& frame) {
    std::lock_guard lock(mu_);
    return dev_ != nullptr && !dev_->Inject(frame);
  }
  bool Received(const base::Bytes& frame) {
    std::lock_guard lock(mu_);
    if (dev_ == nullptr) return false;
    const auto w = dev_->Written();
    return std::find(w.begin(), w.end(), frame) != w.end();
  }
  std::string Label() const {
    auto priv = cfg_.StaticPrivate();
    auto pub = crypto::PublicFromPrivate((*priv)->view());
    client::Key32 k{};
    std::copy_n(pub->begin(), k.size(), k.begin());
    return client::pubHex(k);
  }

 private:
  const std::string name_;
  config::Config cfg_;
  client::LiveControl control_ = client::LiveControl::New();
  client::RunOptions opts_;
  base::Token token_;
  std::thread thread_;
  std::atomic<int> connection_lost_{0};
  std::atomic<int> peer_lost_{0};
  std::atomic<int> pings_{0};

  std::mutex mu_;  // guards everything below
  std::vector<Status> statuses_;
  std::vector<std::pair<std::string, std::string>> chats_;
  std::vector<std::pair<std::string, bool>> deleted_by_;
  std::vector<std::string> clashes_;
  tap::MemoryDevice* dev_ = nullptr;
  std::vector<std::pair<int, std::string>> roles_;
  std::vector<client::PeerSnapshot> peers_;
  std::vector<std::pair<std::string, bool>> transports_;
  std::vector<std::string> joined_;
  std::vector<std::string> left_;
  std::vector<std::pair<std::string, std::string>> nicknames_;
  base::Error result_;
  bool done_ = false;
};

class MeshTest : public ::testing::Test {
 protected:
  void SetUp() override { StartService(); }
  void TearDown() override {
    members_.clear();
    service_.reset();
    // What the members logged is the best clue to a failure that only a
    // loaded machine shows.
    if (HasFailure()) support::PrintRecords(*logs_);
  }

  void StartService(std::size_t max_members = 32, base::Duration member_timeout = 6s) {
    rendezvous::Settings s = rendezvous::Settings::Defaults();
    // A restart reuses the ports, so that the members see the same server.
    s.bootstrap_listen = service_ ? service_->BootstrapAddr() : Loopback();
    s.relay_listen = service_ ? service_->RelayAddr() : Loopback();
    s.relay_threads = 1;
    s.max_members = max_members;
    s.member_timeout = member_timeout;
    service_.reset();
    service_ = std::make_unique<rendezvous::Service>(s);
    ASSERT_FALSE(service_->Start());
  }

  // A member of this test's room with its own static key and address.
  Member& Add(int host) {
    config::Config cfg = config::Default();
    cfg.Bootstrap.Address = service_->BootstrapAddr().ToString();
    cfg.Relay.Address = service_->RelayAddr().ToString();
    cfg.Identity.Room = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    cfg.TAP.Name = "mock" + std::to_string(host);
    cfg.TAP.CIDR = "10.88.0." + std::to_string(host) + "/24";
    auto key = crypto::GenerateKey();
    cfg.Identity.StaticPrivate = base::HexEncode(key->Private.view());
    members_.push_back(std::make_unique<Member>(cfg.TAP.Name, cfg));
    return *members_.back();
  }

  static taptest::MAC MacOf(int host) { return {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(host)}; }
  static base::Bytes Broadcast(int from, std::string_view text) {
    return taptest::UDPFrame({10, 88, 0, static_cast<std::uint8_t>(from)}, 8086, {10, 88, 0, 255}, 8086,
                             base::AsBytes(text), taptest::kBroadcastMAC, MacOf(from));
  }
  static base::Bytes Unicast(int from, int to, std::string_view text) {
    return taptest::UDPFrame({10, 88, 0, static_cast<std::uint8_t>(from)}, 8086,
                             {10, 88, 0, static_cast<std::uint8_t>(to)}, 8086, base::AsBytes(text), MacOf(to),
                             MacOf(from));
  }
  // Injects `frame` at `from` until `to` has it (the first copies may go
  // before every tunnel is up).
  static bool Carries(Member& from, Member& to, const base::Bytes& frame) {
    return WaitUntil([&] {
      if (to.Received(frame)) return true;
      from.Inject(frame);
      return false;
    });
  }

  base::log::ScopedCapture logs_;
  std::unique_ptr<rendezvous::Service> service_;
  std::vector<std::unique_ptr<Member>> members_;
};

TEST_F(MeshTest, TwoMembersReachATunnelAndCarryFramesBothWays) {
  Member& a = Add(1);
  Member& b = Add(2);
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Statuses().size() >= 3; }));
  b.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Connected() && b.Connected(); }));
  const std::vector<Status> want = {client::StatusConnecting, client::StatusConnecting, client::StatusWaiting,
                                    client::StatusConnected};
  EXPECT_EQ(a.Statuses(), want);
  EXPECT_EQ(b.Statuses(), want);
  EXPECT_TRUE(Carries(a, b, Broadcast(1, "hello from a")));
  EXPECT_TRUE(Carries(b, a, Broadcast(2, "hello from b")));
  EXPECT_GE(logs_->Count(client::kLogTapReady), 2u);

  EXPECT_FALSE(a.Stop());
  EXPECT_FALSE(b.Stop());
}

TEST_F(MeshTest, ThreeMembersFloodBroadcastsAndSendLearntUnicastToItsOwner) {
  Member& a = Add(1);
  Member& b = Add(2);
  Member& c = Add(3);
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Statuses().size() >= 3; }));
  b.Start();
  c.Start();
  ASSERT_TRUE(WaitUntil([&] {
    return logs_->Count(client::kLogTunnelUp) >= 6 && a.Connected() && b.Connected() && c.Connected();
  }));

  // B announces itself: everyone gets it, and A learns where B's address is.
  const base::Bytes hello = Broadcast(2, "b announces");
  ASSERT_TRUE(Carries(b, a, hello));
  EXPECT_TRUE(WaitUntil([&] { return c.Received(hello); }));

  const base::Bytes to_b = Unicast(1, 2, "for b alone");
  ASSERT_TRUE(Carries(a, b, to_b));
  // C would have it by now had it been flooded: B's copy arrived first
  // through the same relay, and C's tunnel is up.
  const base::Bytes marker = Broadcast(1, "marker after unicast");
  ASSERT_TRUE(Carries(a, c, marker));
  EXPECT_FALSE(c.Received(to_b));
}

TEST_F(MeshTest, ChatAndRoomDeleteThroughLiveControl) {
  Member& a = Add(1);  // starts first: the creator
  Member& b = Add(2);
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Statuses().size() >= 3; }));
  b.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.control().Connected() && b.control().Connected(); }));

  ASSERT_FALSE(b.control().SendChat(base::AsBytes("привет, a")));
  ASSERT_TRUE(WaitUntil([&] { return !a.Chats().empty(); }));
  EXPECT_EQ(a.Chats()[0], std::make_pair(b.Label(), std::string("привет, a")));

  // The creator ignores a delete from anyone else.
  ASSERT_FALSE(b.control().SendRoomDelete());
  ASSERT_FALSE(b.control().SendChat(base::AsBytes("after delete")));
  ASSERT_TRUE(WaitUntil([&] { return a.Chats().size() >= 2; }));
  EXPECT_FALSE(a.Done());
  EXPECT_TRUE(a.DeletedBy().empty());

  // A member obeys the creator's delete: its run ends, without reconnecting.
  ASSERT_FALSE(a.control().SendRoomDelete());
  ASSERT_TRUE(WaitUntil([&] { return b.Done(); }));
  EXPECT_TRUE(base::Is(b.Result(), client::ErrRoomDeletedByCreator));
  EXPECT_EQ(b.DeletedBy(), (std::vector<std::pair<std::string, bool>>{{a.Label(), true}}));
  EXPECT_FALSE(b.control().Connected());
  EXPECT_EQ(logs_->Count(client::kLogSessionStopped), 0u);
}

// The attack: B, a member that did not create the room, sends the delete
// signal (its client need only skip the creator check). The service knows
// who created the room, and the others go by that.
TEST_F(MeshTest, ForgedRoomDeleteLeavesEveryMemberInTheRoom) {
  Member& a = Add(1);  // starts first: the creator
  Member& b = Add(2);
  Member& c = Add(3);
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Statuses().size() >= 3; }));
  b.Start();
  c.Start();
  ASSERT_TRUE(WaitUntil([&] {
    return logs_->Count(client::kLogTunnelUp) >= 6 && a.control().Connected() && b.control().Connected() &&
           c.control().Connected();
  }));

  ASSERT_FALSE(b.control().SendRoomDelete());
  ASSERT_FALSE(b.control().SendChat(base::AsBytes("after the forged delete")));
  ASSERT_TRUE(WaitUntil([&] { return !a.Chats().empty() && !c.Chats().empty(); }));
  EXPECT_FALSE(c.Done()) << c.Result().Text();
  EXPECT_FALSE(a.Done()) << a.Result().Text();
  EXPECT_TRUE(c.DeletedBy().empty());
  EXPECT_GE(logs_->Count(client::kLogDeleteRefused), 1u);
  EXPECT_TRUE(Carries(a, c, Broadcast(1, "still a room")));

  // The creator's own delete still ends everyone else's run.
  ASSERT_FALSE(a.control().SendRoomDelete());
  ASSERT_TRUE(WaitUntil([&] { return b.Done() && c.Done(); }));
  for (Member* m : {&b, &c}) {
    EXPECT_TRUE(base::Is(m->Result(), client::ErrRoomDeletedByCreator));
    EXPECT_EQ(m->DeletedBy(), (std::vector<std::pair<std::string, bool>>{{a.Label(), true}}));
  }
}

TEST_F(MeshTest, BothRolesInitiatorStillGiveOneWorkingTunnel) {
  Member& a = Add(1);
  Member& b = Add(2);
  a.cfg().Identity.Role = "initiator";
  b.cfg().Identity.Role = "INITIATOR";
  a.Start();
  b.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Connected() && b.Connected(); }));
  EXPECT_TRUE(Carries(a, b, Broadcast(1, "a in a race")));
  EXPECT_TRUE(Carries(b, a, Broadcast(2, "b in a race")));
}

TEST_F(MeshTest, RestartedPeerIsReHandshakenUnderItsNewIdentifier) {
  Member& a = Add(1);
  Member& b = Add(2);
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Statuses().size() >= 3; }));
  b.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Connected() && b.Connected(); }));
  ASSERT_TRUE(Carries(a, b, Broadcast(1, "before")));

  // Same key, new registration: A sees a new identifier for a known peer.
  EXPECT_FALSE(b.Stop());
  b.Start();
  ASSERT_TRUE(WaitUntil([&] { return logs_->Count(client::kLogPeerReconnected) >= 1; }));
  EXPECT_TRUE(Carries(a, b, Broadcast(1, "after")));
  EXPECT_TRUE(Carries(b, a, Broadcast(2, "after, back")));
}

// A member that leaves is told as a leave, not as a lost connection: its
// record expires once the roster lets it go, the run hears whom it lost,
// and the status falls to waiting without OnPeerLost.
TEST_F(MeshTest, ALeftPeerIsToldAsALeaveAndTheTunnelCountFalls) {
  Member& a = Add(1);
  Member& b = Add(2);
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Statuses().size() >= 3; }));
  b.Start();
  // A member is told to have left once it was told to have come: the
  // server's roster must list it as well as its tunnel be up.
  ASSERT_TRUE(WaitUntil([&] { return a.Connected() && b.Connected() && !a.Joined().empty(); }));
  EXPECT_FALSE(b.Stop());
  ASSERT_TRUE(WaitUntil([&] { return !a.Left().empty(); }));
  EXPECT_EQ(a.Left(), std::vector<std::string>{b.Label()});
  EXPECT_EQ(logs_->Count(client::kLogPeerExpired), 1u);
  EXPECT_TRUE(WaitUntil([&] { return a.Statuses().back() == client::StatusWaiting; }));
  EXPECT_FALSE(a.control().Connected());
  EXPECT_EQ(a.PeerLost(), 0);
  EXPECT_EQ(a.ConnectionLost(), 0);
}

// What a member announces of itself reaches each peer as its tunnel comes
// up and again when it changes; the member that was there first hears of
// the other's arrival, the newcomer of nobody's.
TEST_F(MeshTest, AnnouncementsTravelAndArrivalsAreTold) {
  Member& a = Add(1);
  Member& b = Add(2);
  a.control().SetAnnouncement(base::AsBytes("я a"));
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Statuses().size() >= 3; }));
  b.control().SetAnnouncement(base::AsBytes("я b"));
  b.Start();
  ASSERT_TRUE(WaitUntil([&] { return !a.Nicknames().empty() && !b.Nicknames().empty(); }));
  EXPECT_EQ(a.Nicknames().front(), std::make_pair(b.Label(), std::string("я b")));
  EXPECT_EQ(b.Nicknames().front(), std::make_pair(a.Label(), std::string("я a")));
  // The arrival waits for the roster that lists the newcomer, which may
  // come after its tunnel and announcement.
  ASSERT_TRUE(WaitUntil([&] { return !a.Joined().empty(); }));
  EXPECT_EQ(a.Joined(), std::vector<std::string>{b.Label()});
  EXPECT_TRUE(b.Joined().empty());

  a.control().SetAnnouncement(base::AsBytes("снова a"));
  ASSERT_TRUE(WaitUntil([&] { return b.Nicknames().back().second == "снова a"; }));
  EXPECT_EQ(b.Nicknames().size(), 2u);
}

// A member cut off from the bootstrap server alone keeps its tunnels: the
// registration counts as lost only after a long silence, is mended inside
// the room session (in automatic mode, though the creator asked to create),
// and the member keeps its identifier, so the engine never restarts and the
// status is reported again afterwards. Takes the client's 15 s.
TEST_F(MeshTest, LostRegistrationIsMendedWhileTheTunnelsStayUp) {
  StartService(/*max_members=*/32, /*member_timeout=*/40s);
  testing_support::BootstrapCut cut(service_->BootstrapAddr());
  Member& a = Add(1);
  Member& b = Add(2);
  a.cfg().Bootstrap.Address = cut.Addr();
  a.cfg().RoomMode = "create";
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Statuses().size() >= 3; }));
  b.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Connected() && b.Connected(); }));

  cut.Cut(true);
  ASSERT_TRUE(WaitUntil([&] { return a.ConnectionLost() >= 1; }));
  EXPECT_TRUE(Carries(a, b, Broadcast(1, "a while lost")));
  const std::size_t statuses = a.Statuses().size();
  cut.Cut(false);
  ASSERT_TRUE(WaitUntil([&] { return logs_->Count(nat::kLogRegisteredAgain) >= 1; }));
  ASSERT_TRUE(WaitUntil([&] {
    const auto s = a.Statuses();
    return s.size() > statuses && s.back() == client::StatusConnected;
  }));
  EXPECT_TRUE(Carries(a, b, Broadcast(1, "a is back")));
  EXPECT_TRUE(Carries(b, a, Broadcast(2, "b sees a")));
  EXPECT_EQ(logs_->Count(client::kLogSessionStopped), 0u) << "the engine was restarted";
  EXPECT_EQ(logs_->Count(client::kLogSelfChanged), 0u);
  EXPECT_EQ(logs_->Count(client::kLogPeerReconnected), 0u) << "b saw a new registration of a";
  EXPECT_FALSE(a.Done()) << a.Result().Text();
  EXPECT_EQ(b.ConnectionLost(), 0);
}

TEST_F(MeshTest, RestartedServiceHealsTheRoom) {
  Member& a = Add(1);
  Member& b = Add(2);
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Statuses().size() >= 3; }));
  b.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Connected() && b.Connected(); }));
  ASSERT_TRUE(Carries(a, b, Broadcast(1, "before restart")));

  StartService();
  ASSERT_TRUE(WaitUntil([&] { return a.ConnectionLost() >= 1 && b.ConnectionLost() >= 1; }));
  EXPECT_TRUE(Carries(a, b, Broadcast(1, "after restart")));
  EXPECT_TRUE(Carries(b, a, Broadcast(2, "after restart, back")));
  // The new server made new identifiers: every tunnel was handshaken again
  // by the engine that was already running.
  EXPECT_GE(logs_->Count(client::kLogSelfChanged), 1u);
  EXPECT_EQ(logs_->Count(client::kLogSessionStopped), 0u);
  EXPECT_FALSE(a.Done());
  EXPECT_FALSE(b.Done());
}

// A refusal that no retry can change ends the run even when it comes while
// the session registers again on its own: the room, gone with the old
// server, now holds one member, and the other is turned away.
TEST_F(MeshTest, FinalRefusalWhileRegisteringAgainEndsTheRun) {
  Member& a = Add(1);
  Member& b = Add(2);
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Statuses().size() >= 3; }));
  b.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Connected() && b.Connected(); }));

  StartService(/*max_members=*/1);
  ASSERT_TRUE(WaitUntil([&] { return a.Done() || b.Done(); }));
  Member& refused = a.Done() ? a : b;
  Member& kept = a.Done() ? b : a;
  EXPECT_TRUE(base::Is(refused.Result(), nat::ErrRoomFull)) << refused.Result().Text();
  EXPECT_FALSE(kept.Done()) << kept.Result().Text();
  EXPECT_EQ(logs_->Count(client::kLogSessionStopped), 0u) << "a final refusal is not retried";
}

TEST_F(MeshTest, FullRoomEndsTheRunAfterOneAttempt) {
  StartService(/*max_members=*/1);
  Member& a = Add(1);
  Member& b = Add(2);
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Statuses().size() >= 3; }));
  b.Start();
  ASSERT_TRUE(WaitUntil([&] { return b.Done(); }));
  EXPECT_NE(b.Result().Text().find("room full"), std::string_view::npos) << b.Result().Text();
  EXPECT_EQ(logs_->Count(client::kLogConnectFailed), 0u);
}

TEST_F(MeshTest, FailedSessionOpenIsRetriedUntilCancelled) {
  Member& a = Add(1);
  // Registration works, the relay cannot even be dialled (IPv4 only).
  a.cfg().Relay.Address = "[::1]:27016";
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return logs_->Count(client::kLogConnectFailed) >= 1; }));
  // Cancelled during the delay, the run ends at once and without an error.
  EXPECT_FALSE(a.Stop());
  const auto statuses = a.Statuses();
  EXPECT_GE(std::count(statuses.begin(), statuses.end(), client::StatusConnecting), 2);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), client::StatusWaiting), 0);
}

TEST_F(MeshTest, SetupErrorsEndTheRunBeforeOrRightAfterTheDevice) {
  struct Case {
    const char* name;
    std::function<void(Member&)> change;
    bool device_opened;
  };
  const base::Error refused = base::Error::New("tap: no such adapter");
  const Case cases[] = {
      {"bad psk", [](Member& m) { m.cfg().Crypto.PSK = "zz"; }, false},
      {"bad static key", [](Member& m) { m.cfg().Identity.StaticPrivate = "abc"; }, false},
      {"bad pinned key", [](Member& m) { m.cfg().Identity.PeerStaticPublic = "12"; }, false},
      {"device refused",
       [&](Member& m) {
         m.opts().DeviceFactory = [&](const tap::Config&) -> base::Result<std::unique_ptr<tap::Device>> {
           return refused;
         };
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Member& m = Add(1);
    c.change(m);
    m.Start();
    ASSERT_TRUE(WaitUntil([&] { return m.Done(); }));
    EXPECT_TRUE(m.Result());
    if (c.device_opened) {
      EXPECT_TRUE(base::Is(m.Result(), refused));
      EXPECT_EQ(m.Statuses(), std::vector<Status>{client::StatusConnecting});
    } else {
      EXPECT_TRUE(m.Statuses().empty());
    }
  }
}

TEST_F(MeshTest, DesktopMembersTakeSlotsGoDirectAndLeaveTheRelay) {
  Member& a = Add(1);
  Member& b = Add(2);
  Member& c = Add(3);
  for (Member* m : {&a, &b, &c}) m->Desktop();
  a.Start();  // the creator
  ASSERT_TRUE(WaitUntil([&] { return a.Statuses().size() >= 3; }));
  b.Start();
  ASSERT_TRUE(WaitUntil([&] { return b.Connected(); }));
  c.Start();  // its roster lists two others: it guesses the third slot

  // On loopback every member reaches every other directly.
  ASSERT_TRUE(WaitUntil([&] {
    return a.SeesAll(2, client::PeerState::kP2P) && b.SeesAll(2, client::PeerState::kP2P) &&
           c.SeesAll(2, client::PeerState::kP2P);
  }));
  EXPECT_EQ(a.Roles(), (std::vector<std::pair<int, std::string>>{{1, "10.88.0.1/24"}}));
  EXPECT_EQ(b.Roles(), (std::vector<std::pair<int, std::string>>{{2, "10.88.0.2/24"}}));
  EXPECT_EQ(c.Roles(), (std::vector<std::pair<int, std::string>>{{3, "10.88.0.3/24"}}));
  EXPECT_EQ(logs_->Count(client::kLogSlotMoved), 0u);
  EXPECT_GE(logs_->Count(client::kLogDirectUpgraded), 6u);

  const auto list = a.Peers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, b.Label());
  EXPECT_EQ(list[0].Slot, 2);
  EXPECT_EQ(list[0].IP, "10.88.0.2");
  EXPECT_EQ(list[0].Label, "Игрок 2");
  EXPECT_GE(list[0].RTTMs, 1);
  EXPECT_EQ(list[1].ID, c.Label());
  EXPECT_EQ(list[1].Slot, 3);
  EXPECT_EQ(list[1].Label, "Игрок 3");
  const auto went = a.Transports();
  for (Member* m : {&b, &c}) {
    EXPECT_NE(std::find(went.begin(), went.end(), std::make_pair(m->Label(), true)), went.end())
        << m->Label();
  }
  EXPECT_TRUE(WaitUntil([&] { return a.Pings() > 0; })) << "relay round trips while tunnels are up";

  // Frames still arrive, and the relay forwards none of them.
  const std::uint64_t forwarded = service_->Totals().datagrams;
  ASSERT_TRUE(Carries(a, b, Broadcast(1, "a, direct")));
  ASSERT_TRUE(WaitUntil([&] { return c.Received(Broadcast(1, "a, direct")); }));
  ASSERT_TRUE(Carries(b, a, Unicast(2, 1, "b to a, direct")));
  ASSERT_TRUE(Carries(c, b, Broadcast(3, "c, direct")));
  EXPECT_EQ(service_->Totals().datagrams, forwarded);
}

// The attack: H, a console member, configures the address of a member it
// wants to move, comes back with another one, and again. Nobody that
// holds its address for a session moves for that; H keeps its own
// address, and is the one told.
TEST_F(MeshTest, ConfiguredAddressesMoveNoEstablishedMember) {
  Member& a = Add(1);
  Member& b = Add(2);
  for (Member* m : {&a, &b}) m->Desktop();
  a.Start();  // the creator
  ASSERT_TRUE(WaitUntil([&] { return a.Statuses().size() >= 3; }));
  b.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Connected() && b.Connected() && b.Slot() == 2; }));

  Member& h = Add(9);
  std::size_t round = 0;
  for (const int target : {1, 2, 1, 2}) {
    h.cfg().TAP.CIDR = "10.88.0." + std::to_string(target) + "/24";
    const std::size_t up = logs_->Count(client::kLogTunnelUp);
    h.Start();
    // Both tunnels of H up on both sides, and H told by the member it
    // meant to move, which has judged the claim by then.
    ASSERT_TRUE(WaitUntil([&] { return logs_->Count(client::kLogTunnelUp) >= up + 4; }));
    ASSERT_TRUE(WaitUntil([&] { return logs_->Count(client::kLogConfiguredClash) >= round + 1; }));
    ASSERT_TRUE(WaitUntil([&] { return a.Peers().size() == 2 && b.Peers().size() == 2; }));
    EXPECT_FALSE(h.Stop());
    ++round;
  }
  ASSERT_TRUE(WaitUntil([&] { return !a.Clashes().empty() && !b.Clashes().empty(); }));
  EXPECT_EQ(a.Roles(), (std::vector<std::pair<int, std::string>>{{1, "10.88.0.1/24"}}));
  EXPECT_EQ(b.Roles(), (std::vector<std::pair<int, std::string>>{{2, "10.88.0.2/24"}}));
  EXPECT_EQ(logs_->Count(client::kLogSlotMoved), 0u);
  // Each is told once, however often H comes back; H each time it does.
  EXPECT_EQ(a.Clashes(), std::vector<std::string>{"10.88.0.1"});
  EXPECT_EQ(b.Clashes(), std::vector<std::string>{"10.88.0.2"});
  EXPECT_GE(logs_->Count(client::kLogConfiguredClash), 4u);
  EXPECT_TRUE(Carries(a, b, Broadcast(1, "a is still 10.88.0.1")));
}

TEST_F(MeshTest, JoinersWithTheSameSlotResolveItOnceAndTheMoverKeepsItsNewSlot) {
  // B keeps slot 2 through a reconnection while C, joining in its absence,
  // guesses 2 as well.
  StartService(32, 3s);
  testing_support::BootstrapCut cut(service_->BootstrapAddr());
  Member& a = Add(1);
  Member& b = Add(2);
  Member& c = Add(3);
  for (Member* m : {&a, &b, &c}) m->Desktop();
  b.cfg().Bootstrap.Address = cut.Addr();
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Statuses().size() >= 3; }));
  b.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Connected() && b.Connected(); }));
  ASSERT_EQ(b.Slot(), 2);

  cut.Cut(true);
  // By the time B counts its registration as lost, the service has long
  // forgotten it (B's tunnel to A, direct, carries on meanwhile).
  ASSERT_TRUE(WaitUntil([&] { return b.ConnectionLost() >= 1; }));
  c.Start();
  ASSERT_TRUE(WaitUntil([&] { return c.Slot() != 0; }));
  ASSERT_EQ(c.Slot(), 2);
  cut.Cut(false);

  ASSERT_TRUE(WaitUntil([&] { return logs_->Count(client::kLogSlotMoved) >= 1 && b.Peers().size() == 2; }));
  ASSERT_TRUE(WaitUntil(
      [&] { return b.SeesAll(2, client::PeerState::kP2P) && c.SeesAll(2, client::PeerState::kP2P); }));
  EXPECT_EQ(logs_->Count(client::kLogSlotMoved), 1u) << "exactly one of the two moves";
  Member& mover = b.Slot() != 2 ? b : c;
  Member& stayer = &mover == &b ? c : b;
  EXPECT_EQ(stayer.Slot(), 2);
  // The lowest slot neither A (1) nor the other (2) announced.
  EXPECT_EQ(mover.Slot(), 3);
  EXPECT_EQ(mover.Roles().back().second, "10.88.0.3/24");
  EXPECT_EQ(a.Slot(), 1);

  // Every member registers again when the service restarts (under new
  // identifiers, so every tunnel is handshaken again); the mover keeps the
  // slot it moved to, and nobody has to move again.
  const std::size_t registered = logs_->Count(nat::kLogRegisteredAgain);
  StartService(32, 3s);
  ASSERT_TRUE(WaitUntil([&] { return logs_->Count(nat::kLogRegisteredAgain) >= registered + 3; }));
  EXPECT_EQ(mover.Slot(), 3);
  ASSERT_TRUE(WaitUntil(
      [&] { return a.SeesAll(2, client::PeerState::kP2P) && mover.SeesAll(2, client::PeerState::kP2P); }));
  EXPECT_EQ(logs_->Count(client::kLogSlotMoved), 1u);
  EXPECT_EQ(stayer.Slot(), 2);
}

}  // namespace
