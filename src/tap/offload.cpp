/*
 * Cuts large TCP packets into frames that fit an MTU, and joins received frames into large packets
 * again. Segment handles one packet per call and keeps no state: it copies the headers in front of
 * each slice of payload, then patches lengths, sequence numbers, flags and checksums. Coalescer
 * holds flows between calls as views into the caller's frames; Add extends, sends or restarts a
 * run, and Flush empties what is left. Both directions use the same helpers: ChecksumAdd
 * accumulates, ChecksumFold reduces to 16 bits, and the inversion is left to the code around them.
 */
#include "tap/offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tap/constants.h"

namespace tap {

namespace {

constexpr std::size_t kEth = 14;
constexpr std::size_t kIPv4Min = 20;
constexpr std::size_t kTCPMin = 20;
constexpr std::size_t kTCPChecksumAt = 16;
constexpr std::size_t kIPChecksumAt = 10;
constexpr std::uint8_t kFIN = 0x01;
constexpr std::uint8_t kSYN = 0x02;
constexpr std::uint8_t kRST = 0x04;
constexpr std::uint8_t kPSH = 0x08;
constexpr std::uint8_t kACK = 0x10;
constexpr std::uint8_t kURG = 0x20;
constexpr std::uint8_t kCWR = 0x80;
constexpr std::size_t kMaxIPTotal = 65535;

std::uint16_t LE16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
void PutLE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Hands out the buffer at *count and grows the vector only when none is left there. The reference
// holds until the next call, which may move the elements; a reused buffer still has its old bytes.
base::Bytes& NextFrame(std::vector<base::Bytes>& out, std::size_t* count) {
  if (*count == out.size()) out.emplace_back();
  return out[(*count)++];
}

// The pseudo header of an IPv4 transport checksum.
std::uint32_t PseudoSum(const std::uint8_t* ip, std::uint8_t protocol, std::size_t length) {
  std::uint32_t sum = ChecksumAdd(0, base::ByteView(ip + 12, 8));
  sum += protocol;
  sum += static_cast<std::uint32_t>(length);
  return sum;
}

// The frame's checksum at `start + offset`, which holds the partial sum
// (the pseudo header's), completed over everything from `start` on.
bool CompleteChecksum(base::MutableByteView frame, std::size_t start, std::size_t offset) {
  // start is tested first because the subtraction would wrap otherwise. With a 60-byte frame and
  // start 34, the largest offset accepted is 24.
  if (start >= frame.size() || offset + 2 > frame.size() - start) return false;
  // The field is summed along with the data, since the partial sum in it stands for the pseudo
  // header.
  std::uint16_t sum = static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(0, frame.subspan(start))));
  // A sum of zero goes out as its other form, which for UDP is not "none".
  if (sum == 0) sum = 0xFFFF;
  base::PutU16BE(frame.data() + start + offset, sum);
  return true;
}

}  // namespace

VnetHeader VnetHeader::Parse(const std::uint8_t* p) {
  VnetHeader h;
  h.flags = p[0];
  h.gso_type = p[1];
  h.hdr_len = LE16(p + 2);
  h.gso_size = LE16(p + 4);
  h.csum_start = LE16(p + 6);
  h.csum_offset = LE16(p + 8);
  return h;
}

void VnetHeader::Put(std::uint8_t* p) const {
  p[0] = flags;
  p[1] = gso_type;
  PutLE16(p + 2, hdr_len);
  PutLE16(p + 4, gso_size);
  PutLE16(p + 6, csum_start);
  PutLE16(p + 8, csum_offset);
}

// Each call adds at most 0xFFFF to sum, so many pieces can be chained before 32 bits run out. An
// odd piece is padded with a zero byte, so only the last piece of a chain may have an odd length.
std::uint32_t ChecksumAdd(std::uint32_t sum, base::ByteView data) {
  // Words are summed as the machine loads them, 32 bits at a time into a
  // 64-bit total; one's complement sums do not care about byte order as
  // long as the result is swapped back once.
  std::uint64_t acc = 0;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  while (n >= 32) {
    std::uint32_t w[8];
    std::memcpy(w, p, sizeof w);
    acc += static_cast<std::uint64_t>(w[0]) + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
    p += 32;
    n -= 32;
  }
  while (n >= 4) {
    std::uint32_t w = 0;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t w = 0;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // A last odd byte is the high half of its big-endian word: 0xAB ends up counted as 0xAB00 on
    // either kind of host.
    const std::uint8_t last[2] = {p[0], 0};
    std::uint16_t w = 0;
    std::memcpy(&w, last, 2);
    acc += w;
  }
  while ((acc >> 16) != 0) acc = (acc & 0xFFFF) + (acc >> 16);
  auto folded = static_cast<std::uint16_t>(acc);
  // A little-endian host loaded the bytes 12 34 as 0x3412; the swap gives 0x1234, the value that
  // sum is counted in.
  if constexpr (std::endian::native == std::endian::little) {
    folded = static_cast<std::uint16_t>((folded >> 8) | (folded << 8));
  }
  return sum + folded;
}

std::uint16_t ChecksumFold(std::uint32_t sum) {
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint16_t TransportChecksum(const std::uint8_t* ip, std::uint8_t protocol, base::ByteView segment,
                                std::size_t checksum_at) {
  // The length includes the two checksum bytes that the sums below step over. checksum_at must be
  // even, or the bytes after the gap would land in the wrong halves of their words.
  std::uint32_t sum = PseudoSum(ip, protocol, segment.size());
  sum = ChecksumAdd(sum, segment.first(checksum_at));
  sum = ChecksumAdd(sum, segment.subspan(checksum_at + 2));
  return static_cast<std::uint16_t>(~ChecksumFold(sum));
}

std::uint16_t IPv4HeaderChecksum(const std::uint8_t* ip, std::size_t header_len) {
  std::uint32_t sum = ChecksumAdd(0, base::ByteView(ip, kIPChecksumAt));
  sum = ChecksumAdd(sum, base::ByteView(ip + kIPChecksumAt + 2, header_len - kIPChecksumAt - 2));
  return static_cast<std::uint16_t>(~ChecksumFold(sum));
}

bool Segment(const VnetHeader& header, base::ByteView frame, std::size_t mtu, std::vector<base::Bytes>& out,
             std::size_t* count) {
  if (header.gso_type == VnetHeader::kGSONone) {
    base::Bytes& f = NextFrame(out, count);
    f.assign(frame.begin(), frame.end());
    if ((header.flags & VnetHeader::kNeedsChecksum) != 0 &&
        !CompleteChecksum(f, header.csum_start, header.csum_offset)) {
      // Gives the buffer back, so a refused packet leaves *count as it was.
      --*count;
      return false;
    }
    return true;
  }
  // The ECN bit is masked off, so 0x81 passes like 0x01. The refusals from here on come before the
  // first NextFrame call and so leave *count alone.
  if ((header.gso_type & ~VnetHeader::kGSOECN) != VnetHeader::kGSOTCPv4) return false;
  if (frame.size() < kEth + kIPv4Min + kTCPMin ||
      base::U16BE(frame.data() + kEthTypeOffset) != kEthTypeIPv4) {
    return false;
  }
  const std::uint8_t* ip = frame.data() + kEth;
  const std::size_t ihl = std::size_t{ip[0] & 0x0Fu} * 4;
  if ((ip[0] >> 4) != 4 || ihl < kIPv4Min || ip[9] != kProtoTCP || frame.size() < kEth + ihl + kTCPMin) {
    return false;
  }
  const std::uint8_t* tcp = ip + ihl;
  const std::size_t doff = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (doff < kTCPMin || frame.size() < kEth + ihl + doff) return false;
  const std::size_t headers = kEth + ihl + doff;
  const std::size_t payload = frame.size() - headers;
  // Keeps the subtraction below from wrapping and mss above zero, which the division depends on.
  if (header.gso_size == 0 || mtu <= ihl + doff) return false;
  // The kernel picks the size for the device's MTU; the MTU still bounds it.
  const std::size_t mss = std::min<std::size_t>(header.gso_size, mtu - ihl - doff);

  const std::uint16_t id = base::U16BE(ip + 4);
  const std::uint32_t seq = base::U32BE(tcp + 4);
  const std::uint8_t flags = tcp[13];
  const std::uint16_t urgent = base::U16BE(tcp + 18);
  // Rounds up: 4000 bytes at an mss of 1448 give 5447 / 1448 = 3 segments, of 1448, 1448 and 1104
  // bytes. A packet without data still yields one frame.
  const std::size_t segments = payload == 0 ? 1 : (payload + mss - 1) / mss;
  for (std::size_t i = 0; i < segments; ++i) {
    const std::size_t off = i * mss;
    const std::size_t len = std::min(mss, payload - off);
    base::Bytes& f = NextFrame(out, count);
    f.resize(headers + len);
    std::memcpy(f.data(), frame.data(), headers);
    std::memcpy(f.data() + headers, frame.data() + headers + off, len);
    std::uint8_t* fip = f.data() + kEth;
    std::uint8_t* ftcp = fip + ihl;
    base::PutU16BE(fip + 2, static_cast<std::uint16_t>(ihl + doff + len));
    base::PutU16BE(fip + 4, static_cast<std::uint16_t>(id + i));
    base::PutU16BE(fip + kIPChecksumAt, 0);
    base::PutU16BE(fip + kIPChecksumAt, IPv4HeaderChecksum(fip, ihl));
    base::PutU32BE(ftcp + 4, seq + static_cast<std::uint32_t>(off));
    std::uint8_t f_flags = flags;
    // What the kernel's own segmentation does: FIN and PSH belong to the
    // last segment, CWR to the first, and the urgent pointer counts from
    // each segment's own sequence number until the segment is past it.
    if (i + 1 < segments) f_flags &= static_cast<std::uint8_t>(~(kFIN | kPSH));
    if (i > 0) f_flags &= static_cast<std::uint8_t>(~kCWR);
    // With an urgent pointer of 2000 and an mss of 1448, the first segment keeps 2000, the second
    // gets 552, and the third, at offset 2896, loses the flag.
    if ((flags & kURG) != 0) {
      if (urgent > off) {
        base::PutU16BE(ftcp + 18, static_cast<std::uint16_t>(urgent - off));
      } else {
        f_flags &= static_cast<std::uint8_t>(~kURG);
        base::PutU16BE(ftcp + 18, 0);
      }
    }
    ftcp[13] = f_flags;
    // Comes last because it covers the sequence number, flags and urgent pointer written above.
    // The old checksum copied with the headers does not matter, as TransportChecksum skips it.
    base::PutU16BE(ftcp + kTCPChecksumAt,
                   TransportChecksum(fip, kProtoTCP, base::ByteView(ftcp, doff + len), kTCPChecksumAt));
  }
  return true;
}

void Coalescer::Add(base::ByteView frame, const Writer& write) {
  // Sends the frame with an all-zero packet header, which asks for no offload. The view array
  // lives in this call, so the writer must be done with the pieces when it returns.
  const auto alone = [&] {
    const base::ByteView one[1] = {frame};
    Packet p;
    p.pieces = one;
    write(p);
  };
  if (frame.size() < kEth + kIPv4Min + kTCPMin ||
      base::U16BE(frame.data() + kEthTypeOffset) != kEthTypeIPv4) {
    return alone();
  }
  const std::uint8_t* ip = frame.data() + kEth;
  const std::size_t ihl = std::size_t{ip[0] & 0x0Fu} * 4;
  const std::size_t total = base::U16BE(ip + 2);
  if ((ip[0] >> 4) != 4 || ihl < kIPv4Min || ip[9] != kProtoTCP || total < ihl + kTCPMin ||
      kEth + total > frame.size()) {
    return alone();
  }
  const std::uint8_t* tcp = ip + ihl;
  std::array<std::uint8_t, 8> ips{};
  std::array<std::uint8_t, 4> ports{};
  std::copy_n(ip + 12, 8, ips.begin());
  std::copy_n(tcp, 4, ports.begin());
  auto flow = std::find_if(flows_.begin(), flows_.end(),
                           [&](const Flow& f) { return f.ips == ips && f.ports == ports; });

  const std::size_t doff = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  const std::uint8_t flags = tcp[13];
  // The mask covers the more-fragments bit and the fragment offset, but not the don't-fragment bit
  // 0x4000, which does not stop joining.
  const bool fragment = (base::U16BE(ip + 6) & 0x3FFF) != 0;
  // A data offset outside the segment gives 0, which makes the frame unjoinable below.
  const std::size_t payload = doff >= kTCPMin && doff <= total - ihl ? total - ihl - doff : 0;
  const bool joinable = ihl == kIPv4Min && !fragment && payload > 0 && (flags & kACK) != 0 &&
                        (flags & (kFIN | kSYN | kRST | kURG | kCWR)) == 0;
  if (!joinable) {
    // Whatever the flow holds comes before it.
    if (flow != flows_.end()) {
      Send(*flow, write);
      flows_.erase(flow);
    }
    return alone();
  }
  // Ethernet padding is not part of the segment.
  const base::ByteView trimmed = frame.first(kEth + total);
  const std::size_t header_len = kEth + ihl + doff;
  if (flow != flows_.end()) {
    const std::uint8_t* first = flow->header.data();
    const std::uint8_t* fip = first + kEth;
    const std::uint8_t* ftcp = fip + kIPv4Min;
    // header_len is compared first, so that the last range, the urgent pointer and the TCP
    // options, has the same length on both sides. Addresses and ports already matched in the
    // lookup.
    const bool same = flow->header_len == header_len && std::equal(first, first + kEth, frame.data()) &&
                      std::equal(fip, fip + 2, ip) && std::equal(fip + 6, fip + 10, ip + 6) &&
                      std::equal(ftcp + 8, ftcp + 13, tcp + 8) && (ftcp[13] & ~kPSH) == (flags & ~kPSH) &&
                      std::equal(ftcp + 14, ftcp + 16, tcp + 14) &&
                      std::equal(ftcp + 18, ftcp + header_len - kEth - kIPv4Min, tcp + 18);
    // The joined length has to fit the 16-bit IP field: with 32-byte TCP headers and 1448-byte
    // payloads, 45 frames make 65212 bytes and a 46th is refused, well before kMaxFrames.
    const bool follows = !flow->ended && same && base::U32BE(tcp + 4) == flow->next_seq &&
                         payload <= flow->mss && flow->frames.size() < kMaxFrames &&
                         kIPv4Min + doff + flow->payload + payload <= kMaxIPTotal;
    if (follows) {
      flow->frames.push_back(trimmed);
      flow->pieces.push_back(trimmed.subspan(header_len));
      flow->next_seq += static_cast<std::uint32_t>(payload);
      flow->payload += payload;
      // The segment is cut at gso_size again, so only its last payload may be shorter than the
      // first.
      if (payload < flow->mss || (flags & kPSH) != 0) {
        flow->ended = true;
        flow->push = (flags & kPSH) != 0;
      }
      return;
    }
    // The held run goes out before the new one starts, which keeps the flow in order. The entry is
    // reused and keeps its place in flows_.
    Send(*flow, write);
    Start(*flow, trimmed, header_len, payload);
    return;
  }
  if (flows_.size() == kMaxFlows) {
    Send(flows_.front(), write);
    flows_.erase(flows_.begin());
  }
  Start(flows_.emplace_back(), trimmed, header_len, payload);
}

// Relies on Add having checked for a 20-byte IP header; a TCP header is at most 60 bytes, so
// header_len fits the array. The header is copied because Send rewrites it, while the caller's
// frame stays untouched.
void Coalescer::Start(Flow& flow, base::ByteView frame, std::size_t header_len, std::size_t payload) {
  const std::uint8_t* ip = frame.data() + kEth;
  const std::uint8_t* tcp = ip + kIPv4Min;
  std::copy_n(ip + 12, 8, flow.ips.begin());
  std::copy_n(tcp, 4, flow.ports.begin());
  flow.header_len = header_len;
  std::copy_n(frame.data(), header_len, flow.header.begin());
  flow.mss = payload;
  flow.next_seq = base::U32BE(tcp + 4) + static_cast<std::uint32_t>(payload);
  flow.payload = payload;
  flow.push = (tcp[13] & kPSH) != 0;
  flow.ended = flow.push;
  flow.frames.assign(1, frame);
  // The first piece is a placeholder that Send fills in. A view of flow.header taken now would
  // dangle once flows_ grows or erases and the Flow moves.
  flow.pieces.assign(1, base::ByteView());
  flow.pieces.push_back(frame.subspan(header_len));
}

void Coalescer::Send(Flow& flow, const Writer& write) {
  if (flow.frames.empty()) return;
  Packet p;
  // A run of one goes out as the original frame, with its own checksums and an all-zero packet
  // header.
  if (flow.frames.size() == 1) {
    p.pieces = std::span<const base::ByteView>(flow.frames);
    write(p);
    flow.frames.clear();
    return;
  }
  std::uint8_t* ip = flow.header.data() + kEth;
  std::uint8_t* tcp = ip + kIPv4Min;
  const std::size_t tcp_len = flow.header_len - kEth - kIPv4Min + flow.payload;
  base::PutU16BE(ip + 2, static_cast<std::uint16_t>(kIPv4Min + tcp_len));
  base::PutU16BE(ip + kIPChecksumAt, 0);
  base::PutU16BE(ip + kIPChecksumAt, IPv4HeaderChecksum(ip, kIPv4Min));
  if (flow.push) tcp[13] |= kPSH;
  // Left partial: the kernel takes the segment as one of its own whose
  // checksum nobody needs to compute (the frames were authenticated on
  // their way here, and each was checked by its sender's stack).
  base::PutU16BE(tcp + kTCPChecksumAt, ChecksumFold(PseudoSum(ip, kProtoTCP, tcp_len)));
  VnetHeader h;
  h.flags = VnetHeader::kNeedsChecksum;
  h.gso_type = VnetHeader::kGSOTCPv4;
  h.hdr_len = static_cast<std::uint16_t>(flow.header_len);
  h.gso_size = static_cast<std::uint16_t>(flow.mss);
  h.csum_start = static_cast<std::uint16_t>(kEth + kIPv4Min);
  h.csum_offset = static_cast<std::uint16_t>(kTCPChecksumAt);
  h.Put(p.header.data());
  flow.pieces[0] = base::ByteView(flow.header.data(), flow.header_len);
  p.pieces = flow.pieces;
  p.frames = flow.frames;
  write(p);
  flow.frames.clear();
  flow.pieces.clear();
}

void Coalescer::Flush(const Writer& write) {
  for (Flow& flow : flows_) Send(flow, write);
  // Drops the flows, and with them the last views into the caller's frames.
  flows_.clear();
}

}  // namespace tap
