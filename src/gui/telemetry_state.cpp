#include "gui/telemetry_state.h"

#include <algorithm>

namespace gui {

std::vector<telemetry::RoomSummaryInput> telemetryRooms(const std::vector<RoomSnapshot>& rooms) {
  std::vector<telemetry::RoomSummaryInput> out;
  out.reserve(rooms.size());
  for (const RoomSnapshot& room : rooms) {
    telemetry::RoomSummaryInput in;
    in.Active = room.Active();
    in.Ping = room.Ping;
    in.Peers.reserve(room.Peers.size());
    for (const client::PeerSnapshot& peer : room.Peers) in.Peers.push_back({peer.State, peer.RTTMs});
    out.push_back(std::move(in));
  }
  return out;
}

telemetry::StateSnapshot collectTelemetryState(const RoomsBackend* rooms, bool voice_active) {
  if (rooms == nullptr) return telemetry::collectTelemetryState(nullptr, voice_active);
  std::vector<RoomSnapshot> snapshots;
  rooms->Snapshots(&snapshots);
  const std::vector<telemetry::RoomSummaryInput> inputs = telemetryRooms(snapshots);
  return telemetry::collectTelemetryState(&inputs, voice_active);
}

bool gameRoomActive(const std::vector<RoomSnapshot>& rooms) {
  return std::any_of(rooms.begin(), rooms.end(),
                     [](const RoomSnapshot& r) { return r.Active() && r.ActiveGame; });
}

}  // namespace gui
