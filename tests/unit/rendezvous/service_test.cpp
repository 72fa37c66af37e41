// The service end to end on 127.0.0.1: real sockets, hand-made client
// requests, every exchange bounded by a read deadline.
#include "rendezvous/service.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "net/udp.h"
#include "world.h"

namespace rendezvous::testing {
namespace {

using namespace std::chrono_literals;

// How long a reply that comes at once may take: no test here waits for one
// that never comes, so the bound costs nothing when things work, and it is
// generous because a sanitizer build under parallel load can stall a thread
// for seconds.
constexpr base::Duration kWait = 15s;

class Client {
 public:
  Client(const net::UDPAddr& bootstrap, const net::UDPAddr& relay, std::string label, std::uint8_t key)
      : relay_(relay), label_(std::move(label)), key_(Key(key)) {
    boot_ = std::move(*net::UDPConn::Dial(bootstrap));
    conn_ = std::move(*net::UDPConn::Listen(Addr("127.0.0.1:0")));
  }

  // One request, and the first reply that opens with the room's label.
  std::optional<Opened> Exchange(const base::Bytes& req) {
    EXPECT_FALSE(boot_->Write(req));
    return Read(*boot_, wire::kServiceBootstrap);
  }

  void SendBootstrap(const base::Bytes& req) { EXPECT_FALSE(boot_->Write(req)); }

  wire::Roster Register() {
    std::optional<Opened> r = Exchange(CreateReq(label_, key_));
    if (r && r->type == wire::kMsgReject && r->body == base::Bytes{wire::kReasonRoomExists}) {
      r = Exchange(JoinReq(label_, key_));
    }
    EXPECT_TRUE(r && (r->type == wire::kMsgCreated || r->type == wire::kMsgJoined));
    roster_ = r ? *wire::ParseRoster(r->body) : wire::Roster{};
    return roster_;
  }

  wire::BindOK Bind() {
    EXPECT_FALSE(conn_->WriteTo(BindReq(label_, roster_.Token), relay_));
    std::optional<Opened> r = Read(*conn_, wire::kServiceRelay);
    EXPECT_TRUE(r && r->type == wire::kMsgBindOK);
    if (!r) return {};
    wire::BindOK ok = *wire::ParseBindOK(r->body);
    roster_.Token = ok.Token;
    return ok;
  }

  void Send(const wire::Identifier& to, base::ByteView data) {
    EXPECT_FALSE(conn_->WriteTo(UnicastReq(label_, roster_.Token, to, data), relay_));
  }

  std::optional<wire::Delivery> Receive() {
    std::optional<Opened> r = Read(*conn_, wire::kServiceRelay);
    if (!r || r->type != wire::kMsgDelivery) return std::nullopt;
    base::Result<wire::Delivery> d = wire::ParseDelivery(r->body);
    return d ? std::optional<wire::Delivery>(*d) : std::nullopt;
  }

  const wire::Roster& roster() const { return roster_; }
  net::UDPAddr relay_local() const { return conn_->LocalAddr(); }

 private:
  std::optional<Opened> Read(net::UDPConn& conn, std::uint8_t service) {
    base::Bytes buf(wire::kReceiveBufferSize);
    const base::TimePoint deadline = base::Now() + kWait;
    EXPECT_FALSE(conn.SetReadDeadline(deadline));
    while (base::Now() < deadline) {
      net::UDPAddr from;
      base::Result<std::size_t> n = conn.ReadFrom(buf, &from);
      if (!n) return std::nullopt;
      std::optional<Opened> o = OpenReply(service, base::ByteView(buf.data(), *n), label_);
      if (o) return o;
    }
    return std::nullopt;
  }

  net::UDPAddr relay_;
  std::string label_;
  wire::PublicKey key_;
  std::unique_ptr<net::UDPConn> boot_, conn_;
  wire::Roster roster_;
};

Settings LoopbackSettings(int threads) {
  Settings s = Settings::Defaults();
  s.bootstrap_listen = Addr("127.0.0.1:0");
  s.relay_listen = Addr("127.0.0.1:0");
  s.relay_threads = threads;
  s.stats_interval = 1s;
  return s;
}

TEST(RendezvousService, RoomLifeOverRealSockets) {
  base::log::ScopedCapture capture;
  Service service(LoopbackSettings(1));
  ASSERT_FALSE(service.Start());
  Client alice(service.BootstrapAddr(), service.RelayAddr(), std::string(kLabelA), 1);
  Client bob(service.BootstrapAddr(), service.RelayAddr(), std::string(kLabelA), 2);

  wire::Roster a = alice.Register();
  wire::Roster b = bob.Register();
  ASSERT_EQ(b.Peers.size(), 1u);
  EXPECT_EQ(b.Peers[0].ID, a.Self);
  EXPECT_EQ(alice.Bind().Addr, alice.relay_local());
  EXPECT_EQ(bob.Bind().Addr, bob.relay_local());

  // Alice's sync now shows Bob at the address the relay saw.
  std::optional<Opened> sync = alice.Exchange(PeerReq(wire::kMsgSync, kLabelA, a.Self));
  ASSERT_TRUE(sync);
  wire::Roster a2 = *wire::ParseRoster(sync->body);
  ASSERT_EQ(a2.Peers.size(), 1u);
  EXPECT_EQ(a2.Peers[0].Addr, bob.relay_local());

  const base::Bytes ping(200, 0x42), pong = base::ToBytes("pong");
  alice.Send(b.Self, ping);
  std::optional<wire::Delivery> got = bob.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Sender, a.Self);
  EXPECT_EQ(got->Data, ping);
  bob.Send(a.Self, pong);
  got = alice.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Sender, b.Self);
  EXPECT_EQ(got->Data, pong);

  // The statistics record shows the two deliveries.
  ASSERT_TRUE(capture->WaitFor(kLogStats, 5s));
  EXPECT_EQ(capture->Find(kLogStats).back().Get("datagrams"), "2");

  // Bob leaves (twice, as clients do); Alice's roster empties and a
  // heartbeat for Bob is answered with the unknown-member reason.
  bob.SendBootstrap(PeerReq(wire::kMsgLeave, kLabelA, b.Self));
  bob.SendBootstrap(PeerReq(wire::kMsgLeave, kLabelA, b.Self));
  std::optional<Opened> after = alice.Exchange(PeerReq(wire::kMsgHeartbeat, kLabelA, a.Self));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->type, wire::kMsgHeartbeatRoster);
  EXPECT_TRUE(wire::ParseRoster(after->body)->Peers.empty());
  std::optional<Opened> gone = bob.Exchange(PeerReq(wire::kMsgHeartbeat, kLabelA, b.Self));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->type, wire::kMsgReject);
  EXPECT_EQ(gone->body, base::Bytes{kReasonUnknownMember});
  service.Stop();
  EXPECT_EQ(capture->Count(kLogStopped), 1u);
}

TEST(RendezvousService, SeveralRelayThreadsShareThePort) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no SO_REUSEPORT; the service runs one relay thread there";
#endif
  Service service(LoopbackSettings(3));
  base::Error started = service.Start();
  // Winsock cannot share a UDP port between sockets: there the service must
  // refuse several threads with that reason rather than start with fewer.
  if (base::Is(started, net::ErrReusePortUnsupported)) GTEST_SKIP() << started.Text();
  ASSERT_FALSE(started) << started.Text();
  std::vector<std::unique_ptr<Client>> clients;
  for (std::uint8_t i = 0; i < 6; ++i) {
    clients.push_back(
        std::make_unique<Client>(service.BootstrapAddr(), service.RelayAddr(), std::string(kLabelB), i + 1));
    clients.back()->Register();
    clients.back()->Bind();
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    Client& from = *clients[i];
    Client& to = *clients[(i + 1) % clients.size()];
    from.Send(to.roster().Self, base::AsBytes("round"));
    std::optional<wire::Delivery> d = to.Receive();
    ASSERT_TRUE(d) << "client " << i;
    EXPECT_EQ(d->Sender, from.roster().Self);
  }
  EXPECT_EQ(service.Totals().datagrams, clients.size());
}

TEST(RendezvousService, ABusyPortIsAnErrorNamingTheListener) {
  Service first(LoopbackSettings(1));
  ASSERT_FALSE(first.Start());
  Settings s = LoopbackSettings(1);
  s.relay_listen = first.RelayAddr();
  Service second(s);
  base::Error err = second.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("relay listener on " + first.RelayAddr().ToString()), std::string::npos)
      << err.Text();
  EXPECT_TRUE(base::Is(err, net::ErrAddrInUse)) << err.Text();
}

}  // namespace
}  // namespace rendezvous::testing
