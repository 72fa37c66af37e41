// TCP segments sized for the underlay. A full frame of the 1400-byte
// adapter, sealed and wrapped for the relay, no longer fits a 1500-byte
// underlay packet: every full frame would leave as two IP fragments, and
// under loss the receiver's reassembly memory fills with orphans until it
// refuses every fragment. TCP carries most of the bulk data and lets both
// ends say how large a segment they take, so the engine lowers that (the
// MSS option of SYN and SYN-ACK segments) on every frame that crosses the
// tunnel, in both directions; the adapter keeps its MTU, and UDP, whose
// sizes only the game chooses, is left alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "client/constants.h"
#include "crypto/constants.h"
#include "tap/constants.h"
#include "wire/constants.h"

namespace client {

inline constexpr std::size_t kUnderlayMTU = 1500;
inline constexpr std::size_t kIPv4HeaderSize = tap::kIPv4HeaderMin;
inline constexpr std::size_t kTCPHeaderSize = 20;
// What the relay path adds around one frame, outermost first: the
// underlay's IPv4 and UDP headers, the rendezvous envelope, the relay token
// and the destination's member identifier of a relay unicast, the mesh
// header, the sealed datagram's counter and tag, and the payload header.
// The direct path adds less, so a segment that fits the relay fits both,
// and a connection that moves between them keeps fitting.
inline constexpr std::size_t kRelayPathOverhead =
    kIPv4HeaderSize + tap::kUDPHeaderSize + wire::kEnvelopeOverhead + wire::kTokenSize + wire::kIDSize +
    kMeshHeaderSize + crypto::kDatagramOverhead + kPayloadHeaderSize;
static_assert(kRelayPathOverhead == 193);
// The largest TCP payload per segment: an underlay packet less the relay
// path, the frame's Ethernet header and the inner IPv4 and TCP headers.
inline constexpr std::uint16_t kClampedMSS =
    kUnderlayMTU - kRelayPathOverhead - kEthernetHeaderSize - kIPv4HeaderSize - kTCPHeaderSize;
static_assert(kClampedMSS == 1253);

// Lowers the MSS option of an IPv4 TCP segment with SYN set (a SYN or a
// SYN-ACK) in `frame`, an Ethernet II frame, to `mss` when it announces
// more, and mends the TCP checksum incrementally. Anything else (other
// EtherTypes, IPv6, later fragments, other protocols, segments without
// SYN or without the option, malformed headers, an MSS already at most
// `mss`) is left as it is. Returns whether the frame changed.
bool clampMSS(base::MutableByteView frame, std::uint16_t mss = kClampedMSS);

}  // namespace client
