// Sizes, periods and fixed texts of the usage reporter.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/app_dirs.h"
#include "telemetry/state.h"

namespace telemetry {

inline constexpr std::string_view kClientIDFile = "telemetry_id";
// The user's own switches: the file in the configuration folder and its key.
inline constexpr std::string_view kSettingsFile = base::kSettingsFile;
// Matched without regard to letter case when the file is read, and written exactly like this.
inline constexpr std::string_view kSettingsKey = "telemetry";
inline constexpr std::string_view kEnvSwitch = "TQ_TELEMETRY";

// A generated identifier has 36 characters. A stored text that is longer than this limit, or
// blank, is replaced by a new one.
inline constexpr std::size_t kMaxClientIDBytes = 64;
// Once this many state changes wait, further ones are dropped, so a slow network cannot make the
// queue grow.
inline constexpr std::size_t kQueueCapacity = 8;
inline constexpr std::size_t kMaxResponseBytes = 1024;

// Stands in when the caller passes a zero or negative interval.
inline constexpr auto kDefaultInterval = std::chrono::seconds(120);
inline constexpr auto kClientTimeout = std::chrono::seconds(4);
inline constexpr auto kSendAllowance = std::chrono::seconds(4);
// Together with kStopWait this keeps the network part of Stop to about one second: 200 ms for the
// task, then 800 ms for the exit record.
inline constexpr auto kExitAllowance = std::chrono::milliseconds(800);
inline constexpr auto kStopWait = std::chrono::milliseconds(200);

inline constexpr std::string_view kEventLaunch = "launch";
inline constexpr std::string_view kEventHeartbeat = "heartbeat";
inline constexpr std::string_view kEventRoomJoin = "room_join";
inline constexpr std::string_view kEventRoomLeave = "room_leave";
inline constexpr std::string_view kEventExit = "exit";

// The route kinds (kRouteP2P, kRouteRelay, kRouteNone) are in state.h.

inline constexpr std::string_view kUserAgentPrefix = "QivVivuro/";

}  // namespace telemetry
