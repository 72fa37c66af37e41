// The summary of the rooms for the reporter.
#include "gui/telemetry_state.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using gui::PeerSummaryInput;
using gui::RoomSummaryInput;
constexpr client::PeerState kRelay = client::PeerState::kRelay;
constexpr client::PeerState kP2P = client::PeerState::kP2P;
constexpr client::PeerState kHandshaking = client::PeerState::kHandshaking;

TEST(TelemetryStateSummary, Table) {
  struct Case {
    const char* name;
    std::vector<RoomSummaryInput> rooms;
    bool in_room;
    int rooms_n, peers;
    const char* route;
    int rtt;
  } cases[] = {
      {"two rooms, the unmeasured player left out of the mean",
       {{true, 0ns, {{kRelay, 40}, {kRelay, 0}}}, {true, 0ns, {{kRelay, 60}}}},
       true,
       2,
       3,
       "relay",
       50},
      {"no measurement yet: the room's ping, truncated",
       {{true, 35900us, {{kHandshaking, 0}}}},
       true,
       1,
       1,
       "none",
       35},
      {"the first active room's ping counts",
       {{false, 10ms, {}}, {true, 0ns, {}}, {true, 20ms, {}}, {true, 30ms, {}}},
       true,
       3,
       0,
       "none",
       20},
      {"a direct player anywhere makes it p2p",
       {{true, 0ns, {{kRelay, 10}}}, {true, 0ns, {{kP2P, 20}}}},
       true,
       2,
       2,
       "p2p",
       15},
      {"inactive rooms do not count", {{false, 5ms, {{kP2P, 10}, {kRelay, 10}}}}, false, 0, 0, "none", 0},
      {"no rooms", {}, false, 0, 0, "none", 0},
  };
  for (const Case& c : cases) {
    const telemetry::StateSnapshot s = gui::summarizeRooms(&c.rooms, true);
    EXPECT_EQ(s.InRoom, c.in_room) << c.name;
    EXPECT_EQ(s.RoomCount, c.rooms_n) << c.name;
    EXPECT_EQ(s.PeersCount, c.peers) << c.name;
    EXPECT_EQ(s.RouteType, c.route) << c.name;
    EXPECT_EQ(s.RTTMs, c.rtt) << c.name;
    EXPECT_TRUE(s.VoiceActive) << c.name;
  }
}

TEST(TelemetryStateSummary, NoManagerYet) {
  const telemetry::StateSnapshot s = gui::summarizeRooms(nullptr, true);
  EXPECT_FALSE(s.InRoom);
  EXPECT_EQ(s.RoomCount, 0);
  EXPECT_EQ(s.RouteType, "none");
  EXPECT_FALSE(s.VoiceActive);
}

}  // namespace
