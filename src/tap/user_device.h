// The TAP device a desktop user runs the game room on without root: a small
// helper program, installed with the cap_net_admin file capability, creates
// a persistent TAP device owned by the calling user and sets its address,
// MTU and link state, and does nothing else; the desktop program then opens
// that device itself, which needs no privilege for a device of its own
// (open.h: OpenLinuxUserDevice). The helper's arguments are the boundary
// of that privilege: only an interface name of our prefix and an address
// inside the virtual LAN pass.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tap {

// Names the helper may touch: the prefix and one or two decimal digits.
inline constexpr std::string_view kUserDevicePrefix = "tq";
inline constexpr std::string_view kHelperName = "tq-tap-helper";
inline constexpr std::string_view kHelperUsage =
    "usage: tq-tap-helper NAME ADDRESS\n"
    "  Creates the TAP device NAME for the calling user (or takes the one the user\n"
    "  already owns), gives it ADDRESS as its only IPv4 address, an MTU of 1400 and\n"
    "  brings it up. NAME is tq followed by one or two digits (tq0); ADDRESS is\n"
    "  10.88.0.N/24 with N from 1 to 254. The Qiv Roveru desktop program runs it.\n";

inline constexpr base::ErrorCode ErrHelperUsage{"tq-tap-helper: invalid arguments"};
inline constexpr std::string_view kMsgHelperCount =
    "tq-tap-helper: expected NAME and ADDRESS, got %d arguments";
inline constexpr std::string_view kMsgHelperOption = "tq-tap-helper: options are not accepted: %q";
inline constexpr std::string_view kMsgHelperName =
    "tq-tap-helper: the interface name must be tq followed by one or two digits, like tq0: %q";
inline constexpr std::string_view kMsgHelperAddress =
    "tq-tap-helper: the address must be 10.88.0.N/24 with N from 1 to 254: %q";

struct HelperRequest {
  std::string Name;
  // The address in canonical form, "10.88.0.N/24".
  std::string CIDR;
  bool operator==(const HelperRequest&) const = default;
};

// The helper's command line after the program name. Every refusal wraps
// ErrHelperUsage and quotes the offending argument with escapes, so a
// hostile argument prints harmlessly.
[[nodiscard]] base::Result<HelperRequest> ParseHelperArgs(std::span<const std::string_view> args);

#if defined(__linux__)
// The helper's work for the user `uid`: the device `request.Name` exists as
// a persistent TAP device owned by `uid` (made when missing; an interface
// of that name that is not such a device is refused), holds
// `request.CIDR` as its only IPv4 address, has the MTU kDefaultMTU and is
// up.
[[nodiscard]] base::Error PrepareUserDevice(const HelperRequest& request, unsigned uid);
#endif

}  // namespace tap
