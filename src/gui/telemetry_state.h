// What the desktop program tells its usage reporter and its updater about
// the rooms, condensed from the window's room snapshots.
#pragma once

#include <vector>

#include "gui/backend.h"
#include "telemetry/state_summary.h"

namespace gui {

// One summary input per room, in order.
std::vector<telemetry::RoomSummaryInput> telemetryRooms(const std::vector<RoomSnapshot>& rooms);

// The reporter's state; `rooms` is null before the rooms manager exists.
// Reads only the backend's snapshots, so any thread may call it.
telemetry::StateSnapshot collectTelemetryState(const RoomsBackend* rooms, bool voice_active);

// Whether an active room carries the game: an update must not end it.
bool gameRoomActive(const std::vector<RoomSnapshot>& rooms);

}  // namespace gui
