// Direct probes: the 57-byte datagrams two members send straight to each
// other's UDP address to find out whether they can reach each other without
// the relay, and to measure that round trip. A probe is authenticated by the
// room's label only (every member and the rendezvous service know it), so it
// proves membership of the room, not who sent it; the engine decides what a
// valid probe may change. Pure functions, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "client/constants.h"
#include "client/internal/payload.h"
#include "crypto/hash.h"

namespace client {

using ProbeMAC = std::array<std::uint8_t, kProbeMACSize>;

struct DirectProbe {
  std::uint8_t type = 0;  // kDirectProbeRequest or kDirectProbeReply
  std::uint64_t nonce = 0;
  Key32 sender{};
};

// The first 16 bytes of HMAC-SHA256 under the room key over the label
// "qiv-p2p-v2" and `data` (the probe's first 41 bytes).
ProbeMAC directProbeMAC(const crypto::HmacSha256Key& room_key, base::ByteView data);

// [type][sender][nonce, big-endian][authenticator]: 57 bytes.
base::Bytes sealDirectProbe(std::uint8_t type, std::uint64_t nonce, const crypto::HmacSha256Key& room_key,
                            const Key32& sender);

// The probe, if `datagram` is exactly 57 bytes of type 0xD1 or 0xD2 whose
// authenticator matches. All 16 bytes are compared whatever the first
// difference, so the time taken says nothing about how much of a forgery
// was right.
std::optional<DirectProbe> openDirectProbe(base::ByteView datagram, const crypto::HmacSha256Key& room_key);

}  // namespace client
