// Timings and texts of the bootstrap registration and the room session.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace nat {

using std::chrono::milliseconds;

inline constexpr milliseconds kDefaultBootstrapTimeout{2000};
// No registration attempt waits longer than this for its reply.
inline constexpr milliseconds kMaxAttemptWait{700};
inline constexpr milliseconds kRejectPause{500};
inline constexpr milliseconds kDefaultFullSyncPeriod{5000};
inline constexpr milliseconds kDefaultSyncInterval{1500};
inline constexpr milliseconds kSyncWait{2000};
// An asked-for early sync comes no sooner than this after the last exchange.
inline constexpr milliseconds kEarlySyncGap{250};
inline constexpr milliseconds kBindTimeout{5000};
inline constexpr milliseconds kLeaveGap{15};
inline constexpr int kLeaveCopies = 2;
// Bytes of the creator's key that its records show (as the engine shows peers).
inline constexpr std::size_t kCreatorLogBytes = 8;
// A registration counts as lost when no sync or heartbeat has been answered
// with a roster for this long, or at once when the server says it does not
// know the member. Counting failures in a row instead would, on a link that
// loses a fifth of its datagrams, declare a working registration lost every
// few minutes.
inline constexpr milliseconds kDefaultRegistrationLostAfter{15000};
// Re-registration uses automatic mode: the room may have gone with a
// restarted server (create), or live on (join).
inline constexpr std::string_view kModeReregister = "auto";
// A WARN record is written for every fourth failed registration attempt.
inline constexpr int kRetryLogEvery = 4;

inline constexpr milliseconds kDefaultProbeTimeout{1500};
inline constexpr milliseconds kMinProbeAttemptWait{300};
inline constexpr int kProbeAttempts = 2;
inline constexpr std::string_view kProbeLabelPrefix = "qiv-probe-";

// Several service nodes: a node that gives no answer to a registration for
// this long is skipped for the next in the room's order; a registration
// counts as lost after this much silence (sooner than with one node, so
// that a room whose node died meets again elsewhere within about ten
// seconds); a member on a node below the room's first checks this often
// whether a better one answers again, and moves there when it does.
inline constexpr milliseconds kNodeWait{3000};
inline constexpr milliseconds kNodeLostAfter{6000};
inline constexpr milliseconds kNodeRecheckInterval{30000};
inline constexpr milliseconds kNodeProbeTimeout{1500};
inline constexpr std::string_view kNodeWeightContext{"tq-rendezvous-node-v1\0", 22};
inline constexpr std::string_view kNodeSRVPrefix = "_tq-rendezvous._udp.";
// Node discovery: how long the SRV query is waited for once the addresses
// are known (it started with them, and a resolver that answers at all
// answers both alike), and how long what was found is kept for the next
// attempts of a run (a failed SRV query a shorter while).
inline constexpr milliseconds kNodeSRVWait{250};
inline constexpr milliseconds kNodeDiscoveryKeep{5 * 60 * 1000};
inline constexpr milliseconds kNodeSRVRetryAfter{60 * 1000};
inline constexpr std::string_view kLogNodeSkipped = "rendezvous node not answering; trying the next";
inline constexpr std::string_view kLogNodeBetter =
    "a better rendezvous node answers again; moving the room there";

inline constexpr std::string_view kLogRegistrationLost = "bootstrap registration lost; registering again";
inline constexpr std::string_view kLogRegisteredAgain = "room session registered again";
inline constexpr std::string_view kLogRegistrationRefused = "bootstrap registration refused";

inline constexpr std::string_view kViaCreate = "create";
inline constexpr std::string_view kViaJoin = "join";
inline constexpr std::string_view kModeCreate = "create";
inline constexpr std::string_view kModeJoin = "join";

inline constexpr base::ErrorCode ErrBootstrapTimeout{"nat: bootstrap response timeout"};
inline constexpr base::ErrorCode ErrBadStaticKey{"nat: static public key must be 32 bytes"};
inline constexpr base::ErrorCode ErrAddressesRequired{"nat: bootstrap and relay addresses are required"};
// The bootstrap server's final refusals (reasons 1-3): a client that gets one
// stops for good, and callers tell them apart by identity, not by text.
inline constexpr base::ErrorCode ErrRoomExists{"nat: room already exists"};
inline constexpr base::ErrorCode ErrRoomFull{"nat: room full"};
inline constexpr base::ErrorCode ErrTooManyRooms{"nat: too many rooms"};
// A session on one of several nodes ends with these, through
// OnRegistrationRefused: its node stopped answering (the caller opens a new
// session, trying that node last), or a node the room ranks higher answers
// again (the caller opens a new session at once).
inline constexpr base::ErrorCode ErrNodeLost{"nat: rendezvous node stopped answering"};
inline constexpr base::ErrorCode ErrBetterNodeBack{"nat: a better rendezvous node answers again"};
inline constexpr std::string_view kFormatResolve = "nat: bootstrap resolve: %w";
inline constexpr std::string_view kFormatDial = "nat: bootstrap dial: %w";
inline constexpr std::string_view kFormatRegistrationLast = "nat: bootstrap registration: %v (last: %v)";
inline constexpr std::string_view kFormatRegistration = "nat: bootstrap registration: %w";
inline constexpr std::string_view kFormatRejected = "server rejected %s: %s";
inline constexpr std::string_view kFormatUnexpectedType = "unexpected bootstrap response type 0x%02x";

}  // namespace nat
