// What the usage reporter is told about the running program: a plain record
// that the desktop program fills from its rooms (header only, target
// tq::telemetry_state), so that the window can build one without linking the
// reporter.
#pragma once

#include <string>
#include <string_view>

namespace telemetry {

// The route kinds a record may carry.
inline constexpr std::string_view kRouteP2P = "p2p";
inline constexpr std::string_view kRouteRelay = "relay";
inline constexpr std::string_view kRouteNone = "none";

struct StateSnapshot {
  bool InRoom = false;
  int RoomCount = 0;
  int PeersCount = 0;
  std::string RouteType = std::string(kRouteNone);
  int RTTMs = 0;
  bool VoiceActive = false;
};

}  // namespace telemetry
