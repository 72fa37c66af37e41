// Decodes arbitrary datagrams as voice packets. A packet that decodes must
// have the shape its version promises; a version-2 packet must decode to
// the same audio once re-marshalled from its own fields; and the fuzzer's
// bytes taken as audio must survive the coder and the capture chain.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "voice/codec.h"
#include "voice/dsp.h"
#include "voice/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView in(data, size);
  const std::optional<voice::DecodedPacket> d = voice::DecodePacket(in);
  if (d) {
    if (d->v1) {
      if (size < voice::kV1HeaderSize + voice::kMuLawFrameSamples || d->talkSpurt) std::abort();
    } else {
      if (size < voice::kPacketV2Size || data[4] != voice::kPacketVersion2 ||
          (data[7] & voice::kCodecMask) != voice::kCodecADPCM || d->seq != base::U16BE(data + 5) ||
          d->talkSpurt != ((data[7] & voice::kTalkSpurtBit) != 0)) {
        std::abort();
      }
      voice::ADPCMBlock block;
      std::copy_n(data + voice::kV2HeaderSize, block.size(), block.begin());
      const voice::PacketV2 again = voice::MarshalPacketV2(d->seq, d->talkSpurt, block);
      const std::optional<voice::DecodedPacket> d2 = voice::DecodePacket(again);
      if (!d2 || d2->pcm != d->pcm || d2->seq != d->seq || d2->talkSpurt != d->talkSpurt) std::abort();
    }
  }

  std::vector<std::int16_t> pcm(size / 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8)));
  }
  voice::ADPCMEncoder enc;
  voice::CaptureProcessor dsp(size > 0 ? data[0] % 101 : 50);
  for (std::size_t at = 0; at < pcm.size() || at == 0; at += voice::kFrameSamples) {
    const auto frame = std::span(pcm).subspan(at, std::min(voice::kFrameSamples, pcm.size() - at));
    const voice::CaptureResult r = dsp.Process(frame);
    if (!(r.level >= 0 && r.level <= 1)) std::abort();
    if (!r.gateOpen && r.pcm != voice::Frame{}) std::abort();
    const voice::PacketV2 p = voice::MarshalPacketV2(0, r.talkSpurt, enc.Encode(frame));
    if (enc.index() < 0 || enc.index() > voice::kADPCMMaxIndex || !voice::DecodePacket(p)) std::abort();
  }
  return 0;
}
