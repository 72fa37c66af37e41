/*
 * Condenses the rooms into a few totals for the usage reporter and tells whether a game is running
 * in one of them. collectTelemetryState fetches the snapshots, telemetryRooms cuts them down to
 * activity, ping and each peer's state and delay, and summarizeRooms adds these up. Room names,
 * ids and nicknames do not get past telemetryRooms.
 */
#include "gui/telemetry_state.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace gui {

telemetry::StateSnapshot summarizeRooms(const std::vector<RoomSummaryInput>* rooms, bool voice_active) {
  telemetry::StateSnapshot out;
  out.RouteType = std::string(telemetry::kRouteNone);
  if (rooms == nullptr) return out;
  int direct = 0;
  int relayed = 0;
  std::int64_t sum = 0;
  std::int64_t measured = 0;
  std::int64_t room_ping_ms = 0;
  bool have_room_ping = false;
  for (const RoomSummaryInput& room : *rooms) {
    // An inactive room counts for nothing, its peers and ping included.
    if (!room.Active) continue;
    ++out.RoomCount;
    for (const PeerSummaryInput& peer : room.Peers) {
      ++out.PeersCount;
      if (peer.State == client::PeerState::kP2P) ++direct;
      if (peer.State == client::PeerState::kRelay) ++relayed;
      // Zero means not measured; counting it would pull the average down.
      if (peer.RTTMs > 0) {
        sum += peer.RTTMs;
        ++measured;
      }
    }
    // The first active room with a ping supplies the fallback delay; later rooms do not replace
    // it.
    if (!have_room_ping && room.Ping.count() > 0) {
      have_room_ping = true;
      room_ping_ms = std::chrono::duration_cast<std::chrono::milliseconds>(room.Ping).count();
    }
  }
  out.InRoom = out.RoomCount > 0;
  // Peer delays of 20, 45 and 0 give 65 / 2 = 32. The room's ping is used only if no peer was
  // measured, and with neither the result is 0.
  out.RTTMs = static_cast<int>(measured > 0 ? sum / measured : room_ping_ms);
  // One direct peer is enough to report the direct route, however many are relayed.
  if (direct > 0) {
    out.RouteType = std::string(telemetry::kRouteP2P);
  } else if (relayed > 0) {
    out.RouteType = std::string(telemetry::kRouteRelay);
  }
  out.VoiceActive = voice_active;
  return out;
}

std::vector<RoomSummaryInput> telemetryRooms(const std::vector<RoomSnapshot>& rooms) {
  std::vector<RoomSummaryInput> out;
  out.reserve(rooms.size());
  for (const RoomSnapshot& room : rooms) {
    RoomSummaryInput in;
    in.Active = room.Active();
    in.Ping = room.Ping;
    in.Peers.reserve(room.Peers.size());
    for (const client::PeerSnapshot& peer : room.Peers) in.Peers.push_back({peer.State, peer.RTTMs});
    out.push_back(std::move(in));
  }
  return out;
}

telemetry::StateSnapshot collectTelemetryState(const RoomsBackend* rooms, bool voice_active) {
  if (rooms == nullptr) return summarizeRooms(nullptr, voice_active);
  std::vector<RoomSnapshot> snapshots;
  rooms->Snapshots(&snapshots);
  const std::vector<RoomSummaryInput> inputs = telemetryRooms(snapshots);
  return summarizeRooms(&inputs, voice_active);
}

bool gameRoomActive(const std::vector<RoomSnapshot>& rooms) {
  // Both conditions must hold for the same room; an empty list gives false.
  return std::any_of(rooms.begin(), rooms.end(),
                     [](const RoomSnapshot& r) { return r.Active() && r.ActiveGame; });
}

}  // namespace gui
