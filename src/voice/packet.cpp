// Packet framing around the codec. Decoding checks every length before it
// reads, since packets come from the network.
#include "voice/packet.h"

#include <algorithm>
#include <span>

namespace voice {
namespace {

// The size test comes first, since std::equal would otherwise read past the end of a short view.
bool HasMagic(base::ByteView b) {
  return b.size() >= kPacketMagic.size() && std::equal(kPacketMagic.begin(), kPacketMagic.end(), b.begin());
}

}  // namespace

PacketV2 MarshalPacketV2(std::uint16_t seq, bool talk_spurt, const ADPCMBlock& block) {
  PacketV2 p{};
  std::copy(kPacketMagic.begin(), kPacketMagic.end(), p.begin());
  p[kPacketMagic.size()] = kPacketVersion2;
  base::PutU16BE(&p[kV2SeqOffset], seq);
  // One byte carries both the codec and the talk-spurt bit, so a reader has to mask it before
  // comparing the codec, as DecodePacket does.
  p[kV2CodecOffset] = talk_spurt ? (kTalkSpurtBit | kCodecADPCM) : kCodecADPCM;
  std::copy(block.begin(), block.end(), p.begin() + kV2HeaderSize);
  return p;
}

std::optional<PacketV1> UnmarshalPacket(base::ByteView b) {
  // The size test must stay first: the indexing after it relies on the short circuit of ||.
  if (b.size() < kV1MinSize || !HasMagic(b) || b[kPacketMagic.size()] != kPacketVersion1 ||
      b[kV1CodecOffset] != kCodecMuLaw) {
    return std::nullopt;
  }
  PacketV1 p;
  p.seq = base::U32BE(&b[kV1SeqOffset]);
  // Takes everything after the header, whatever its length; DecodePacket is what demands a full
  // frame.
  p.payload.assign(b.begin() + kV1HeaderSize, b.end());
  return p;
}

std::optional<DecodedPacket> DecodePacket(base::ByteView b) {
  if (b.size() < kPacketMinSize || !HasMagic(b)) return std::nullopt;
  const std::uint8_t version = b[kPacketMagic.size()];

  if (version == kPacketVersion1) {
    std::optional<PacketV1> v1 = UnmarshalPacket(b);
    // A longer payload is accepted, but only its first kMuLawFrameSamples bytes are decoded.
    if (!v1 || v1->payload.size() < kMuLawFrameSamples) return std::nullopt;
    std::array<std::int16_t, kMuLawFrameSamples> narrow;
    std::transform(v1->payload.begin(), v1->payload.begin() + kMuLawFrameSamples, narrow.begin(),
                   DecodeMuLawSample);
    DecodedPacket out;
    // Keeps the low 16 bits, so 65537 becomes 1 and both versions number their frames in the same
    // wrapping range.
    out.seq = static_cast<std::uint16_t>(v1->seq);
    out.v1 = true;
    out.pcm = Upsample2x(narrow);
    return out;
  }

  if (version == kPacketVersion2) {
    // The length is tested before the codec byte is read, and the mask lets a packet with the
    // talk-spurt bit set still match.
    if (b.size() < kV2HeaderSize || (b[kV2CodecOffset] & kCodecMask) != kCodecADPCM) return std::nullopt;
    std::optional<Frame> pcm = DecodeADPCM(b.subspan(kV2HeaderSize));
    if (!pcm) return std::nullopt;
    DecodedPacket out;
    out.seq = base::U16BE(&b[kV2SeqOffset]);
    out.talkSpurt = (b[kV2CodecOffset] & kTalkSpurtBit) != 0;
    out.pcm = *pcm;
    return out;
  }
  return std::nullopt;
}

}  // namespace voice
