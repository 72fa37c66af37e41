#include "client/internal/mss.h"

#include "tap/constants.h"

namespace client {

namespace {

constexpr std::uint8_t kTCPFlagSYN = 0x02;
constexpr std::size_t kTCPChecksumOffset = 16;
constexpr std::uint8_t kOptionEnd = 0;
constexpr std::uint8_t kOptionNOP = 1;
constexpr std::uint8_t kOptionMSS = 2;
constexpr std::uint8_t kOptionMSSLength = 4;

std::uint32_t Fold(std::uint32_t sum) {
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

// Writes `value` at `at` (an offset into the TCP segment `tcp`) and mends the
// segment's checksum for it (one's complement arithmetic: the old words
// come out, the new ones go in). The checksum is summed over 16-bit words
// from the start of the segment, so a field at an odd offset touches
// three of them.
void PutU16Mended(std::uint8_t* tcp, std::size_t at, std::uint16_t value) {
  const std::size_t first = at & ~std::size_t{1};
  const std::size_t words = (at % 2 == 0) ? 1 : 2;
  std::uint32_t sum = static_cast<std::uint16_t>(~base::U16BE(tcp + kTCPChecksumOffset));
  for (std::size_t w = 0; w < words; ++w)
    sum += static_cast<std::uint16_t>(~base::U16BE(tcp + first + 2 * w));
  base::PutU16BE(tcp + at, value);
  for (std::size_t w = 0; w < words; ++w) sum += base::U16BE(tcp + first + 2 * w);
  base::PutU16BE(tcp + kTCPChecksumOffset, static_cast<std::uint16_t>(~Fold(sum)));
}

}  // namespace

bool clampMSS(base::MutableByteView frame, std::uint16_t mss) {
  if (frame.size() < kEthernetHeaderSize + kIPv4HeaderSize + kTCPHeaderSize) return false;
  if (base::U16BE(frame.data() + tap::kEthTypeOffset) != tap::kEthTypeIPv4) return false;
  std::uint8_t* ip = frame.data() + kEthernetHeaderSize;
  if ((ip[0] >> 4) != tap::kIPv4Version) return false;
  const std::size_t ihl = std::size_t{ip[0] & 0x0Fu} * 4;
  const std::size_t total = base::U16BE(ip + 2);
  if (ihl < kIPv4HeaderSize || total < ihl + kTCPHeaderSize || kEthernetHeaderSize + total > frame.size()) {
    return false;
  }
  if (ip[9] != tap::kProtoTCP || (base::U16BE(ip + 6) & tap::kIPv4FragmentOffsetMask) != 0) return false;
  std::uint8_t* tcp = ip + ihl;
  const std::size_t segment = total - ihl;
  if ((tcp[13] & kTCPFlagSYN) == 0) return false;
  const std::size_t data_offset = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (data_offset < kTCPHeaderSize || data_offset > segment) return false;
  for (std::size_t i = kTCPHeaderSize; i < data_offset;) {
    const std::uint8_t kind = tcp[i];
    if (kind == kOptionEnd) return false;
    if (kind == kOptionNOP) {
      ++i;
      continue;
    }
    if (i + 1 >= data_offset) return false;
    const std::size_t len = tcp[i + 1];
    if (len < 2 || i + len > data_offset) return false;
    if (kind == kOptionMSS && len == kOptionMSSLength) {
      if (base::U16BE(tcp + i + 2) <= mss) return false;
      PutU16Mended(tcp, i + 2, mss);
      return true;
    }
    i += len;
  }
  return false;
}

}  // namespace client
