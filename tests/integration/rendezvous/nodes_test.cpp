// Room sessions over two service nodes on 127.0.0.1: the room's order of
// the nodes, a node that never answers, a node that stops, and a better
// node coming back.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "nat/constants.h"
#include "nat/nodes.h"
#include "nat/session.h"
#include "net/udp.h"
#include "rendezvous/service.h"
#include "support/log_records.h"
#include "wire/room.h"

namespace {

using namespace std::chrono_literals;

net::UDPAddr Loopback(std::uint16_t port = 0) { return net::UDPAddr{net::IP::V4(127, 0, 0, 1), port}; }

std::unique_ptr<rendezvous::Service> StartService(const net::UDPAddr& boot = Loopback(),
                                                  const net::UDPAddr& relay = Loopback()) {
  rendezvous::Settings s = rendezvous::Settings::Defaults();
  s.bootstrap_listen = boot;
  s.relay_listen = relay;
  auto service = std::make_unique<rendezvous::Service>(s);
  EXPECT_FALSE(service->Start());
  return service;
}

nat::Node NodeOf(const rendezvous::Service& s) {
  return nat::Node{s.BootstrapAddr().ToString(), s.RelayAddr().ToString()};
}

// A room key whose first node is `first` of the two.
std::string RoomRankingFirst(const nat::Node& first, const nat::Node& second) {
  for (int i = 0;; ++i) {
    std::string key = "nodes-room-" + std::to_string(i);
    const wire::Identifier id = wire::RoomID(wire::ServerRoom(key));
    if (nat::RankNodes({second, first}, id).front() == first) return key;
  }
}

// The first error a session reports through OnRegistrationRefused.
class Refusal {
 public:
  void Set(const base::Error& err) {
    std::lock_guard lock(mu_);
    if (!err_) err_ = err;
    cv_.notify_all();
  }
  std::optional<base::Error> Wait(base::Duration d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return err_.has_value(); });
    return err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Error> err_;
};

nat::SessionOptions Options(std::vector<nat::Node> nodes, std::string room, std::uint8_t key,
                            const std::shared_ptr<Refusal>& refusal = nullptr) {
  nat::SessionOptions o;
  o.Nodes = std::move(nodes);
  o.RoomKey = std::move(room);
  o.StaticPublic = base::Bytes(32, key);
  o.SyncInterval = 200ms;
  o.FullSyncPeriod = 600ms;
  o.RegistrationLostAfter = 1s;
  o.NodeRecheckInterval = 1s;
  if (refusal) o.OnRegistrationRefused = [refusal](const base::Error& err) { refusal->Set(err); };
  return o;
}

TEST(RoomSessionNodes, MembersMeetOnTheFirstNodeThatAnswersWhateverOrderTheyListThem) {
  base::log::ScopedCapture capture;
  // The room's first node is a socket that reads and never answers.
  auto silent = std::move(*net::UDPConn::Listen(Loopback()));
  auto silent_relay = std::move(*net::UDPConn::Listen(Loopback()));
  const nat::Node dead{silent->LocalAddr().ToString(), silent_relay->LocalAddr().ToString()};
  auto live = StartService();
  const std::string room = RoomRankingFirst(dead, NodeOf(*live));

  const base::TimePoint start = base::Now();
  base::ScopedCancel cancel;
  auto a = nat::OpenRoomSession(cancel.token().WithTimeout(20s), Options({dead, NodeOf(*live)}, room, 1));
  ASSERT_TRUE(a) << a.error().Text();
  // The dead node had its share of the wait, and not much more.
  EXPECT_GE(base::Now() - start, nat::kNodeWait);
  EXPECT_LT(base::Now() - start, nat::kNodeWait + 3s);
  EXPECT_EQ((*a)->CurrentNode(), NodeOf(*live));
  EXPECT_EQ(capture->Count(nat::kLogNodeSkipped), 1u);

  auto b = nat::OpenRoomSession(cancel.token().WithTimeout(20s), Options({NodeOf(*live), dead}, room, 2));
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ((*b)->CurrentNode(), NodeOf(*live));
  ASSERT_EQ((*b)->InitialRoster().Peers.size(), 1u) << "the second member must find the first";
  EXPECT_FALSE((*b)->CreatedRoom());
}

TEST(RoomSessionNodes, ALostNodeEndsTheSessionAndABetterOneBackMovesTheRoom) {
  base::log::ScopedCapture capture;
  auto first = StartService();
  auto second = StartService();
  const nat::Node a = NodeOf(*first), b = NodeOf(*second);
  const std::string room = RoomRankingFirst(a, b);
  base::ScopedCancel cancel;

  auto lost = std::make_shared<Refusal>();
  auto on_a = nat::OpenRoomSession(cancel.token().WithTimeout(20s), Options({a, b}, room, 1, lost));
  ASSERT_TRUE(on_a) << on_a.error().Text();
  EXPECT_EQ((*on_a)->CurrentNode(), a);

  // The room's node stops: after the registration counts as lost and a
  // node's share of the wait, the session says so.
  first.reset();
  std::optional<base::Error> err = lost->Wait(15s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, nat::ErrNodeLost)) << err->Text();
  EXPECT_EQ((*on_a)->CurrentNode(), a);
  (*on_a)->Close();

  // The next session tries the lost node last and opens on the other.
  auto back = std::make_shared<Refusal>();
  nat::SessionOptions o = Options({a, b}, room, 1, back);
  o.AvoidNode = a.Bootstrap;
  const base::TimePoint start = base::Now();
  auto on_b = nat::OpenRoomSession(cancel.token().WithTimeout(20s), o);
  ASSERT_TRUE(on_b) << on_b.error().Text();
  EXPECT_EQ((*on_b)->CurrentNode(), b);
  EXPECT_LT(base::Now() - start, 2s) << "the avoided node must not cost its wait";
  EXPECT_FALSE(back->Wait(1500ms)) << "nothing better answers yet";

  // The first node comes back on its ports: the room moves back to it.
  base::Result<net::UDPAddr> boot = net::ParseUDPAddr(a.Bootstrap), relay = net::ParseUDPAddr(a.Relay);
  auto restarted = StartService(*boot, *relay);
  err = back->Wait(10s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, nat::ErrBetterNodeBack)) << err->Text();
  EXPECT_EQ(capture->Count(nat::kLogNodeBetter), 1u);
}

}  // namespace
