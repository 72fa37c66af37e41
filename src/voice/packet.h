// Voice packets: version 2 (IMA ADPCM, the only one sent) and version 1
// (G.711 μ-law, still accepted). DecodePacket is the single entry the voice
// engine uses on receipt; anything malformed is reported as "no packet" and
// dropped silently by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "voice/codec.h"
#include "voice/constants.h"
#include "voice/frame.h"

namespace voice {

using PacketV2 = std::array<std::uint8_t, kPacketV2Size>;

// The version-2 packet of one coded frame.
[[nodiscard]] PacketV2 MarshalPacketV2(std::uint16_t seq, bool talk_spurt, const ADPCMBlock& block);

struct PacketV1 {
  std::uint32_t seq = 0;
  base::Bytes payload;  // the μ-law bytes
};
// Parses a version-1 packet; fails on any other packet.
[[nodiscard]] std::optional<PacketV1> UnmarshalPacket(base::ByteView b);

struct DecodedPacket {
  std::uint16_t seq = 0;  // the low 16 bits for version 1
  bool v1 = false;
  bool talkSpurt = false;
  Frame pcm{};
};
[[nodiscard]] std::optional<DecodedPacket> DecodePacket(base::ByteView b);

}  // namespace voice
