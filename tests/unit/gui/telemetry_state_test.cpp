#include "gui/telemetry_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/api.h"
#include "support/gui/fake_backend.h"

namespace gui {
namespace {

using std::chrono::milliseconds;
constexpr client::PeerState kRelay = client::PeerState::kRelay;
constexpr client::PeerState kP2P = client::PeerState::kP2P;

client::PeerSnapshot Peer(client::PeerState state, std::int64_t rtt) {
  client::PeerSnapshot p;
  p.State = state;
  p.RTTMs = rtt;
  return p;
}

RoomSnapshot Room(std::string id, bool active, bool game, std::vector<client::PeerSnapshot> peers,
                  milliseconds ping = milliseconds(0)) {
  RoomSnapshot r;
  r.ID = std::move(id);
  r.Phase = active ? rooms::RoomPhase::kConnected : rooms::RoomPhase::kIdle;
  r.ActiveGame = game;
  r.Ping = ping;
  r.Peers = std::move(peers);
  return r;
}

TEST(TelemetryStateTest, NoManagerYet) {
  // Voice is passed as on, yet the summary reports it off: without a manager the flag is not taken
  // over.
  const telemetry::StateSnapshot s = collectTelemetryState(nullptr, true);
  EXPECT_FALSE(s.InRoom);
  EXPECT_EQ(s.RoomCount, 0);
  EXPECT_EQ(s.RouteType, "none");
  EXPECT_FALSE(s.VoiceActive);
}

// The window's snapshots reach the summary whole: active rooms only, every
// player, the route kinds across rooms and the room ping as a fallback.
TEST(TelemetryStateTest, SummaryFromBackendSnapshots) {
  struct Case {
    const char* name;
    std::vector<RoomSnapshot> rooms;
    bool voice;
    bool in_room;
    int room_count;
    int peers;
    std::string route;
    int rtt;
  };
  const std::vector<Case> cases = {
      {"two rooms, one unmeasured player",
       {Room("a", true, true, {Peer(kP2P, 40), Peer(kRelay, 0)}), Room("b", true, false, {Peer(kRelay, 60)})},
       true,
       true,
       2,
       3,
       "p2p",
       50},
      {"relay ping when no player is measured",
       {Room("a", true, true, {Peer(client::PeerState::kConnecting, 0)}, milliseconds(35))},
       false,
       true,
       1,
       1,
       "none",
       35},
      {"inactive room does not count",
       {Room("a", false, false, {Peer(kP2P, 20)}), Room("b", true, false, {Peer(kRelay, 80)})},
       false,
       true,
       1,
       1,
       "relay",
       80},
      {"nothing active", {Room("a", false, false, {})}, true, false, 0, 0, "none", 0},
  };
  for (const Case& c : cases) {
    FakeRooms rooms;
    for (const RoomSnapshot& r : c.rooms) rooms.AddRoom(r);
    const telemetry::StateSnapshot s = collectTelemetryState(&rooms, c.voice);
    EXPECT_EQ(s.InRoom, c.in_room) << c.name;
    EXPECT_EQ(s.RoomCount, c.room_count) << c.name;
    EXPECT_EQ(s.PeersCount, c.peers) << c.name;
    EXPECT_EQ(s.RouteType, c.route) << c.name;
    EXPECT_EQ(s.RTTMs, c.rtt) << c.name;
    EXPECT_EQ(s.VoiceActive, c.voice) << c.name;
  }
}

// Only an active room that carries the game holds an update back.
TEST(TelemetryStateTest, GameRoomActive) {
  EXPECT_FALSE(gameRoomActive({}));
  EXPECT_FALSE(gameRoomActive({Room("chat", true, false, {})}));
  // The game flag can outlive the connection, so it does not count in an inactive room.
  EXPECT_FALSE(gameRoomActive({Room("left", false, true, {})}));
  EXPECT_TRUE(gameRoomActive({Room("chat", true, false, {}), Room("game", true, true, {})}));
}

}  // namespace
}  // namespace gui
