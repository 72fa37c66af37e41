// What the desktop program tells its usage reporter and its updater about
// the rooms, condensed from the window's room snapshots.
#pragma once

#include <cstdint>
#include <vector>

#include "base/time.h"
#include "client/api.h"
#include "gui/backend.h"
#include "telemetry/state.h"

namespace gui {

struct PeerSummaryInput {
  client::PeerState State = client::PeerState::kConnecting;
  std::int64_t RTTMs = 0;
};

struct RoomSummaryInput {
  bool Active = false;
  base::Duration Ping{0};  // the room's relay ping, 0 when not measured
  std::vector<PeerSummaryInput> Peers;
};

// The reporter's state from one input per room; `rooms` is null while
// there is no rooms manager yet. Changes nothing and may run on any thread.
telemetry::StateSnapshot summarizeRooms(const std::vector<RoomSummaryInput>* rooms, bool voice_active);

// One summary input per room, in order.
std::vector<RoomSummaryInput> telemetryRooms(const std::vector<RoomSnapshot>& rooms);

// The reporter's state; `rooms` is null before the rooms manager exists.
// Reads only the backend's snapshots, so any thread may call it.
telemetry::StateSnapshot collectTelemetryState(const RoomsBackend* rooms, bool voice_active);

// Whether an active room carries the game: an update must not end it.
bool gameRoomActive(const std::vector<RoomSnapshot>& rooms);

}  // namespace gui
