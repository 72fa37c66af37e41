// Every default, limit, timeout, size and fixed text of our rendezvous
// service (the bootstrap and relay servers). The protocol's own values (type
// bytes, body sizes, reason codes 1 to 3) come from wire/constants.h; what is
// here is what the service decides for itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "wire/constants.h"

namespace rendezvous {

using namespace std::chrono_literals;

// --- Listeners ---------------------------------------------------------------

inline constexpr std::string_view kDefaultBootstrapListen = "0.0.0.0:27015";
inline constexpr std::string_view kDefaultRelayListen = "0.0.0.0:27016";
inline constexpr std::int64_t kDefaultRelayThreads = 1;
// Bootstrap threads: each owns a shard of the rooms. A receiving thread
// (one per kShardsPerReceiver shards, each with its own socket on the
// bootstrap port) hands every request to the shard of its room.
inline constexpr std::int64_t kDefaultBootstrapThreads = 4;
inline constexpr std::int64_t kMaxBootstrapThreads = 64;
inline constexpr std::int64_t kShardsPerReceiver = 2;
// Requests waiting for one shard; beyond it a shard that cannot keep up
// sheds new ones (clients retry) instead of answering ever later.
inline constexpr std::size_t kMaxShardQueue = 4096;

// The metrics listener (HTTP, Prometheus text format): loopback only unless
// a setting names another address; an empty setting turns it off.
inline constexpr std::string_view kDefaultMetricsListen = "127.0.0.1:27017";
inline constexpr std::chrono::milliseconds kMetricsPollWait{250};
inline constexpr std::chrono::milliseconds kMetricsRequestWait{2000};
inline constexpr std::size_t kMetricsMaxRequest = 8192;
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::int64_t kMaxRelayThreads = 64;
// Socket buffers asked for on both listeners; bursts of relayed game traffic
// arrive faster than one thread drains them for a moment.
inline constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

// --- Rooms and members -------------------------------------------------------

inline constexpr std::int64_t kDefaultMaxMembers = 32;
inline constexpr std::int64_t kDefaultMaxRooms = 32768;
// Upper bounds of the settings, so that no setting can make a roster that
// does not fit in one datagram or a table that exhausts memory.
inline constexpr std::int64_t kMaxMembersLimit = 256;
inline constexpr std::int64_t kMaxRoomsLimit = 1'000'000;
// Clients sync every 1.2 s and count their registration as lost after 15 s
// without a roster (plus the 2 s an exchange waits), then register again at
// once: a member silent for longer than that has gone, and one that comes
// back within it finds its registration, and its identifier, still there.
inline constexpr base::Duration kDefaultMemberTimeout = 20s;
inline constexpr base::Duration kMinMemberTimeout = 3s;
// Expired members are looked for at most this often.
inline constexpr base::Duration kSweepInterval = 1s;
// A join with the key of a member that is still registered takes that
// member's place only once the registration has been silent this long
// (about three missed syncs), or at once from the member's own bootstrap
// address; until then it gets no answer and the joiner's retries carry it.
// Otherwise anyone who knows a room could cut a member off by joining with
// its public key. A restarted client is back within this time.
inline constexpr base::Duration kReplaceAfterSilence = 4s;

// Reason code of a rejection for a sync or heartbeat naming a member that the
// server does not know (expired, left, lost in a restart, or asked from
// another address than its own): the client registers again, which heals
// its room.
inline constexpr std::uint8_t kReasonUnknownMember = wire::kReasonUnknownMember;

// --- Relay tokens --------------------------------------------------------------
//
// version (1) | room identifier (16) | member identifier (16) |
// expiry, Unix milliseconds, big-endian (8) | truncated HMAC-SHA256 (16)

inline constexpr std::uint8_t kTokenVersion = 1;
inline constexpr std::size_t kTokenRoomOffset = 1;
inline constexpr std::size_t kTokenMemberOffset = 17;
inline constexpr std::size_t kTokenExpiryOffset = 33;
inline constexpr std::size_t kTokenMACOffset = 41;
inline constexpr std::size_t kTokenMACSize = 16;
// Every roster and every bind OK carries a fresh token, so a token in use is
// never older than a few seconds; the lifetime only has to outlast a client
// that briefly loses the bootstrap server while its tunnels stay up.
inline constexpr base::Duration kDefaultTokenLifetime = 60s;
inline constexpr std::size_t kSecretSize = 32;
// Domain separation of the keys derived from the server secret.
inline constexpr std::string_view kTokenKeyContext = "tq-rendezvous token v1";
inline constexpr std::string_view kFingerprintKeyContext = "tq-rendezvous fingerprint v1";

// Room labels are credentials (a password-derived key, or a room code that
// is the whole access): logs show a keyed fingerprint of this many hex
// digits, never the label.
inline constexpr std::size_t kFingerprintHexDigits = 6;
inline constexpr std::string_view kFingerprintEllipsis = "…";
inline constexpr std::string_view kDerivedLabelPrefix = "qiv-";
inline constexpr std::string_view kOtherLabelPrefix = "room-";

// --- Rate limits (token buckets) ----------------------------------------------

// Bootstrap, per source IP: what costs a MAC but does not verify, and the
// creation of new rooms (which needs no secret). Requests that verify under
// a room's label are charged per source address and port instead, so that
// players behind one carrier-grade address translator do not share a limit.
inline constexpr double kDefaultBootstrapSourceRate = 20;
inline constexpr double kDefaultBootstrapSourceBurst = 40;
// Bootstrap, per room and source address and port: one member syncs every
// 1.2 s and retries its registration every 0.5 to 0.7 s.
inline constexpr double kDefaultBootstrapMemberRate = 5;
inline constexpr double kDefaultBootstrapMemberBurst = 10;
// Bootstrap, bytes of replies per source IP: thirty members of one full room
// behind one address receive about 45 KB/s of rosters between them.
inline constexpr double kDefaultBootstrapReplyBytesRate = 128 * 1024;
inline constexpr double kDefaultBootstrapReplyBytesBurst = 256 * 1024;
// Bootstrap, per room: a full room of 32 syncs about 27 times a second.
inline constexpr double kDefaultBootstrapRoomRate = 100;
inline constexpr double kDefaultBootstrapRoomBurst = 200;
// Relay, per source address (each member has its own socket): a member
// flooding a broadcast to 31 peers at 60 frames a second sends about 1900.
inline constexpr double kDefaultRelaySourceRate = 5000;
inline constexpr double kDefaultRelaySourceBurst = 10000;
// Relay, per room: datagrams and bytes. A full room of 32 whose members all
// flood 60 frames a second to the 31 others needs 32 * 31 * 60 = 59520
// datagrams a second; the rate leaves twice that, so a room that size keeps
// going when its burst is spent, and its bytes allow about 1100 bytes per
// datagram at that rate.
inline constexpr double kDefaultRelayRoomRate = 120000;
inline constexpr double kDefaultRelayRoomBurst = 240000;
inline constexpr double kDefaultRelayRoomBytesRate = 64 * 1024 * 1024;
inline constexpr double kDefaultRelayRoomBytesBurst = 128 * 1024 * 1024;
// Buckets per table of source addresses; beyond it idle buckets are dropped
// (an idle bucket is as full as a new one), and failing that an arbitrary one.
inline constexpr std::size_t kMaxSourceBuckets = 65536;
// A full table is swept for idle buckets at most this often.
inline constexpr base::Duration kBucketSweepInterval = 1s;

// --- Statistics ---------------------------------------------------------------

inline constexpr base::Duration kDefaultStatsInterval = 10s;
inline constexpr base::Duration kMinStatsInterval = 1s;
// Per-room lines of one report; rooms beyond it are only counted.
inline constexpr std::size_t kMaxRoomStatsLines = 50;
// One record per key and interval for repeated send failures.
inline constexpr base::Duration kSendFailureLogInterval = 10s;
// One record per source (or room) and interval for requests refused by a limit.
inline constexpr base::Duration kLimitedLogInterval = 10s;

// --- Batches --------------------------------------------------------------------

// Datagrams moved per system call (at most net::kMaxBatch).
inline constexpr std::size_t kBatchSize = 64;
// How long a read waits before the loop looks at its periodic work.
inline constexpr base::Duration kReadWait = 250ms;

// --- Settings file and flags -----------------------------------------------------

inline constexpr std::string_view kProgramName = "tq-rendezvous";
inline constexpr std::string_view kEnvSettings = "TQ_RENDEZVOUS_CONFIG";
// Settings in seconds are clamped to this before they become durations, so
// the conversion cannot overflow; the checks refuse such values anyway.
inline constexpr std::int64_t kMaxSettingSeconds = 1'000'000'000;

// --- Log records -------------------------------------------------------------------

inline constexpr std::string_view kLogListening = "rendezvous listening";
inline constexpr std::string_view kLogStopped = "rendezvous stopped";
inline constexpr std::string_view kLogSecretGenerated = "relay token secret generated for this run";
inline constexpr std::string_view kLogSecretConfigured = "relay token secret loaded from settings";
inline constexpr std::string_view kLogBuffersLimited = "socket buffers smaller than asked (continuing)";
inline constexpr std::string_view kLogRoomCreated = "room created";
inline constexpr std::string_view kLogRoomRemoved = "room removed";
inline constexpr std::string_view kLogMemberJoined = "member joined";
inline constexpr std::string_view kLogMemberReplaced = "member registered again";
inline constexpr std::string_view kLogMemberLeft = "member left";
inline constexpr std::string_view kLogMemberExpired = "member expired";
inline constexpr std::string_view kLogRejected = "bootstrap request rejected";
inline constexpr std::string_view kLogLimited = "bootstrap requests limited";
inline constexpr std::string_view kLogRelayBound = "relay bound";
inline constexpr std::string_view kLogStats = "relay stats";
inline constexpr std::string_view kLogRoomStats = "relay room stats";
inline constexpr std::string_view kLogRoomStatsOmitted = "relay room stats omitted";
inline constexpr std::string_view kLogSendFailed = "send failed (continuing)";
inline constexpr std::string_view kLogReadFailed = "read failed (continuing)";
inline constexpr std::string_view kLogMetricsFailed = "metrics listener not started (continuing)";
// Values of the records' "listener", "via" and "reason" attributes.
inline constexpr std::string_view kListenerBootstrap = "bootstrap";
inline constexpr std::string_view kListenerRelay = "relay";
inline constexpr std::string_view kViaCreate = "create";
inline constexpr std::string_view kViaJoin = "join";
inline constexpr std::string_view kViaSync = "sync";
inline constexpr std::string_view kViaHeartbeat = "heartbeat";
inline constexpr std::string_view kTextUnknownMember = "unknown member";
// The "by" of kLogLimited: the budget of one source address and port in the
// room, or the room's own.
inline constexpr std::string_view kLimitedBySource = "source";
inline constexpr std::string_view kLimitedByRoom = "room";

// --- Errors ------------------------------------------------------------------------

inline constexpr base::ErrorCode ErrBadSecret{
    "rendezvous: secret must be 64 hex digits (32 bytes); generate one with: openssl rand -hex 32"};
inline constexpr std::string_view kFormatSettingsRead = "rendezvous: settings file %s: %w";
inline constexpr std::string_view kFormatSettingsParse = "rendezvous: settings file %s: line %d: %s";
inline constexpr std::string_view kFormatUnknownSetting =
    "rendezvous: settings file %s: unknown setting %q (see tq-rendezvous -h)";
inline constexpr std::string_view kFormatSettingType = "rendezvous: settings file %s: %s must be %s";
inline constexpr std::string_view kFormatSettingRange = "rendezvous: %s must be between %d and %d, got %d";
inline constexpr std::string_view kFormatSettingPositive = "rendezvous: %s must be greater than 0";
inline constexpr std::string_view kFormatListenAddress =
    "rendezvous: %s listen address %q: %w (expected ip:port, for example 0.0.0.0:27015)";
inline constexpr std::string_view kFormatUnexpectedArgument =
    "rendezvous: unexpected argument %q (the service takes only flags; see -h)";
inline constexpr std::string_view kFormatSecretFile = "rendezvous: secret file %s: %w";
inline constexpr std::string_view kFormatListen = "rendezvous: %s listener on %s: %w";
inline constexpr std::string_view kFormatRandom = "rendezvous: random source: %w";
inline constexpr std::string_view kFormatMetricsListen =
    "rendezvous: metrics listener on %s: %s (set metrics.listen to a free address, or \"\" to turn it off)";
inline constexpr base::ErrorCode ErrNothingSent{"rendezvous: the system sent nothing"};

}  // namespace rendezvous
