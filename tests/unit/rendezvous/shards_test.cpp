// The bootstrap servers of a sharded room table: each answers only for
// rooms of its own shard, and what the shards share (the room limit, the
// per-address budget) holds for all of them together.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "world.h"

namespace rendezvous::testing {
namespace {

class Shards {
 public:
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
  BootstrapServer& Other(std::string_view label) {
    return *servers[(rooms.ShardOf(wire::RoomID(label)) + 1) % servers.size()];
  }
  std::optional<Opened> Ask(BootstrapServer& server, const net::UDPAddr& from, const base::Bytes& req,
                            std::string_view label) {
    const base::Bytes reply = server.Handle(from, req, now);
    if (reply.empty()) return std::nullopt;
    return OpenReply(wire::kServiceBootstrap, reply, label);
  }

  Settings settings;
  TokenAuthority tokens;
  RoomTable rooms;
  SourceBudget sources;
  std::vector<std::unique_ptr<BootstrapServer>> servers;
  Instant now{base::TimePoint{} + std::chrono::hours(1), 1'800'000'000'000};
};

std::string Label(int i) { return "room-label-" + std::to_string(i); }

TEST(RendezvousShards, EachServerAnswersOnlyForItsOwnRooms) {
  Shards s(4);
  const std::string label = Label(1);
  const net::UDPAddr a = Addr("198.51.100.1:4000"), b = Addr("198.51.100.2:4000");
  // A create or join handed to another shard's server is dropped unanswered.
  EXPECT_FALSE(s.Ask(s.Other(label), a, CreateReq(label, Key(1)), label));
  EXPECT_EQ(s.rooms.size(), 0u);
  std::optional<Opened> created = s.Ask(s.Owner(label), a, CreateReq(label, Key(1)), label);
  ASSERT_TRUE(created && created->type == wire::kMsgCreated);
  EXPECT_FALSE(s.Ask(s.Other(label), b, JoinReq(label, Key(2)), label));
  std::optional<Opened> joined = s.Ask(s.Owner(label), b, JoinReq(label, Key(2)), label);
  ASSERT_TRUE(joined && joined->type == wire::kMsgJoined);
  EXPECT_EQ(wire::ParseRoster(joined->body)->Peers.size(), 1u);
  EXPECT_EQ(s.Owner(label).counters().members.load(), 2);
  EXPECT_EQ(s.Other(label).counters().members.load(), 0);
}

TEST(RendezvousShards, RoomLimitHoldsOverAllShardsAndFreesWithRemovedRooms) {
  Settings settings = Settings::Defaults();
  settings.max_rooms = 5;
  Shards s(4, settings);
  int created = 0, refused = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string label = Label(i);
    // Every room from its own address, so that no per-address budget counts.
    const net::UDPAddr from = Addr("198.51.100." + std::to_string(i + 1) + ":4000");
    std::optional<Opened> r = s.Ask(s.Owner(label), from, CreateReq(label, Key(1)), label);
    ASSERT_TRUE(r) << label;
    if (r->type == wire::kMsgCreated) ++created;
    if (r->type == wire::kMsgReject && r->body == base::Bytes{wire::kReasonTooManyRooms}) ++refused;
  }
  EXPECT_EQ(created, 5);
  EXPECT_EQ(refused, 7);
  EXPECT_EQ(s.rooms.size(), 5u);
  // Rooms that expire give their places back.
  s.now = s.now.After(settings.member_timeout + std::chrono::seconds(2));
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
  for (int i = 0; i < 200; ++i) {
    const std::string label = Label(i);
    if (s.Ask(s.Owner(label), flooder, CreateReq(label, Key(1)), label)) ++answered;
  }
  EXPECT_EQ(answered, static_cast<int>(s.settings.bootstrap_source.burst));
}

}  // namespace
}  // namespace rendezvous::testing
