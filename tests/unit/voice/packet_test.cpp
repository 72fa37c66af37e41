/*
 * Pins down the two voice packet formats and what DecodePacket accepts. Small builders produce
 * packets that the tests read back, alter at a single byte or cut short. Version 2 carries an
 * ADPCM block behind an 8-byte header, version 1 carries μ-law samples behind a 10-byte one, and
 * both decode to the same kind of PCM frame.
 */
#include "voice/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voice {
namespace {

// Encodes a sawtooth that climbs from -8000 to 7500 and restarts every 32 samples. The encoder is
// new on each call because the tests compare one call's block with another's and need them equal.
ADPCMBlock SampleBlock() {
  Frame frame;
  // The arithmetic is unsigned, so 0 - 8000 wraps around; the cast to 16 bits turns it back into
  // -8000.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::int16_t>((i % 32) * 500 - 8000);
  ADPCMEncoder enc;
  return enc.Encode(frame);
}

base::Bytes V2(std::uint16_t seq, bool spurt) {
  const PacketV2 p = MarshalPacketV2(seq, spurt, SampleBlock());
  return base::Bytes(p.begin(), p.end());
}

// The sequence number fills four big-endian bytes from offset 6, and the payload pattern starts at
// offset 10 with 3, 10, 17.
base::Bytes V1(std::uint32_t seq, std::size_t payload, std::uint8_t codec = kCodecMuLaw) {
  base::Bytes b{'Q', 'I', 'V', 'V', 1, codec, 0, 0, 0, 0};
  base::PutU32BE(&b[6], seq);
  for (std::size_t i = 0; i < payload; ++i) b.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  return b;
}

TEST(PacketV2, Layout) {
  const ADPCMBlock block = SampleBlock();
  const PacketV2 p = MarshalPacketV2(0xABCD, true, block);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 4), "QIVV");
  EXPECT_EQ(p[4], 2);
  EXPECT_EQ(p[5], 0xAB);
  EXPECT_EQ(p[6], 0xCD);
  // 0x12 is the talk spurt bit 0x10 combined with the codec number 2 in the low nibble.
  EXPECT_EQ(p[7], 0x12);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), p.begin() + 8));
  EXPECT_EQ(MarshalPacketV2(1, false, block)[7], 0x02);
}

TEST(PacketV2, DecodesWhatWasMarshalled) {
  for (bool spurt : {false, true}) {
    // 65535 is the largest sequence number that fits the two header bytes.
    const std::optional<DecodedPacket> d = DecodePacket(V2(65535, spurt));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->seq, 65535);
    EXPECT_FALSE(d->v1);
    EXPECT_EQ(d->talkSpurt, spurt);
    EXPECT_EQ(d->pcm, *DecodeADPCM(SampleBlock()));
  }
}

TEST(PacketV2, CodecByte) {
  struct Case {
    std::uint8_t byte7;
    bool ok;
    bool spurt;
  };
  // Bits 5-7 are ignored; the low nibble must name ADPCM.
  const Case cases[] = {{0x02, true, false},  {0x12, true, true},   {0xE2, true, false}, {0xF2, true, true},
                        {0x03, false, false}, {0x01, false, false}, {0x10, false, false}};
  for (const Case& c : cases) {
    base::Bytes b = V2(7, false);
    b[7] = c.byte7;
    const std::optional<DecodedPacket> d = DecodePacket(b);
    ASSERT_EQ(d.has_value(), c.ok) << int{c.byte7};
    if (d) {
      EXPECT_EQ(d->talkSpurt, c.spurt) << int{c.byte7};
    }
  }
}

TEST(PacketV2, LongerPacketUsesTheFirstBlockBytes) {
  base::Bytes b = V2(9, false);
  // A marshalled packet has 172 bytes, so this adds 28 bytes of 0xFF behind the block, which must
  // not change the sound.
  b.resize(200, 0xFF);
  const std::optional<DecodedPacket> d = DecodePacket(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->pcm, *DecodeADPCM(SampleBlock()));
}

TEST(PacketV1, DecodesMuLawAndUpsamples) {
  const base::Bytes b = V1(0x12345, 160);
  const std::optional<DecodedPacket> d = DecodePacket(b);
  ASSERT_TRUE(d);
  // DecodePacket keeps the low 16 bits of the 32-bit v1 number: 0x12345 becomes 0x2345.
  EXPECT_EQ(d->seq, 0x2345);
  EXPECT_TRUE(d->v1);
  EXPECT_FALSE(d->talkSpurt);
  for (std::size_t i = 0; i < kMuLawFrameSamples; ++i) {
    ASSERT_EQ(d->pcm[2 * i], DecodeMuLawSample(b[10 + i])) << i;
  }
  // Upsampling doubles the rate: decoded samples sit at even indexes, and each odd index holds the
  // mean of its two neighbours.
  for (std::size_t i = 1; i + 1 < kFrameSamples; i += 2) {
    ASSERT_EQ(d->pcm[i], (d->pcm[i - 1] + d->pcm[i + 1]) / 2) << i;
  }
  // The last sample has no right neighbour, so it repeats the one before it.
  EXPECT_EQ(d->pcm[319], d->pcm[318]);

  // Only the first 160 μ-law bytes count.
  base::Bytes longer = b;
  longer.resize(400, 0x00);
  EXPECT_EQ(DecodePacket(longer)->pcm, d->pcm);
}

// Unlike DecodePacket, UnmarshalPacket keeps all 32 bits of the sequence number and accepts a
// payload shorter than a full frame.
TEST(PacketV1, Unmarshal) {
  const std::optional<PacketV1> p = UnmarshalPacket(V1(0xDEADBEEF, 3));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->seq, 0xDEADBEEF);
  EXPECT_EQ(p->payload, (base::Bytes{3, 10, 17}));
  EXPECT_FALSE(UnmarshalPacket(V1(1, 0)));  // 10 bytes: no audio at all
  EXPECT_FALSE(UnmarshalPacket(V1(1, 5, 2)));
  EXPECT_FALSE(UnmarshalPacket(V2(1, false)));
}

TEST(DecodePacket, RejectsMalformed) {
  auto with = [](base::Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cut = [](base::Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  // Byte 2 of the block is the step index. The ADPCM step table ends at index 88, so 89 is the
  // first value refused.
  const struct {
    const char* name;
    base::Bytes packet;
  } cases[] = {
      {"empty", {}},
      {"magic only", base::ToBytes("QIVV")},
      {"other magic", with(V2(1, false), 3, 'X')},
      {"version 0", with(V2(1, false), 4, 0)},
      {"version 3", with(V2(1, false), 4, 3)},
      {"v2 header only", cut(V2(1, false), 8)},
      {"v2 header cut", cut(V2(1, false), 7)},
      {"v2 block one byte short", cut(V2(1, false), 171)},
      {"v2 step index 89", with(V2(1, false), 8 + 2, 89)},
      {"v2 step index 255", with(V2(1, false), 8 + 2, 255)},
      {"v1 one sample short", V1(1, 159)},
      {"v1 no payload", V1(1, 0)},
      {"v1 header cut", cut(V1(1, 160), 9)},
      {"v1 other codec", V1(1, 160, 2)},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodePacket(c.packet)) << c.name;
}

}  // namespace
}  // namespace voice
