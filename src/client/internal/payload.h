// The pure pieces of the mesh engine, kept apart so that tests and fuzz
// targets reach them without sockets or threads: the encrypted payload and
// the relayed envelope, roster clean-up, the initiator decision, peer
// labels, address slots and the reconnection delays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"
#include "client/constants.h"
#include "net/address.h"
#include "wire/messages.h"

namespace client {

using Key32 = std::array<std::uint8_t, kKeySize>;
struct KeyHash {
  std::size_t operator()(const Key32& k) const noexcept;
};

// One encrypted payload, the plaintext of a sealed datagram. The body is
// left where it is: a view is valid as long as the plaintext.
struct FrameView {
  std::uint8_t type = 0;
  std::uint32_t seq = 0;
  std::int64_t time = 0;  // Unix nanoseconds
  base::ByteView body;
};

// [type][seq, big-endian][time, big-endian][body].
base::Bytes marshalFrame(std::uint8_t type, std::uint32_t seq, std::int64_t time, base::ByteView body);
// Only the header, for a sender that seals it and the body as two parts
// (the data path, which so never assembles a payload).
std::array<std::uint8_t, kPayloadHeaderSize> frameHeader(std::uint8_t type, std::uint32_t seq,
                                                         std::int64_t time);
// Nothing for plaintexts shorter than the 13-byte header.
std::optional<FrameView> unmarshalFrame(base::ByteView plain);

// [type][sender's static public key][body]: relayed mesh datagrams and the
// direct encrypted datagram share this form.
base::Bytes meshEnvelope(std::uint8_t type, const Key32& sender, base::ByteView body);

// Roster peers without keys of the wrong size or all zero, one per key: in
// the order of first appearance, with the data of the last appearance.
std::vector<wire::Peer> dedupeRoster(const std::vector<wire::Peer>& peers);

// Whether this node starts the handshake with `remote`: a configured role
// of "initiator" or "responder" (any case) decides; otherwise the node whose
// key sorts first (unsigned byte-wise) does.
bool decideInitiator(std::string_view role, const Key32& local, const Key32& remote);
// A configured role of "responder" (any case): this node never starts a
// handshake.
bool configuredResponder(std::string_view role);
// The same without a role: the smaller key initiates, and keeps its own
// handshake when both sides started one.
inline bool keySortsFirst(const Key32& local, const Key32& remote) { return local < remote; }

// The first 8 key bytes as 16 lower-case hex characters.
std::string pubHex(const Key32& key);

// Present, port above 0, IP present and not unspecified.
bool usableUDPAddr(const std::optional<net::UDPAddr>& addr);

// The wait before reconnection attempt `attempt` (counted from 1): 2, 4, 6,
// then 8 s.
base::Duration reconnectBackoff(int attempt);

// 1 for the room's creator. A joiner's roster lists the other members but
// not the joiner itself, so its guess is one more than the number of
// distinct valid keys there, at least 2 and at most 254.
int slotFromRoster(bool created, const wire::Roster& roster);
// `base` ("10.88.0.1/24") with its last byte replaced by the clamped slot
// and its prefix kept; "10.88.0.%d/24" when `base` is not IPv4.
std::string slotCIDR(std::string_view base, int slot);

// The 2-byte slot announcement: [slot, or 1 when out of range][established].
std::array<std::uint8_t, kSlotPayloadSize> slotPayload(int slot, bool established);
// The announcement of a member that keeps its configured address:
// [slot][kSlotFixedFlag].
std::array<std::uint8_t, kSlotPayloadSize> fixedSlotPayload(int slot);
// The host address of a CIDR text, IPv4 or IPv4-mapped; none for others.
std::optional<std::array<std::uint8_t, 4>> cidrIPv4(std::string_view cidr);
// The slot a configured address stands for: its last byte when it lies in
// the tunnel subnet and is 1 to 254, otherwise 0 (no slot to claim).
int fixedAddressSlot(std::string_view cidr);

// Whole milliseconds, rounded half up; 0 for a duration of 0 or less and at
// least 1 for any positive one (a measured time is never shown as unknown).
std::int64_t durToMs(base::Duration d);

// What a user calls a peer: "Игрок 3" for a peer that announced slot 3,
// otherwise "Игрок " and the first four hex digits of its label in upper
// case.
std::string peerLabel(int slot, std::string_view pub_hex);

// By slot (no slot last), then by label, byte-wise.
template <class Snapshot>
bool snapshotBefore(const Snapshot& a, const Snapshot& b) {
  const int sa = a.Slot == 0 ? kNoSlotSortKey : a.Slot;
  const int sb = b.Slot == 0 ? kNoSlotSortKey : b.Slot;
  if (sa != sb) return sa < sb;
  return a.ID < b.ID;
}

// Unix time in nanoseconds, as payloads carry it.
std::int64_t unixNanos();

}  // namespace client
