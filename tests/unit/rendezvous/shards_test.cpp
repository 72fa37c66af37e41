// The bootstrap servers of a sharded room table: each answers only for
// rooms of its own shard, and what the shards share (the room limit, the
// per-address budget) holds for all of them together.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

#include "world.h"

namespace rendezvous::testing {
namespace {

// Builds n bootstrap servers over one room table, one token authority and one source budget, and
// hands requests straight to their Handle, without sockets. A label's room ID picks the shard:
// Owner gives the server of that shard and Other a neighbour. Ask sends a request at the time in
// now and opens the reply. The tests use this to check shard ownership, the shared room limit and
// the shared budget one request at a time. The last test runs the servers in threads beside relay
// workers that read the same table.
class Shards {
 public:
  // The servers get their shard index i and the address of the one SourceBudget. Giving each a
  // budget of its own would let a flooder spend a full burst per shard.
  explicit Shards(std::size_t n, Settings s = Settings::Defaults())
      : settings(std::move(s)),
        tokens(FixedSecret(1), settings.token_lifetime),
        rooms(n),
        sources({settings.bootstrap_source, settings.bootstrap_reply_bytes}) {
    for (std::size_t i = 0; i < n; ++i) {
      servers.push_back(
          std::make_unique<BootstrapServer>(rooms, tokens, settings, CountingRandom(), i, &sources));
    }
  }
  BootstrapServer& Owner(std::string_view label) { return *servers[rooms.ShardOf(wire::RoomID(label))]; }
  // Takes the next shard and wraps round: with four servers, shard 3 gives server 0. It needs at
  // least two servers, because with one it would return the owner itself.
  BootstrapServer& Other(std::string_view label) {
    return *servers[(rooms.ShardOf(wire::RoomID(label)) + 1) % servers.size()];
  }
  // An empty reply means that the request was dropped and gives nullopt. A refusal is still a
  // reply, with type kMsgReject, so callers can tell silence from a refusal.
  std::optional<Opened> Ask(BootstrapServer& server, const net::UDPAddr& from, const base::Bytes& req,
                            std::string_view label) {
    const base::Bytes reply = server.Handle(from, req, now);
    if (reply.empty()) return std::nullopt;
    return OpenReply(wire::kServiceBootstrap, reply, label);
  }

  // Members are initialized in the order of declaration. settings must come before tokens and
  // sources, which are built from it, and servers after sources, whose address the servers are
  // given. Destruction runs in reverse, so the servers go first.
  Settings settings;
  TokenAuthority tokens;
  RoomTable rooms;
  SourceBudget sources;
  std::vector<std::unique_ptr<BootstrapServer>> servers;
  // Time stands still unless a test assigns now, so budgets don't refill and members don't expire
  // by chance. The threads of the last test read it at the same time, which is fine only while
  // nobody writes it.
  Instant now{base::TimePoint{} + std::chrono::hours(1), 1'800'000'000'000};
};

std::string Label(int i) { return "room-label-" + std::to_string(i); }

TEST(RendezvousShards, EachServerAnswersOnlyForItsOwnRooms) {
  Shards s(4);
  const std::string label = Label(1);
  const net::UDPAddr a = Addr("198.51.100.1:4000"), b = Addr("198.51.100.2:4000");
  // A create or join handed to another shard's server is dropped unanswered.
  EXPECT_FALSE(s.Ask(s.Other(label), a, CreateReq(label, Key(1)), label));
  // The dropped create must leave nothing in the table either, or the owner's create below would
  // meet an existing room.
  EXPECT_EQ(s.rooms.size(), 0u);
  std::optional<Opened> created = s.Ask(s.Owner(label), a, CreateReq(label, Key(1)), label);
  ASSERT_TRUE(created && created->type == wire::kMsgCreated);
  EXPECT_FALSE(s.Ask(s.Other(label), b, JoinReq(label, Key(2)), label));
  std::optional<Opened> joined = s.Ask(s.Owner(label), b, JoinReq(label, Key(2)), label);
  ASSERT_TRUE(joined && joined->type == wire::kMsgJoined);
  // A roster leaves out the member it is sent to: the second one to join sees one peer, while the
  // owner's counter holds both.
  EXPECT_EQ(wire::ParseRoster(joined->body)->Peers.size(), 1u);
  EXPECT_EQ(s.Owner(label).counters().members.load(), 2);
  EXPECT_EQ(s.Other(label).counters().members.load(), 0);
}

TEST(RendezvousShards, RoomLimitHoldsOverAllShardsAndFreesWithRemovedRooms) {
  Settings settings = Settings::Defaults();
  // Twelve creates meet a limit of 5 over four shards. A limit applied per shard would allow up to
  // 20 rooms and so could let in all twelve; a shared one gives exactly 5 created and 7 refused.
  settings.max_rooms = 5;
  Shards s(4, settings);
  int created = 0, refused = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string label = Label(i);
    // Every room from its own address, so that no per-address budget counts.
    const net::UDPAddr from = Addr("198.51.100." + std::to_string(i + 1) + ":4000");
    std::optional<Opened> r = s.Ask(s.Owner(label), from, CreateReq(label, Key(1)), label);
    // Reaching the room limit is answered with a reason, unlike a request to the wrong shard, so a
    // missing reply is a failure here.
    ASSERT_TRUE(r) << label;
    if (r->type == wire::kMsgCreated) ++created;
    if (r->type == wire::kMsgReject && r->body == base::Bytes{wire::kReasonTooManyRooms}) ++refused;
  }
  EXPECT_EQ(created, 5);
  EXPECT_EQ(refused, 7);
  EXPECT_EQ(s.rooms.size(), 5u);
  // Rooms that expire give their places back.
  s.now = s.now.After(settings.member_timeout + std::chrono::seconds(2));
  // The rooms lie in whichever shards their labels chose, so each server has to run its own expiry
  // before the table can be empty.
  for (auto& server : s.servers) server->Expire(s.now);
  EXPECT_EQ(s.rooms.size(), 0u);
  const std::string late = Label(100);
  std::optional<Opened> r = s.Ask(s.Owner(late), Addr("198.51.100.200:4000"), CreateReq(late, Key(1)), late);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, wire::kMsgCreated);
}

TEST(RendezvousShards, OneAddressHasOneBudgetWhicheverShardsItsRequestsReach) {
  Shards s(4);
  const net::UDPAddr flooder = Addr("203.0.113.9:5000");
  // New rooms are charged to the source address: a burst of 40 in all,
  // however the labels spread over the shards.
  int answered = 0;
  // All 200 requests carry the same time, so the bucket gets no refill between them and the number
  // of answers equals the burst. Requests past it get no reply at all.
  for (int i = 0; i < 200; ++i) {
    const std::string label = Label(i);
    if (s.Ask(s.Owner(label), flooder, CreateReq(label, Key(1)), label)) ++answered;
  }
  EXPECT_EQ(answered, static_cast<int>(s.settings.bootstrap_source.burst));
}

// Relay threads forwarding batches over every shard while each shard's
// owner makes and removes rooms and members of its own: a batch that read a
// room under another shard's lock than the room's would race with its owner
// (ThreadSanitizer tells), and the rooms that stay keep every datagram.
TEST(RendezvousShards, RelayBatchesRunBesideEveryShardsChanges) {
  base::log::ScopedCapture quiet;
  Settings settings = Settings::Defaults();
  // Budgets this large refuse nothing in the test, so a missing datagram points to the room
  // handling and not to a rate limit.
  settings.bootstrap_source = settings.bootstrap_member = settings.bootstrap_room =
      settings.bootstrap_reply_bytes = {1e9, 1e9};
  settings.relay_source = settings.relay_room = settings.relay_room_bytes = {1e12, 1e12};
  constexpr std::size_t kShards = 4;
  Shards s(kShards, settings);
  // Binds the lasting members from the main thread, before any other thread starts.
  RelayWorker setup(s.rooms, s.tokens, settings);
  // Gives an empty Roster for a missing reply or one of another type, so nothing dereferences an
  // absent value. For the lasting rooms such a failure then shows as a failed bind.
  const auto roster_of = [](const std::optional<Opened>& o) {
    return o && (o->type == wire::kMsgCreated || o->type == wire::kMsgJoined) ? *wire::ParseRoster(o->body)
                                                                              : wire::Roster{};
  };
  // Presents a member's token to the relay from the address it should receive at. Handle returns
  // the size of its answer, so 0 means that the bind was not accepted.
  const auto bind = [&](RelayWorker& relay, std::string_view label, const wire::Roster& r,
                        const net::UDPAddr& at) {
    base::Bytes out(kRelayOutputBuffer);
    net::UDPAddr to;
    return relay.Handle(at, BindReq(label, r.Token), out, &to, s.now) != 0;
  };

  // Rooms that stay, two members each, on every shard.
  std::vector<base::Bytes> steady;
  // Runs parallel to steady: entry k is the sender's address of datagram k. Sixteen rooms with one
  // datagram in each direction make 32 entries.
  std::vector<net::UDPAddr> steady_from;
  for (int i = 0; i < 16; ++i) {
    const std::string label = Label(1000 + i);
    // Steps of two keep the ports apart: room 0 has 5000 and 5001, room 15 has 5030 and 5031. The
    // bootstrap and relay addresses use different IPs, and the relay's IP is what later identifies
    // deliveries.
    const net::UDPAddr boot[2] = {Addr("198.51.100.1:" + std::to_string(5000 + 2 * i)),
                                  Addr("198.51.100.1:" + std::to_string(5001 + 2 * i))};
    const net::UDPAddr relay_at[2] = {Addr("203.0.113.1:" + std::to_string(5000 + 2 * i)),
                                      Addr("203.0.113.1:" + std::to_string(5001 + 2 * i))};
    const wire::Roster a = roster_of(s.Ask(s.Owner(label), boot[0], CreateReq(label, Key(1)), label));
    const wire::Roster b = roster_of(s.Ask(s.Owner(label), boot[1], JoinReq(label, Key(2)), label));
    ASSERT_TRUE(bind(setup, label, a, relay_at[0]) && bind(setup, label, b, relay_at[1])) << label;
    steady.push_back(UnicastReq(label, a.Token, b.Self, base::AsBytes("a to b")));
    steady_from.push_back(relay_at[0]);
    steady.push_back(UnicastReq(label, b.Token, a.Self, base::AsBytes("b to a")));
    steady_from.push_back(relay_at[1]);
  }

  // Tokens of members in rooms that come and go, for the relay to try.
  std::mutex churn_mu;
  // Guarded by churn_mu: the owner threads append while the relay threads read.
  std::vector<std::pair<std::string, wire::Roster>> churned;
  std::atomic<int> owners_running{static_cast<int>(kShards)};
  // Every thread starts at once, so that their work overlaps.
  std::atomic<int> waiting{static_cast<int>(kShards) + 2};
  // A spinning start gate. Its counter must equal the number of threads that call it, the four
  // owners and two relays; with a higher count they would wait forever.
  const auto start_together = [&] {
    --waiting;
    while (waiting.load() > 0) std::this_thread::yield();
  };
  std::vector<std::thread> threads;
  for (std::size_t shard = 0; shard < kShards; ++shard) {
    threads.emplace_back([&, shard] {
      BootstrapServer& owner = *s.servers[shard];
      start_together();
      int made = 0;
      // i runs through candidate labels while made counts only those that fall into this shard, so
      // the loop ends after 300 rooms of its own, not after 300 tries.
      for (int i = 0; made < 300; ++i) {
        const std::string label = "churn-" + std::to_string(shard) + "-" + std::to_string(i);
        // A label of another shard would be dropped by this server, so it is skipped before any
        // request is made.
        if (s.rooms.ShardOf(wire::RoomID(label)) != shard) continue;
        ++made;
        const net::UDPAddr a_at =
            Addr("192.0.2." + std::to_string(shard + 1) + ":" + std::to_string(6000 + i));
        const net::UDPAddr b_at =
            Addr("192.0.2." + std::to_string(shard + 1) + ":" + std::to_string(7000 + i));
        const wire::Roster a = roster_of(s.Ask(owner, a_at, CreateReq(label, Key(1)), label));
        const wire::Roster b = roster_of(s.Ask(owner, b_at, JoinReq(label, Key(2)), label));
        {
          // The tokens are published before the two members leave, so a relay thread may bind with
          // them while the room exists, while it is being removed or after it has gone. The lock
          // ends before the leaves are sent, so they overlap with the relay's work.
          std::lock_guard lock(churn_mu);
          churned.emplace_back(label, a);
          churned.emplace_back(label, b);
        }
        (void)owner.Handle(a_at, PeerReq(wire::kMsgLeave, label, a.Self), s.now);
        (void)owner.Handle(b_at, PeerReq(wire::kMsgLeave, label, b.Self), s.now);
      }
      --owners_running;
    });
  }
  std::atomic<std::uint64_t> forwarded{0};
  std::atomic<int> rounds{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      // Each relay thread has a worker of its own. The room table and the token authority are what
      // they share.
      RelayWorker relay(s.rooms, s.tokens, settings);
      std::vector<base::Bytes> datagrams = steady;
      std::vector<net::UDPAddr> from = steady_from;
      const std::size_t n_steady = datagrams.size();
      std::vector<base::Bytes> out_bufs(kBatchSize, base::Bytes(kRelayOutputBuffer));
      std::vector<net::Packet> in, out(kBatchSize);
      for (std::size_t i = 0; i < kBatchSize; ++i) out[i].buf = out_bufs[i];
      start_together();
      // Runs as long as an owner is working, and on until both threads together have done 20
      // rounds, so there are checked batches even if the owners finish quickly.
      while (owners_running.load() > 0 || rounds.load() < 20) {
        // Cuts off the last round's bind requests. The first n_steady entries stay in place and
        // are sent again.
        datagrams.resize(n_steady);
        from.resize(n_steady);
        {
          std::lock_guard lock(churn_mu);
          // Takes the newest tokens first, as their rooms are the likeliest to be changing still,
          // and stops when the batch is full. The test k-- > 0 compares before it decrements, so
          // the unsigned index ends cleanly at 0 and an empty list runs no step.
          for (std::size_t k = churned.size(); k-- > 0 && datagrams.size() < kBatchSize;) {
            datagrams.push_back(BindReq(churned[k].first, churned[k].second.Token));
            from.push_back(Addr("203.0.113.9:" + std::to_string(1000 + t)));
          }
        }
        in.clear();
        for (std::size_t i = 0; i < datagrams.size(); ++i)
          in.push_back({datagrams[i], datagrams[i].size(), from[i]});
        std::uint64_t steady_out = 0;
        // Only the first n output packets belong to this round; those after them may hold older
        // results.
        const std::size_t n = relay.HandleBatch(in, out, s.now);
        // The rooms that stay deliver to 203.0.113.1; bind OKs go elsewhere.
        for (std::size_t i = 0; i < n; ++i) steady_out += out[i].addr.ip == steady_from[0].ip ? 1 : 0;
        // The 32 lasting datagrams each give one delivery, whatever became of the binds in the
        // same batch. EXPECT lets the thread carry on, so it still reaches its normal end and can
        // be joined.
        EXPECT_EQ(steady_out, n_steady) << "a delivery of a room that stays went missing";
        forwarded += steady_out;
        ++rounds;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GT(forwarded.load(), 0u);
  // The owners made 4 * 300 rooms and sent both leaves for each, so only the 16 lasting ones may
  // remain.
  EXPECT_EQ(s.rooms.size(), 16u) << "every churned room was removed with its last member";
}

}  // namespace
}  // namespace rendezvous::testing
