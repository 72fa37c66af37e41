// Every type byte, size, timing, bound and fixed text of the mesh engine:
// the mesh datagrams peers exchange, the encrypted payload layout, the
// engine's periods and limits, its error values and its log messages.
// Everything two members must agree on byte for byte is defined here once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "client/api.h"

namespace client {

using std::chrono::milliseconds;
using std::chrono::seconds;

// --- Mesh datagrams -----------------------------------------------------------

// First byte of a relayed mesh datagram.
inline constexpr std::uint8_t kMeshHandshake1 = 1;
inline constexpr std::uint8_t kMeshHandshake2 = 2;
inline constexpr std::uint8_t kMeshEncrypted = 3;
// First byte of a direct datagram (straight to the peer's UDP address).
inline constexpr std::uint8_t kDirectProbeRequest = 0xD1;
inline constexpr std::uint8_t kDirectProbeReply = 0xD2;
inline constexpr std::uint8_t kDirectEncrypted = 0xD3;

inline constexpr std::size_t kKeySize = 32;
// Type byte and the sender's static public key in front of every mesh and
// direct datagram.
inline constexpr std::size_t kMeshHeaderSize = 1 + kKeySize;  // 33

// --- Encrypted payload ----------------------------------------------------------

// Type, 32-bit sequence number, 64-bit Unix send time in nanoseconds.
inline constexpr std::size_t kPayloadHeaderSize = 13;
inline constexpr std::uint8_t kPayloadFrame = 0;
inline constexpr std::uint8_t kPayloadEchoRequest = 1;
inline constexpr std::uint8_t kPayloadEchoReply = 2;
inline constexpr std::uint8_t kPayloadVoice = 3;
inline constexpr std::uint8_t kPayloadChat = 4;
inline constexpr std::uint8_t kPayloadRoomDelete = 5;
// The sender's slot announcement (the two bytes of a handshake's), sent to
// every peer with a tunnel when the sender moved: otherwise they would know
// only the slot of their last handshake with it, and the next member to
// move could take the address this one went to. Members that know nothing
// of it ignore it as any unknown payload type.
inline constexpr std::uint8_t kPayloadSlot = 6;
// The sender's nickname announcement, as the rooms manager encodes it (the
// engine carries the body as it is): sent to each peer when its tunnel
// comes up, and to every peer with a tunnel when the nickname changes.
// Members that know nothing of it ignore it as any unknown payload type.
inline constexpr std::uint8_t kPayloadNickname = 7;
// The whole body of a room-delete payload.
inline constexpr std::string_view kRoomDeleteBody = "QIVD";

inline constexpr std::size_t kEthernetHeaderSize = 14;
// An Ethernet (MAC) address, not to be confused with an authenticator.
inline constexpr std::size_t kEthernetAddrSize = 6;

// --- Direct probes ------------------------------------------------------------------

// [type][sender's static public key][nonce, big-endian][authenticator].
inline constexpr std::size_t kProbeNonceOffset = kMeshHeaderSize;      // 33
inline constexpr std::size_t kProbeMACOffset = kProbeNonceOffset + 8;  // 41
inline constexpr std::size_t kProbeMACSize = 16;
inline constexpr std::size_t kDirectProbeSize = kProbeMACOffset + kProbeMACSize;  // 57
// Put in front of the probe's first 41 bytes under the room's HMAC key, so
// that a probe authenticator can never stand for any other MAC of the room.
inline constexpr std::string_view kProbeMACLabel = "qiv-p2p-v2";

// --- Handshake --------------------------------------------------------------------

inline constexpr std::string_view kPrologue = "tq-tunnel-v1";
inline constexpr std::string_view kRoleInitiator = "initiator";
inline constexpr std::string_view kRoleResponder = "responder";
// Bytes of the static key that make a peer's label (16 hex characters).
inline constexpr std::size_t kLabelBytes = 8;

// --- Slots ------------------------------------------------------------------------

inline constexpr int kMinSlot = 1;
inline constexpr int kMaxSlot = 254;
inline constexpr int kMinJoinerSlot = 2;
inline constexpr std::size_t kSlotPayloadSize = 2;
// The second announcement byte: 0 not established, 1 established, and this
// value for a member whose address is configured and never moves. Receivers
// that know only the first two read it as established.
inline constexpr std::uint8_t kSlotFixedFlag = 2;
inline constexpr std::string_view kFallbackSlotCIDR = "10.88.0.%d/24";
// Peer labels in snapshots: the slot when the peer announced one, otherwise
// the first four hex digits of its key in upper case.
inline constexpr std::string_view kSlotLabel = "Игрок %d";
inline constexpr std::string_view kKeyLabelPrefix = "Игрок ";
inline constexpr std::size_t kKeyLabelDigits = 4;
// Peers without a slot sort after every slot.
inline constexpr int kNoSlotSortKey = 999;

// --- Timings ----------------------------------------------------------------------

inline constexpr std::array<seconds, 4> kReconnectBackoff = {seconds(2), seconds(4), seconds(6), seconds(8)};
inline constexpr milliseconds kMaintenancePeriod{350};
inline constexpr milliseconds kHandshakeRetransmit{400};
inline constexpr seconds kPeerExpiry{3};
inline constexpr seconds kDirectFreshness{4};
inline constexpr milliseconds kProbeInterval{1500};
// A probe from a connected peer whose path this node does not use yet is
// answered with a probe of its own at once (no more often than this), so
// that both sides go direct within a round trip instead of at the next
// probe cycle. Also right after a probe of this node's own: behind address
// translators the first probe of a pair is usually dropped (the other
// side's translator has not seen it go out yet), and the request that
// arrives proves that a probe sent now gets through.
inline constexpr milliseconds kProbeBackOff{250};
// Relay round trips are measured this often while a tunnel is up.
inline constexpr seconds kRelayPingInterval{2};
// Without that ping (no tunnel yet, or a run without a user interface) a
// bind still goes to the relay this often, so that the relay's record of
// our address and our own address translation stay alive for a member that
// waits alone. With the maintenance period on top it stays under 15 s.
inline constexpr seconds kRelayKeepalive{12};
// A member the roster brought in, from whom no first message has come this
// long after, is sent one by this node whatever the key order: the member
// whose turn it is may hear of us only at its next sync, a second later.
inline constexpr milliseconds kEagerHandshakeDelay{300};
inline constexpr seconds kFullSyncPeriod{5};
inline constexpr milliseconds kSyncInterval{1200};
// The room mode of every registration after the first of a run: a member
// whose session dropped must get back into its room whether or not the
// server still knows it, and whoever created the room must not be refused
// with "room already exists" by its own earlier registration.
inline constexpr std::string_view kReconnectMode = "auto";

// A peer is sent this node's announcement again this often while its
// tunnel is up: the first one may be lost, or overtake the handshake's
// answer it follows, and nothing asks for it again.
inline constexpr seconds kAnnouncementRefresh{10};

// --- Bounds -----------------------------------------------------------------------

inline constexpr std::size_t kFrameQueueCapacity = 128;
// Frames the pump takes from the queue at once. A peer's datagrams of one
// batch are sealed before any is sent, and another thread (voice, chat)
// may send one of its own meanwhile; the batch stays well inside the
// receiver's 64-counter replay window so that this never makes a datagram
// stale on arrival.
inline constexpr std::size_t kPumpBatch = 32;
// What the receiving thread's plaintext buffer starts with: a full-size
// frame and its headers, so that it is not grown datagram by datagram.
inline constexpr std::size_t kOpenBufferSize = 2048;
// Where a receiver that gathers frames opens them: room for a full batch of
// the transport's datagrams at their largest usual size; more is written
// early.
inline constexpr std::size_t kGatherBufferSize = 256 * 1024;
// A room holds at most 254 members (one address slot each); the table has
// room for every one of them and a little slack for members on their way out.
inline constexpr std::size_t kMaxPeers = 256;
// Ethernet addresses learnt behind peers; the oldest is forgotten first.
inline constexpr std::size_t kMaxMACEntries = 4096;
// Handshake messages read per sender: a burst, then a steady rate. A real
// peer retransmits every 400 ms; anything faster only costs us key work.
inline constexpr double kHandshakeBurst = 16;
inline constexpr double kHandshakePerSecond = 8;
inline constexpr std::size_t kMaxHandshakeSenders = 1024;
// Repeated warnings of one kind and peer are written at most this often.
inline constexpr seconds kWarnInterval{10};

// --- Errors -----------------------------------------------------------------------

// ErrVivuroNotConnected, ErrRoomDeletedByCreator and ErrAssignTAPAddress,
// which callers compare by identity, are in client/api.h.
inline constexpr base::ErrorCode ErrTAPReaderClosed{"tap reader closed"};
inline constexpr base::ErrorCode ErrNoDevice{"client: the device factory returned no device"};
inline constexpr std::string_view kFmtAssignAddress = "%w (%s): %v";

// --- Log records --------------------------------------------------------------------

inline constexpr std::string_view kLogGeneratedKey = "generated static key for this process";
inline constexpr std::string_view kLogTapReady = "tap ready (mesh v2)";
inline constexpr std::string_view kLogConnectFailed = "room session connect failed";
inline constexpr std::string_view kLogAssignFailed = "failed to assign TAP adapter address";
inline constexpr std::string_view kLogAddressAssigned = "virtual LAN IP assigned";
inline constexpr std::string_view kLogSessionStopped = "mesh session stopped; reconnecting";
inline constexpr std::string_view kLogClosingTunnels = "closing tunnels";
inline constexpr std::string_view kLogLeavingRoom = "leaving room";
inline constexpr std::string_view kLogRoomLeft = "room left";
inline constexpr std::string_view kLogPeerDiscovered = "mesh peer discovered";
inline constexpr std::string_view kLogPeerReconnected = "mesh peer reconnected; re-handshaking";
inline constexpr std::string_view kLogSelfChanged =
    "registered again as another member; re-handshaking every peer";
inline constexpr std::string_view kLogTunnelUp = "mesh peer encrypted tunnel UP";
inline constexpr std::string_view kLogHS1Failed = "mesh responder hs msg1 failed";
inline constexpr std::string_view kLogStaticMismatch = "mesh responder static key mismatch";
inline constexpr std::string_view kLogHS2Failed = "mesh initiator hs msg2 failed";
inline constexpr std::string_view kLogPeerExpired = "mesh peer expired";
inline constexpr std::string_view kLogDirectTimedOut = "direct P2P timed out; falling back to relay";
inline constexpr std::string_view kLogDirectIdle = "direct P2P idle; using relay";
inline constexpr std::string_view kLogDirectUpgraded = "upgraded peer to Direct UDP P2P";
inline constexpr std::string_view kLogSlotMoveFailed = "mesh slot conflict reassign failed";
inline constexpr std::string_view kLogSlotMoved = "resolved virtual LAN IP slot";
inline constexpr std::string_view kLogPeerTableFull = "mesh peer table full; datagram dropped";
inline constexpr std::string_view kLogHandshakeLimited = "mesh handshake rate limited";
inline constexpr std::string_view kLogRoomDeleted = "room deleted; leaving it";
inline constexpr std::string_view kLogDeleteRefused =
    "room delete from a member that did not create the room ignored";
inline constexpr std::string_view kLogCreatorChanged =
    "the server names another room creator than before; keeping the first";
inline constexpr std::string_view kLogAddressClash = "virtual LAN address held by two members; not moving";
inline constexpr std::string_view kLogConfiguredClash =
    "configured tap address is held by another member too; configure another tap.cidr";
// Why this node kept its address although the flags said it should move.
inline constexpr std::string_view kClashCreator = "this node created the room";
inline constexpr std::string_view kClashConfigured =
    "the other address is configured and this node is established";
inline constexpr std::string_view kClashMovedBefore = "moved for this member once already";

}  // namespace client
