// Ranking the nodes of a deployment for a room, and finding them.
#include "nat/nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nat/constants.h"
#include "net/constants.h"

namespace nat {
namespace {

// The nodes stand in ascending order of Bootstrap, and a test below treats nodes[0] as the one
// that gets lost.
std::vector<Node> ThreeNodes() {
  return {Node{"10.0.0.1:27015", "10.0.0.1:27016"}, Node{"10.0.0.2:27015", "10.0.0.2:27016"},
          Node{"10.0.0.3:27015", "10.0.0.3:27016"}};
}

// Tests call this again with the same index and compare the rankings, so one index has to give one
// identifier each time.
wire::Identifier Room(int i) { return wire::RoomID("room-" + std::to_string(i)); }

TEST(NodeRanking, EveryListOrderGivesTheSameRanking) {
  std::vector<Node> nodes = ThreeNodes();
  // std::next_permutation walks upwards from the order it is given and stops at the wrap, so only
  // a sorted start visits every order. The comparator here and the one in the loop must agree.
  std::sort(nodes.begin(), nodes.end(),
            [](const Node& a, const Node& b) { return a.Bootstrap < b.Bootstrap; });
  for (int r = 0; r < 50; ++r) {
    const std::vector<Node> want = RankNodes(nodes, Room(r));
    std::vector<Node> permuted = nodes;
    // Three nodes have 3! = 6 orders. The sorted one gave `want`, so the loop compares the other
    // five for each room, then ends when the order wraps back to the sorted one.
    while (std::next_permutation(permuted.begin(), permuted.end(),
                                 [](const Node& a, const Node& b) { return a.Bootstrap < b.Bootstrap; })) {
      EXPECT_EQ(RankNodes(permuted, Room(r)), want) << "room " << r;
    }
  }
}

TEST(NodeRanking, RoomsSpreadEvenlyAndALostNodeMovesOnlyItsOwnRooms) {
  const std::vector<Node> nodes = ThreeNodes();
  constexpr int kRooms = 3000;
  std::map<std::string, int> first;
  for (int r = 0; r < kRooms; ++r) first[RankNodes(nodes, Room(r)).front().Bootstrap]++;
  // A node that is no room's first choice would have no entry in the map, and the loop below would
  // not notice it.
  ASSERT_EQ(first.size(), 3u);
  for (const auto& [node, count] : first) {
    // With 3000 rooms the expected count is 1000 and the tolerance 100, so 900 to 1100 passes.
    EXPECT_NEAR(count, kRooms / 3.0, kRooms / 30.0) << node;  // within 10 % of a third
  }
  // Without the first node, its rooms go to their second choice and every
  // other room stays where it was.
  const std::vector<Node> without(nodes.begin() + 1, nodes.end());
  for (int r = 0; r < kRooms; ++r) {
    const std::vector<Node> all = RankNodes(nodes, Room(r));
    const Node now = RankNodes(without, Room(r)).front();
    // If a room ranks the nodes 1, 3, 2, losing node 1 must bring node 3 to the front. If it ranks
    // them 2, 1, 3, node 2 must stay in front.
    EXPECT_EQ(now, all.front() == nodes[0] ? all[1] : all.front()) << "room " << r;
  }
}

// A resolver stand-in: the same answers for every name, what was asked
// counted, and SRV answers that can be held back until released (or for
// five seconds).
class Resolver {
 public:
  using Addrs = std::optional<std::vector<net::UDPAddr>>;  // nullopt: the lookup fails
  using SRV = std::optional<std::vector<net::SRVTarget>>;  // nullopt: the query fails

  Resolver(Addrs addrs, SRV srv) : s_(std::make_shared<State>()) {
    s_->addrs = std::move(addrs);
    s_->srv = std::move(srv);
  }

  // Each callback holds its own reference to the state, so a query still running on the SRV thread
  // can finish after this Resolver is gone.
  NodeDiscovery::Lookups Lookups(base::Duration srv_wait = std::chrono::milliseconds(100)) {
    NodeDiscovery::Lookups l;
    l.Addresses = [s = s_](std::string_view hostport,
                           const base::Token&) -> base::Result<std::vector<net::UDPAddr>> {
      std::lock_guard lock(s->mu);
      s->asked_addrs.emplace_back(hostport);
      // Only nullopt makes the lookup fail; an empty vector would be a successful answer with
      // nothing in it.
      if (!s->addrs) return net::ErrNoSuchHost;
      return *s->addrs;
    };
    // Runs on the process's SRV thread.
    l.SRV = [s = s_](const std::string& name) -> base::Result<std::vector<net::SRVTarget>> {
      // The wait below gives up the mutex while it sleeps, which lets Release and SRVQueries take
      // it while an answer is held. That needs a unique_lock.
      std::unique_lock lock(s->mu);
      s->asked_srv.push_back(name);
      // Wakes SRVQueries as soon as the name is recorded, before the answer is held back, so a
      // test can tell that a query is under way.
      s->cv.notify_all();
      // Held answers come by themselves after a while, so that a discovery
      // that waits for them fails the test instead of hanging it.
      s->cv.wait_for(lock, std::chrono::seconds(5), [&] { return !s->hold; });
      if (!s->srv) return net::ErrLookupTemporary;
      return *s->srv;
    };
    // This clock stands at one hour past the epoch until Advance moves it, so how long answers are
    // kept does not depend on the speed of the machine.
    l.Clock = [s = s_] { return base::TimePoint{} + std::chrono::hours(1) + s->elapsed.load(); };
    l.SRVWait = srv_wait;
    return l;
  }

  // Only a query that has yet to reach its wait is held, so call this before Discover. Nothing
  // waits for `hold` to become true, hence no notification.
  void Hold() {
    std::lock_guard lock(s_->mu);
    s_->hold = true;
  }
  void Release() {
    std::lock_guard lock(s_->mu);
    s_->hold = false;
    // Held queries and SRVQueries sleep on the same condition variable, so all of them are woken
    // and each checks its own condition.
    s_->cv.notify_all();
  }
  // The load and the store are separate steps, so calls belong on one thread. The clock callback
  // may read at the same time.
  void Advance(base::Duration d) { s_->elapsed = s_->elapsed.load() + d; }
  std::size_t AddressQueries() {
    std::lock_guard lock(s_->mu);
    return s_->asked_addrs.size();
  }
  // The SRV queries made, once there are `n` (waiting up to `wait` for them:
  // they run on the SRV thread).
  std::vector<std::string> SRVQueries(std::size_t n, base::Duration wait = std::chrono::seconds(10)) {
    std::unique_lock lock(s_->mu);
    // Running out of time is no error: the caller gets what has been recorded so far. Asking for
    // one query more than expected, with a short wait, thus checks that no further one arrives.
    s_->cv.wait_for(lock, wait, [&] { return s_->asked_srv.size() >= n; });
    return s_->asked_srv;
  }

 private:
  // `mu` guards everything except `elapsed`, which is atomic because the clock callback reads it
  // without the lock.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    Addrs addrs;
    SRV srv;
    bool hold = false;
    std::vector<std::string> asked_addrs, asked_srv;
    std::atomic<base::Duration> elapsed{base::Duration::zero()};
  };
  std::shared_ptr<State> s_;
};

// The parse result is dereferenced unchecked, so the text must be a valid address and port.
net::UDPAddr A(const char* text) { return *net::ParseUDPAddr(text); }

const NodeSource kByName{{}, "tq.example:27015", "tq.example:27016"};
const std::vector<Node> kConfigured{Node{"tq.example:27015", "tq.example:27016"}};

TEST(NodeDiscovery, WhereTheNodesComeFrom) {
  const std::vector<net::UDPAddr> one{A("192.0.2.7:27015")};
  // The first address appears twice, and the case that uses this list expects two nodes, not
  // three.
  const std::vector<net::UDPAddr> three{A("192.0.2.1:27015"), A("192.0.2.2:27015"), A("192.0.2.1:27015")};
  // The last target has no room for a relay on the next port: 65535 + 1 is out of range. The
  // expected lists leave it out.
  const std::vector<net::SRVTarget> record{
      {"n1.example", 4000, 0, 0}, {"n2.example", 5000, 0, 0}, {"bad-port.example", 65535, 0, 0}};
  struct Case {
    const char* name;
    NodeSource source;
    Resolver::Addrs addrs;
    Resolver::SRV srv;
    std::vector<Node> want;
    // Also true where several addresses already settle the result, since the SRV query is made
    // there as well.
    bool asks_srv;
  };
  const Case cases[] = {
      {"a listed host gets the configured ports; host:port puts the relay on the next",
       {{"a.example", " b.example:4000 ", "a.example"}, "tq.example:27015", "tq.example:27016"},
       three,
       record,
       {Node{"a.example:27015", "a.example:27016"}, Node{"b.example:4000", "b.example:4001"}},
       false},
      {"a list of one is that node",
       {{"10.1.1.1"}, "x:1", "x:2"},
       three,
       record,
       {Node{"10.1.1.1:1", "10.1.1.1:2"}},
       false},
      {"an address literal is one node, as given",
       {{}, "192.0.2.7:27015", "192.0.2.7:27016"},
       three,
       record,
       {Node{"192.0.2.7:27015", "192.0.2.7:27016"}},
       false},
      {"servers under different names are one node",
       {{}, "a.example:27015", "b.example:27016"},
       three,
       record,
       {Node{"a.example:27015", "b.example:27016"}},
       false},
      {"localhost asks no SRV record",
       {{}, "localhost:27015", "localhost:27016"},
       one,
       record,
       {Node{"localhost:27015", "localhost:27016"}},
       false},
      {"addresses that do not parse are left to the session to report",
       {{}, "no port", "x:1"},
       three,
       record,
       {Node{"no port", "x:1"}},
       false},
      {"several addresses of the name are the nodes, each with both ports",
       kByName,
       three,
       record,
       {Node{"192.0.2.1:27015", "192.0.2.1:27016"}, Node{"192.0.2.2:27015", "192.0.2.2:27016"}},
       true},
      {"one address and an SRV record: its targets, the relay on the next port",
       kByName,
       one,
       record,
       {Node{"n1.example:4000", "n1.example:4001"}, Node{"n2.example:5000", "n2.example:5001"}},
       true},
      {"a name without addresses but with an SRV record",
       kByName,
       std::nullopt,
       record,
       {Node{"n1.example:4000", "n1.example:4001"}, Node{"n2.example:5000", "n2.example:5001"}},
       true},
      {"one address and no SRV record: the configured addresses", kByName, one, std::vector<net::SRVTarget>{},
       kConfigured, true},
      {"one address and a failed SRV query: the configured addresses", kByName, one, std::nullopt,
       kConfigured, true},
  };
  for (const Case& c : cases) {
    // A new resolver and discovery for each case keep the answers of one case from serving the
    // next.
    Resolver resolver(c.addrs, c.srv);
    // A wait that an answer at once always makes, even on a loaded machine.
    NodeDiscovery discovery(resolver.Lookups(std::chrono::seconds(10)));
    EXPECT_EQ(discovery.Discover(base::Token{}, c.source), c.want) << c.name;
    if (c.asks_srv) {
      // The query runs on another thread and Discover may return without its answer, so this waits
      // for the name to be recorded.
      EXPECT_EQ(resolver.SRVQueries(1), std::vector<std::string>{"_tq-rendezvous._udp.tq.example"}) << c.name;
    } else {
      EXPECT_TRUE(resolver.SRVQueries(1, std::chrono::milliseconds(50)).empty()) << c.name;
    }
  }
}

// A resolver that never answers the SRV query costs one wait, not the
// query's own time-out; its late answer serves the next attempt.
TEST(NodeDiscovery, AnSRVAnswerThatComesLateServesTheNextAttempt) {
  const std::vector<net::SRVTarget> record{{"n1.example", 4000, 0, 0}, {"n2.example", 5000, 0, 0}};
  Resolver resolver(std::vector<net::UDPAddr>{A("192.0.2.7:27015")}, record);
  // Must come before the first Discover, or the query could be answered at once.
  resolver.Hold();
  NodeDiscovery discovery(resolver.Lookups(std::chrono::milliseconds(50)));
  EXPECT_EQ(discovery.Discover(base::Token{}, kByName), kConfigured) << "waited for the held answer";
  ASSERT_EQ(resolver.SRVQueries(1).size(), 1u);
  // An attempt while the query still hangs waits for it as little again.
  EXPECT_EQ(discovery.Discover(base::Token{}, kByName), kConfigured);
  resolver.Release();
  const std::vector<Node> want{Node{"n1.example:4000", "n1.example:4001"},
                               Node{"n2.example:5000", "n2.example:5001"}};
  std::vector<Node> got;
  // The released answer arrives on the SRV thread at some later moment, so attempts are repeated
  // until it shows. If each waits its full 50 ms, 200 of them take 10 s.
  for (int i = 0; i < 200 && got != want; ++i) got = discovery.Discover(base::Token{}, kByName);
  EXPECT_EQ(got, want);
  EXPECT_EQ(resolver.SRVQueries(2, std::chrono::milliseconds(50)).size(), 1u) << "asked again while one ran";
  EXPECT_EQ(resolver.AddressQueries(), 1u) << "the address was kept";
}

TEST(NodeDiscovery, CancellingEndsTheWaitForAnSRVAnswer) {
  Resolver resolver(std::vector<net::UDPAddr>{A("192.0.2.7:27015")},
                    std::vector<net::SRVTarget>{{"n1.example", 4000, 0, 0}});
  resolver.Hold();
  // With an hour to wait, only the cancellation can end this in time. Were it ignored, the held
  // answer would come after five seconds and give n1.example instead of the configured node.
  NodeDiscovery discovery(resolver.Lookups(std::chrono::hours(1)));
  base::ScopedCancel cancel;
  // Waits until the query has been asked, so that the cancellation does not come before Discover
  // has started it.
  std::thread stopper([&] {
    (void)resolver.SRVQueries(1);
    cancel.Cancel();
  });
  EXPECT_EQ(discovery.Discover(cancel.token(), kByName), kConfigured);
  stopper.join();
  // Lets the held query finish now instead of occupying the SRV thread for the rest of its five
  // seconds.
  resolver.Release();
}

TEST(NodeDiscovery, AnswersAreKeptForAWhileAndFailuresAskedAgain) {
  const std::vector<net::SRVTarget> record{{"n1.example", 4000, 0, 0}};
  const std::vector<Node> from_record{Node{"n1.example:4000", "n1.example:4001"}};
  {
    Resolver resolver(std::vector<net::UDPAddr>{A("192.0.2.7:27015")}, record);
    NodeDiscovery discovery(resolver.Lookups(std::chrono::seconds(10)));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(discovery.Discover(base::Token{}, kByName), from_record);
    EXPECT_EQ(resolver.AddressQueries(), 1u);
    EXPECT_EQ(resolver.SRVQueries(2, std::chrono::milliseconds(50)).size(), 1u);
    // Advances by exactly the keeping time, so an answer of that very age must already count as
    // expired, for addresses and SRV records alike.
    resolver.Advance(kNodeDiscoveryKeep);
    EXPECT_EQ(discovery.Discover(base::Token{}, kByName), from_record);
    EXPECT_EQ(resolver.AddressQueries(), 2u);
    EXPECT_EQ(resolver.SRVQueries(2).size(), 2u);
  }
  {
    // A failed SRV query is asked again sooner; a failed address lookup at
    // every attempt.
    Resolver resolver(std::nullopt, std::nullopt);
    NodeDiscovery discovery(resolver.Lookups(std::chrono::seconds(10)));
    EXPECT_EQ(discovery.Discover(base::Token{}, kByName), kConfigured);
    EXPECT_EQ(discovery.Discover(base::Token{}, kByName), kConfigured);
    EXPECT_EQ(resolver.AddressQueries(), 2u);
    // The clock has not moved between the two attempts, so the failed SRV query is remembered and
    // the second attempt does not repeat it.
    EXPECT_EQ(resolver.SRVQueries(2, std::chrono::milliseconds(50)).size(), 1u);
    // Exactly the retry interval has to be enough for a new query.
    resolver.Advance(kNodeSRVRetryAfter);
    EXPECT_EQ(discovery.Discover(base::Token{}, kByName), kConfigured);
    EXPECT_EQ(resolver.SRVQueries(2).size(), 2u);
  }
}

}  // namespace
}  // namespace nat
