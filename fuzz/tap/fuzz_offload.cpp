// Any bytes as a packet read from an offloading device (a header, then the
// frame), cut into frames and joined again. Neither side may read outside
// what it was given; every frame cut from a segment fits the link and
// carries right IPv4 and TCP checksums; joining loses no frame and makes
// segments whose checksums come out right once completed, as the kernel
// completes them. The first input byte lowers the link's MTU.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/bytes.h"
#include "tap/offload.h"

namespace {

std::uint16_t Reference(const std::vector<std::uint8_t>& b) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) sum += base::U16BE(b.data() + i);
  if (b.size() % 2 != 0) sum += std::uint32_t{b.back()} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Both checksums of an IPv4 TCP frame without IP options (as cut ones are
// when their source was).
bool ChecksumsRight(const std::vector<std::uint8_t>& f) {
  if (f.size() < 54 || base::U16BE(f.data() + 12) != 0x0800 || f[23] != 6) return true;
  const std::size_t ihl = std::size_t{f[14] & 0x0Fu} * 4;
  const std::size_t total = base::U16BE(f.data() + 16);
  if (ihl < 20 || 14 + total > f.size() || total < ihl) return true;
  if (Reference(std::vector<std::uint8_t>(f.begin() + 14, f.begin() + 14 + static_cast<long>(ihl))) != 0) {
    return false;
  }
  std::vector<std::uint8_t> pseudo(f.begin() + 26, f.begin() + 34);
  pseudo.insert(pseudo.end(), {0, 6, static_cast<std::uint8_t>((total - ihl) >> 8),
                               static_cast<std::uint8_t>(total - ihl)});
  pseudo.insert(pseudo.end(), f.begin() + 14 + static_cast<long>(ihl),
                f.begin() + 14 + static_cast<long>(total));
  return Reference(pseudo) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 + tap::VnetHeader::kSize) return 0;
  const std::size_t mtu = 1500 - data[0] * 4;
  const tap::VnetHeader h = tap::VnetHeader::Parse(data + 1);
  // A copy of exactly the packet's size, so that the sanitizer sees any
  // read past its end.
  const std::vector<std::uint8_t> frame(data + 1 + tap::VnetHeader::kSize, data + size);
  std::vector<base::Bytes> out;
  std::size_t n = 0;
  if (!tap::Segment(h, frame, mtu, out, &n)) {
    if (n != 0) std::abort();
    return 0;
  }
  if (h.gso_type != tap::VnetHeader::kGSONone) {
    for (std::size_t i = 0; i < n; ++i) {
      if (out[i].size() > 14 + mtu) std::abort();
      if (!ChecksumsRight(out[i])) std::abort();
    }
  }
  tap::Coalescer c;
  std::size_t frames = 0;
  const tap::Coalescer::Writer write = [&](const tap::Coalescer::Packet& p) {
    frames += p.frames.empty() ? 1 : p.frames.size();
    const tap::VnetHeader w = tap::VnetHeader::Parse(p.header.data());
    if ((w.flags & tap::VnetHeader::kNeedsChecksum) == 0) return;
    std::vector<std::uint8_t> joined;
    for (base::ByteView piece : p.pieces) joined.insert(joined.end(), piece.begin(), piece.end());
    if (w.csum_start + w.csum_offset + 2u > joined.size()) std::abort();
    const std::uint16_t sum = static_cast<std::uint16_t>(
        ~tap::ChecksumFold(tap::ChecksumAdd(0, base::ByteView(joined).subspan(w.csum_start))));
    base::PutU16BE(joined.data() + w.csum_start + w.csum_offset, sum);
    if (!ChecksumsRight(joined)) std::abort();
  };
  for (std::size_t i = 0; i < n; ++i) c.Add(out[i], write);
  c.Add(frame, write);
  c.Flush(write);
  if (frames != n + 1) std::abort();
  return 0;
}
