// The desktop program's summary of its rooms for the usage reporter, over
// plain inputs: the desktop program fills one RoomSummaryInput per room from
// the rooms manager's snapshots and passes the voice-state flag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "telemetry/telemetry.h"

namespace telemetry {

struct PeerSummaryInput {
  std::string State;  // "connecting", "handshaking", "relay" or "p2p"
  std::int64_t RTTMs = 0;
};

struct RoomSummaryInput {
  bool Active = false;
  base::Duration Ping{0};  // the room's relay ping, 0 when not measured
  std::vector<PeerSummaryInput> Peers;
};

// `rooms` is null while there is no rooms manager yet. Changes nothing and
// may run on any thread.
StateSnapshot collectTelemetryState(const std::vector<RoomSummaryInput>* rooms, bool voice_active);

}  // namespace telemetry
