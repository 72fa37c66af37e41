// The service end to end on 127.0.0.1: real sockets, hand-made client
// requests, every exchange bounded by a read deadline.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include "rendezvous/service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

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
  void SendRelay(const base::Bytes& datagram) { EXPECT_FALSE(conn_->WriteTo(datagram, relay_)); }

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

// One HTTP/1.1 GET as a scraper sends it; the whole response, or empty when
// the connection failed.
std::string HttpGet(const net::UDPAddr& addr, std::string_view path) {
#ifdef _WIN32
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  using Handle = SOCKET;
  const auto close_socket = [](Handle h) { closesocket(h); };
  DWORD timeout = 15000;
#else
  using Handle = int;
  const auto close_socket = [](Handle h) { close(h); };
  timeval timeout{15, 0};
#endif
  const Handle h = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  setsockopt(h, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(addr.port);
  std::memcpy(&sa.sin_addr, addr.ip.bytes().data(), 4);
  std::string response;
  if (connect(h, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string req =
        "GET " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n";
    send(h, req.data(), static_cast<int>(req.size()), 0);
    char buf[4096];
    for (;;) {
      const auto n = recv(h, buf, sizeof buf, 0);
      if (n <= 0) break;
      response.append(buf, static_cast<std::size_t>(n));
    }
  }
  close_socket(h);
  return response;
}

// The samples of a scrape by name with labels ("x{a=\"b\"}"), after
// checking that every sample line follows a TYPE line of its metric.
std::map<std::string, double> Samples(const std::string& body) {
  std::map<std::string, double> out;
  std::string typed;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t end = body.find('\n', pos);
    const std::string line = body.substr(pos, end - pos);
    pos = end == std::string::npos ? body.size() : end + 1;
    if (line.rfind("# TYPE ", 0) == 0) {
      typed = line.substr(7, line.find(' ', 7) - 7);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    const std::string name = line.substr(0, space), value = line.substr(space + 1);
    EXPECT_EQ(name.substr(0, name.find('{')), typed) << line;
    std::size_t used = 0;
    out[name] = std::stod(value, &used);
    EXPECT_EQ(used, value.size()) << "not a number: " << line;
  }
  return out;
}

Settings LoopbackSettings(int threads) {
  Settings s = Settings::Defaults();
  s.bootstrap_listen = Addr("127.0.0.1:0");
  s.relay_listen = Addr("127.0.0.1:0");
  s.relay_threads = threads;
  s.stats_interval = 1s;
  return s;
}

TEST(RendezvousService, ShardedRoomsAndTheirMetricsOverRealSockets) {
  Settings settings = LoopbackSettings(1);
  settings.bootstrap_threads = 4;
  settings.metrics_listen = Addr("127.0.0.1:0");
  Service service(settings);
  ASSERT_FALSE(service.Start());
  ASSERT_TRUE(service.MetricsAddr().valid());
  // Rooms of two spread over the four shards; every roster names the
  // room mate and nobody else, whichever thread owns the room.
  constexpr int kRooms = 24;
  std::vector<std::unique_ptr<Client>> clients;
  for (int r = 0; r < kRooms; ++r) {
    for (std::uint8_t k = 1; k <= 2; ++k) {
      clients.push_back(std::make_unique<Client>(service.BootstrapAddr(), service.RelayAddr(),
                                                 "room-shard-" + std::to_string(r), k));
      clients.back()->Register();
    }
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    Client& c = *clients[i];
    const std::string label = "room-shard-" + std::to_string(i / 2);
    std::optional<Opened> hb = c.Exchange(PeerReq(wire::kMsgHeartbeat, label, c.roster().Self));
    ASSERT_TRUE(hb && hb->type == wire::kMsgHeartbeatRoster) << label;
    const wire::Roster roster = *wire::ParseRoster(hb->body);
    ASSERT_EQ(roster.Peers.size(), 1u) << label;
    EXPECT_EQ(roster.Peers[0].ID, clients[i ^ 1]->roster().Self) << label;
  }
  clients[0]->Bind();
  clients[1]->Bind();
  // On the relay (one thread, so in this order): junk, a unicast to nobody,
  // one that arrives.
  clients[0]->SendRelay(base::Bytes(40, 0xA7));
  clients[0]->Send(wire::Identifier{}, base::AsBytes("nobody"));
  clients[0]->Send(clients[1]->roster().Self, base::AsBytes("mate"));
  ASSERT_TRUE(clients[1]->Receive());
  // A heartbeat for a member nobody registered: refused as unknown.
  std::optional<Opened> unknown =
      clients[0]->Exchange(PeerReq(wire::kMsgHeartbeat, "room-shard-0", wire::Identifier{}));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->type, wire::kMsgReject);

  const std::string response = HttpGet(service.MetricsAddr(), "/metrics");
  ASSERT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
  EXPECT_NE(response.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << response;
  const std::string body = response.substr(response.find("\r\n\r\n") + 4);
  std::map<std::string, double> m = Samples(body);
  EXPECT_EQ(m["tq_rendezvous_rooms"], kRooms);
  EXPECT_EQ(m["tq_rendezvous_members"], 2 * kRooms);
  EXPECT_EQ(m["tq_rendezvous_bootstrap_threads"], 4);
  EXPECT_EQ(m["tq_rendezvous_registrations_total{kind=\"create\"}"], kRooms);
  EXPECT_EQ(m["tq_rendezvous_registrations_total{kind=\"join\"}"], kRooms);
  // Every second client's create met the room its mate had made.
  EXPECT_EQ(m["tq_rendezvous_refusals_total{reason=\"room_exists\"}"], kRooms);
  EXPECT_EQ(m["tq_rendezvous_refusals_total{reason=\"unknown_member\"}"], 1);
  // Per room: a create, a create refused and a join, two heartbeats.
  EXPECT_EQ(m["tq_rendezvous_bootstrap_requests_total"], 5 * kRooms + 1);
  EXPECT_EQ(m["tq_rendezvous_relay_binds_total"], 2);
  EXPECT_EQ(m["tq_rendezvous_relay_datagrams_total"], 5);
  EXPECT_EQ(m["tq_rendezvous_relay_deliveries_total"], 1);
  EXPECT_EQ(m["tq_rendezvous_relay_delivered_bytes_total"],
            wire::kEnvelopeOverhead + wire::kDeliveryHeaderSize + std::string_view("mate").size());
  for (const std::string_view reason : kRelayDropNames) {
    const std::string name = "tq_rendezvous_relay_dropped_total{reason=\"" + std::string(reason) + "\"}";
    ASSERT_EQ(m.count(name), 1u) << name;
    EXPECT_EQ(m[name], reason == "framing" || reason == "unknown_destination" ? 1 : 0) << name;
  }
  const double now_s = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  EXPECT_NEAR(m["process_start_time_seconds"], now_s, 60);
#ifdef __linux__
  EXPECT_GT(m["process_resident_memory_bytes"], 0);
  EXPECT_GE(m["process_cpu_seconds_total"], 0);
#endif
  EXPECT_EQ(HttpGet(service.MetricsAddr(), "/other").rfind("HTTP/1.1 404", 0), 0u);
  service.Stop();
  EXPECT_EQ(HttpGet(service.MetricsAddr(), "/metrics"), "") << "the port must close with the service";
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

  // Bob leaves (twice, as clients do); a heartbeat for Bob is answered
  // with the unknown-member reason, and Alice's roster is empty. (Requests
  // of one sender are handled in order; those of two senders on sockets of
  // their own need not be, so Alice asks once Bob has had his answer.)
  bob.SendBootstrap(PeerReq(wire::kMsgLeave, kLabelA, b.Self));
  bob.SendBootstrap(PeerReq(wire::kMsgLeave, kLabelA, b.Self));
  std::optional<Opened> gone = bob.Exchange(PeerReq(wire::kMsgHeartbeat, kLabelA, b.Self));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->type, wire::kMsgReject);
  EXPECT_EQ(gone->body, base::Bytes{kReasonUnknownMember});
  std::optional<Opened> after = alice.Exchange(PeerReq(wire::kMsgHeartbeat, kLabelA, a.Self));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->type, wire::kMsgHeartbeatRoster);
  EXPECT_TRUE(wire::ParseRoster(after->body)->Peers.empty());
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
