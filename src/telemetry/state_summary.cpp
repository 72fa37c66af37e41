/*
 * Condenses the list of rooms into the one snapshot that a usage record carries. Inactive rooms
 * are skipped, and counts, route and round-trip time are gathered in a single pass over the active
 * ones. Nothing is kept between calls, and a null list gives a snapshot with the route "none" and
 * the voice flag left at its default.
 */
#include "telemetry/state_summary.h"

#include <chrono>

#include "telemetry/constants.h"

namespace telemetry {

StateSnapshot collectTelemetryState(const std::vector<RoomSummaryInput>* rooms, bool voice_active) {
  StateSnapshot out;
  out.RouteType = std::string(kRouteNone);
  if (rooms == nullptr) return out;
  int direct = 0;
  int relayed = 0;
  std::int64_t sum = 0;
  std::int64_t measured = 0;
  std::int64_t room_ping_ms = 0;
  bool have_room_ping = false;
  for (const RoomSummaryInput& room : *rooms) {
    if (!room.Active) continue;
    ++out.RoomCount;
    for (const PeerSummaryInput& peer : room.Peers) {
      ++out.PeersCount;
      if (peer.State == kRouteP2P) ++direct;
      if (peer.State == kRouteRelay) ++relayed;
      // A peer without a measurement still counts as a peer but not in the average: 20, 0 and 41
      // give 61 / 2 = 30.
      if (peer.RTTMs > 0) {
        sum += peer.RTTMs;
        ++measured;
      }
    }
    if (!have_room_ping && room.Ping.count() > 0) {
      have_room_ping = true;
      room_ping_ms = std::chrono::duration_cast<std::chrono::milliseconds>(room.Ping).count();
    }
  }
  out.InRoom = out.RoomCount > 0;
  // The relay ping of the first active room that has one is used when no peer was measured.
  out.RTTMs = static_cast<int>(measured > 0 ? sum / measured : room_ping_ms);
  // One direct peer is enough for "p2p", however many others are relayed.
  if (direct > 0) {
    out.RouteType = std::string(kRouteP2P);
  } else if (relayed > 0) {
    out.RouteType = std::string(kRouteRelay);
  }
  out.VoiceActive = voice_active;
  return out;
}

}  // namespace telemetry
