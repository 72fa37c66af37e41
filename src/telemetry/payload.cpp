// The JSON form of a usage record.
#include <nlohmann/json.hpp>

#include "telemetry/constants.h"
#include "telemetry/telemetry.h"

namespace telemetry {
namespace {

// Narrows free text to the three route names, so a state such as "connecting" is reported as
// "none".
std::string_view KnownRoute(std::string_view route) {
  if (route == kRouteP2P || route == kRouteRelay) return route;
  return kRouteNone;
}

// Empty text and zero numbers mean "not known" for the machine fields, and their keys are left
// out.
void PutText(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutNumber(nlohmann::ordered_json& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}

}  // namespace

std::string MarshalPayload(const Payload& p) {
  // The ordered variant writes keys in the order of assignment, so moving a line here changes the
  // output.
  nlohmann::ordered_json j;
  j["client_id"] = p.ClientID;
  j["app_version"] = p.AppVersion;
  j["event"] = p.Event;
  j["in_room"] = p.State.InRoom;
  j["room_count"] = p.State.RoomCount;
  j["peers_count"] = p.State.PeersCount;
  j["route_type"] = std::string(KnownRoute(p.State.RouteType));
  j["rtt_ms"] = p.State.RTTMs;
  j["voice_active"] = p.State.VoiceActive;
  j["session_sec"] = p.SessionSec;
  // Records sent without machine data carry a default SysInfo, whose empty fields add no keys.
  const SysInfo& s = p.System;
  PutText(j, "os_name", s.OSName);
  PutText(j, "os_version", s.OSVersion);
  PutText(j, "os_build", s.OSBuild);
  PutText(j, "arch", s.Arch);
  PutText(j, "cpu_model", s.CPUModel);
  PutNumber(j, "cpu_cores", s.CPUCores);
  PutNumber(j, "ram_mb", s.RAMMB);
  PutText(j, "gpu_name", s.GPUName);
  PutText(j, "screen_res", s.ScreenRes);
  PutText(j, "locale", s.Locale);
  PutText(j, "timezone", s.Timezone);
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw. Names read from the machine may hold such bytes.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace telemetry
