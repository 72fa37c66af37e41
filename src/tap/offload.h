// Segmentation and receive coalescing for a device that moves whole TCP
// segments instead of frames. A Linux TAP device opened with a virtio-net
// header per packet and TCP segmentation offload hands over IPv4 TCP
// segments of up to 64 KB with a partial checksum; Segment cuts them into
// ordinary frames that fit the link, with every header and checksum right,
// so that everything after the device (the game-port filter, the MSS clamp,
// the peers, whatever system they run) sees the frames it always saw. The
// other way, Coalescer joins consecutive frames of one TCP flow into one
// segment that the kernel takes in one write, which it then treats like a
// segment its own receive offload had built.
//
// Portable on purpose: nothing here calls the system, so the rules are
// tested against frames built by hand on every platform.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace tap {

// The header in front of each packet (10 bytes, little-endian fields).
struct VnetHeader {
  static constexpr std::size_t kSize = 10;
  // flags
  static constexpr std::uint8_t kNeedsChecksum = 1;  // the checksum at csum_start + csum_offset is partial
  // gso_type
  static constexpr std::uint8_t kGSONone = 0;
  static constexpr std::uint8_t kGSOTCPv4 = 1;
  static constexpr std::uint8_t kGSOECN = 0x80;  // the segment carries CWR

  std::uint8_t flags = 0;
  std::uint8_t gso_type = kGSONone;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;

  static VnetHeader Parse(const std::uint8_t* p);
  void Put(std::uint8_t* p) const;
  std::array<std::uint8_t, kSize> Bytes() const {
    std::array<std::uint8_t, kSize> out{};
    Put(out.data());
    return out;
  }
};

// The one's complement sum of `data` added to `sum` (not folded, not
// inverted): the Internet checksum is ~Fold(Sum(...)).
std::uint32_t ChecksumAdd(std::uint32_t sum, base::ByteView data);
std::uint16_t ChecksumFold(std::uint32_t sum);
// The TCP (or UDP) checksum of an IPv4 segment whose header is `ip` (with its
// addresses) and whose transport bytes are `segment`, with the checksum
// field taken as zero wherever it sits.
std::uint16_t TransportChecksum(const std::uint8_t* ip, std::uint8_t protocol, base::ByteView segment,
                                std::size_t checksum_at);
std::uint16_t IPv4HeaderChecksum(const std::uint8_t* ip, std::size_t header_len);

// Cuts one packet read from the device (its header already split off) into
// frames whose IP packets are at most `mtu` bytes, appended to `out` from
// index `*count` on (the elements past it are reused buffers and keep their
// capacity). A packet that is no segment comes out as one frame, with its
// checksum completed when the header says it is partial. False, and nothing
// appended, for a packet that claims an offload it cannot be: not IPv4 TCP,
// truncated headers, a segment size of zero, or a checksum place outside
// the frame.
[[nodiscard]] bool Segment(const VnetHeader& header, base::ByteView frame, std::size_t mtu,
                           std::vector<base::Bytes>& out, std::size_t* count);

// Joins consecutive frames of one IPv4 TCP flow into one segment. A run
// ends with its flow's first frame that cannot follow it: out of order, a
// lost frame before it, a different header apart from the sequence
// number, the IP identifier and the checksums, a segment longer than the
// first of the run, or any frame after a shorter one or one with PSH (which
// is joined as the last). Frames with FIN, SYN, RST, URG or CWR, without
// data, with IP options or fragmented are never joined; like frames that
// are not TCP at all, they go out as they are, after whatever their flow
// held. Frames given to Add must stay valid until Flush returns.
class Coalescer {
 public:
  // One packet to write: its header, then its pieces in order.
  struct Packet {
    std::array<std::uint8_t, VnetHeader::kSize> header{};
    std::span<const base::ByteView> pieces;
    // When a joined segment is refused, the frames it was made of, each to
    // be written alone with an empty header.
    std::span<const base::ByteView> frames;
  };
  using Writer = std::function<void(const Packet&)>;

  // Flows held at once; a new flow beyond them sends the oldest out.
  static constexpr std::size_t kMaxFlows = 8;
  // Frames joined into one segment at most.
  static constexpr std::size_t kMaxFrames = 64;

  void Add(base::ByteView frame, const Writer& write);
  // Sends out everything held.
  void Flush(const Writer& write);

 private:
  struct Flow {
    std::array<std::uint8_t, 8> ips{};    // source and destination address
    std::array<std::uint8_t, 4> ports{};  // source and destination port
    std::size_t header_len = 0;           // Ethernet, IPv4 and TCP headers
    std::array<std::uint8_t, 14 + 20 + 60> header{};
    std::size_t mss = 0;  // payload of the first frame
    std::uint32_t next_seq = 0;
    std::size_t payload = 0;
    bool ended = false;
    bool push = false;
    std::vector<base::ByteView> frames;
    std::vector<base::ByteView> pieces;  // the header, then each payload
  };
  void Send(Flow& flow, const Writer& write);
  void Start(Flow& flow, base::ByteView frame, std::size_t header_len, std::size_t payload);

  std::vector<Flow> flows_;
};

}  // namespace tap
