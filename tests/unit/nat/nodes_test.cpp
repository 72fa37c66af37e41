// Ranking the nodes of a deployment for a room, and finding them.
#include "nat/nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace nat {
namespace {

std::vector<Node> ThreeNodes() {
  return {Node{"10.0.0.1:27015", "10.0.0.1:27016"}, Node{"10.0.0.2:27015", "10.0.0.2:27016"},
          Node{"10.0.0.3:27015", "10.0.0.3:27016"}};
}

wire::Identifier Room(int i) { return wire::RoomID("room-" + std::to_string(i)); }

TEST(NodeRanking, EveryListOrderGivesTheSameRanking) {
  std::vector<Node> nodes = ThreeNodes();
  std::sort(nodes.begin(), nodes.end(),
            [](const Node& a, const Node& b) { return a.Bootstrap < b.Bootstrap; });
  for (int r = 0; r < 50; ++r) {
    const std::vector<Node> want = RankNodes(nodes, Room(r));
    std::vector<Node> permuted = nodes;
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
  ASSERT_EQ(first.size(), 3u);
  for (const auto& [node, count] : first) {
    EXPECT_NEAR(count, kRooms / 3.0, kRooms / 30.0) << node;  // within 10 % of a third
  }
  // Without the first node, its rooms go to their second choice and every
  // other room stays where it was.
  const std::vector<Node> without(nodes.begin() + 1, nodes.end());
  for (int r = 0; r < kRooms; ++r) {
    const std::vector<Node> all = RankNodes(nodes, Room(r));
    const Node now = RankNodes(without, Room(r)).front();
    EXPECT_EQ(now, all.front() == nodes[0] ? all[1] : all.front()) << "room " << r;
  }
}

TEST(NodeDiscovery, WhereTheNodesComeFrom) {
  const base::Token none;
  struct Case {
    const char* name;
    NodeSource source;
    std::vector<Node> want;
  };
  const Case cases[] = {
      {"a listed host gets the configured ports; host:port puts the relay on the next",
       {{"a.example", " b.example:4000 ", "a.example"}, "tq.example:27015", "tq.example:27016"},
       {Node{"a.example:27015", "a.example:27016"}, Node{"b.example:4000", "b.example:4001"}}},
      {"a list of one is that node", {{"10.1.1.1"}, "x:1", "x:2"}, {Node{"10.1.1.1:1", "10.1.1.1:2"}}},
      {"an address literal is one node, as given",
       {{}, "192.0.2.7:27015", "192.0.2.7:27016"},
       {Node{"192.0.2.7:27015", "192.0.2.7:27016"}}},
      {"servers under different names are one node",
       {{}, "a.example:27015", "b.example:27016"},
       {Node{"a.example:27015", "b.example:27016"}}},
      {"localhost has one address and asks no SRV record",
       {{}, "localhost:27015", "localhost:27016"},
       {Node{"localhost:27015", "localhost:27016"}}},
      {"addresses that do not parse are left to the session to report",
       {{}, "no port", "x:1"},
       {Node{"no port", "x:1"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(DiscoverNodes(none, c.source), c.want) << c.name;
}

}  // namespace
}  // namespace nat
