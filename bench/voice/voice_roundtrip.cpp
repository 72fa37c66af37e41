// Sends raw speech through the voice codec as the engine does, one 20 ms
// frame at a time: Encode, MarshalPacketV2, DecodePacket. Input and output
// are raw signed 16-bit little-endian mono PCM at 16 kHz, sample for sample
// aligned, so that the two files can be compared directly.
//
//   voice_roundtrip IN.raw OUT.raw
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "voice/codec.h"
#include "voice/packet.h"

namespace {

constexpr const char* kUsage = "usage: voice_roundtrip IN.raw OUT.raw (s16le, mono, 16 kHz)";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << kUsage << "\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "voice_roundtrip: cannot open " << argv[1] << " for reading\n";
    return 1;
  }
  const std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (raw.size() % 2 != 0) {
    std::cerr << "voice_roundtrip: " << argv[1] << " has an odd number of bytes; expected 16-bit samples\n";
    return 1;
  }
  std::vector<std::int16_t> samples(raw.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto lo = static_cast<std::uint8_t>(raw[2 * i]);
    const auto hi = static_cast<std::uint8_t>(raw[2 * i + 1]);
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }

  voice::ADPCMEncoder enc;
  std::uint16_t seq = 0;
  std::vector<std::int16_t> out;
  out.reserve(samples.size());
  for (std::size_t at = 0; at < samples.size(); at += voice::kFrameSamples) {
    const std::size_t n = std::min(voice::kFrameSamples, samples.size() - at);
    const voice::ADPCMBlock block = enc.Encode(std::span(samples).subspan(at, n));
    const voice::PacketV2 packet = voice::MarshalPacketV2(++seq, at == 0, block);
    const std::optional<voice::DecodedPacket> decoded = voice::DecodePacket(packet);
    if (!decoded || decoded->seq != seq) {
      std::cerr << "voice_roundtrip: frame " << at / voice::kFrameSamples << " did not decode\n";
      return 1;
    }
    out.insert(out.end(), decoded->pcm.begin(), decoded->pcm.begin() + static_cast<std::ptrdiff_t>(n));
  }

  std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
  for (std::int16_t s : out) {
    const auto u = static_cast<std::uint16_t>(s);
    const char b[2] = {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    o.write(b, 2);
  }
  o.close();
  if (!o) {
    std::cerr << "voice_roundtrip: cannot write " << argv[2] << "\n";
    return 1;
  }
  std::cerr << "voice_roundtrip: " << (samples.size() + voice::kFrameSamples - 1) / voice::kFrameSamples
            << " frames\n";
  return 0;
}
