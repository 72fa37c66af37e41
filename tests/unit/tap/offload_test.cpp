// Segmentation of offloaded TCP segments into frames and the joining of
// frames back into segments, against frames built here byte by byte: every
// header field, both checksums and the payload are checked on the way out,
// and a joined segment's partial checksum is completed the way the kernel
// completes it before it is checked too.
#include "tap/offload.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "support/tap/frames.h"

namespace tap {
namespace {

using base::Bytes;
using taptest::InternetChecksum;

constexpr taptest::IP4 kA = {10, 88, 0, 1};
constexpr taptest::IP4 kB = {10, 88, 0, 2};
constexpr std::uint8_t kFIN = 0x01, kSYN = 0x02, kPSH = 0x08, kACK = 0x10, kURG = 0x20, kECE = 0x40,
                       kCWR = 0x80;

// The TCP checksum of an IPv4 frame (Ethernet first) as any receiver checks
// it: zero over the pseudo header and the whole segment means right.
bool TCPChecksumGood(base::ByteView frame) {
  const std::uint8_t* ip = frame.data() + 14;
  const std::size_t ihl = std::size_t{ip[0] & 0x0Fu} * 4;
  const std::size_t total = base::U16BE(ip + 2);
  Bytes pseudo(12);
  std::copy_n(ip + 12, 8, pseudo.begin());
  pseudo[9] = 6;
  base::PutU16BE(pseudo.data() + 10, static_cast<std::uint16_t>(total - ihl));
  pseudo.insert(pseudo.end(), ip + ihl, ip + total);
  return InternetChecksum(pseudo) == 0;
}

bool IPChecksumGood(base::ByteView frame) {
  const std::size_t ihl = std::size_t{frame[14] & 0x0Fu} * 4;
  return InternetChecksum(frame.subspan(14, ihl)) == 0;
}

struct Seg {
  std::uint32_t seq = 1000;
  std::size_t len = 100;
  std::uint8_t flags = kACK;
  std::uint8_t tos = 0;
  std::uint32_t ack = 5000;
  std::uint16_t sport = 40000;
  std::size_t options = 12;  // TCP option bytes (NOPs and a timestamp)
  std::uint16_t urgent = 0;
  std::uint16_t id = 7;
};

Bytes Payload(std::size_t len, std::uint32_t from) {
  Bytes p(len);
  for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<std::uint8_t>((from + i) * 31 + 7);
  return p;
}

// A TCP segment from kA to kB, with correct checksums; its payload bytes
// depend on their sequence numbers, so joined payloads can be checked.
Bytes TCP(const Seg& s) {
  Bytes t(20 + s.options);
  base::PutU16BE(t.data(), s.sport);
  base::PutU16BE(t.data() + 2, 5201);
  base::PutU32BE(t.data() + 4, s.seq);
  base::PutU32BE(t.data() + 8, s.ack);
  t[12] = static_cast<std::uint8_t>(((20 + s.options) / 4) << 4);
  t[13] = s.flags;
  base::PutU16BE(t.data() + 14, 502);
  base::PutU16BE(t.data() + 18, s.urgent);
  for (std::size_t i = 20; i < t.size(); ++i) t[i] = 1;
  if (s.options >= 12) {
    t[22] = 8;  // timestamps
    t[23] = 10;
    base::PutU32BE(t.data() + 24, 0x01020304);
  }
  const Bytes data = Payload(s.len, s.seq);
  t.insert(t.end(), data.begin(), data.end());
  Bytes ip = taptest::IPv4Packet({.protocol = 6, .src = kA, .dst = kB}, t);
  ip[1] = s.tos;
  base::PutU16BE(ip.data() + 4, s.id);
  base::PutU16BE(ip.data() + 6, 0x4000);  // DF
  base::PutU16BE(ip.data() + 10, 0);
  base::PutU16BE(ip.data() + 10, InternetChecksum(base::ByteView(ip).first(20)));
  Bytes frame = taptest::Ethernet(taptest::kPeerMAC, {0x02, 0, 0, 0, 0, 1}, taptest::kEthIPv4, ip);
  std::uint8_t* tcp = frame.data() + 34;
  base::PutU16BE(tcp + 16, 0);
  Bytes pseudo(12);
  std::copy_n(frame.data() + 26, 8, pseudo.begin());
  pseudo[9] = 6;
  base::PutU16BE(pseudo.data() + 10, static_cast<std::uint16_t>(t.size()));
  pseudo.insert(pseudo.end(), t.begin(), t.end());
  base::PutU16BE(tcp + 16, InternetChecksum(pseudo));
  return frame;
}

TEST(Offload, ChecksumSumsMatchTheWordByWordDefinition) {
  std::mt19937 rng(23);
  for (std::size_t len = 0; len < 300; ++len) {
    Bytes b(len);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    const std::uint16_t want = InternetChecksum(b);
    EXPECT_EQ(static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(0, b))), want) << len;
  }
  Bytes ones(65536, 0xFF);  // the largest sums must fold without loss
  EXPECT_EQ(static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(0, ones))), InternetChecksum(ones));
}

// What the kernel hands over for a segment it did not cut: the headers of
// the first segment and the whole payload.
Bytes Offloaded(const Seg& s, VnetHeader* h, std::uint16_t gso_size) {
  Bytes f = TCP(s);
  h->flags = VnetHeader::kNeedsChecksum;
  h->gso_type = VnetHeader::kGSOTCPv4;
  h->gso_size = gso_size;
  h->hdr_len = static_cast<std::uint16_t>(34 + 20 + s.options);
  h->csum_start = 34;
  h->csum_offset = 16;
  base::PutU16BE(f.data() + 50, 0x1234);  // partial: whatever the kernel left there
  return f;
}

TEST(Offload, SegmentsCutToTheLinkWithEveryHeaderAndChecksumRight) {
  struct Case {
    const char* name;
    std::size_t payload;
    std::uint16_t gso_size;
    std::size_t mtu;
    std::uint8_t flags;
    std::uint16_t urgent;
    std::size_t want_segments;
  };
  const Case cases[] = {
      {"last segment short, odd length", 4 * 1348 + 7, 1348, 1400, kACK | kPSH, 0, 5},
      {"exact multiple", 3 * 1348, 1348, 1400, kACK, 0, 3},
      {"FIN, PSH and CWR", 2 * 1348 + 1, 1348, 1400, kACK | kPSH | kFIN | kCWR, 0, 3},
      {"link smaller than the kernel's size", 3000, 1448, 1000, kACK, 0, 4},
      {"one segment", 500, 1348, 1400, kACK | kPSH, 0, 1},
      {"urgent data in the second segment", 3 * 1000, 1000, 1400, kACK | kURG, 1500, 3},
      {"largest segment", 65535 - 20 - 32, 1348, 1400, kACK | kECE, 0, 49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VnetHeader h;
    const Seg s{.seq = 0xFFFFF000u,
                .len = c.payload,
                .flags = c.flags,
                .options = 12,
                .urgent = c.urgent,
                .id = 0xFFFE};
    const Bytes in = Offloaded(s, &h, c.gso_size);
    std::vector<Bytes> out(2, Bytes(3000));  // reused buffers
    std::size_t n = 0;
    ASSERT_TRUE(Segment(h, in, c.mtu, out, &n));
    ASSERT_EQ(n, c.want_segments);
    Bytes joined;
    std::uint32_t seq = s.seq;
    for (std::size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      const Bytes& f = out[i];
      const std::uint8_t* ip = f.data() + 14;
      const std::uint8_t* tcp = ip + 20;
      ASSERT_LE(f.size() - 14, c.mtu);
      EXPECT_EQ(base::U16BE(ip + 2), f.size() - 14);
      EXPECT_EQ(base::U16BE(ip + 4), static_cast<std::uint16_t>(0xFFFE + i)) << "IP identifier";
      EXPECT_TRUE(IPChecksumGood(f));
      EXPECT_TRUE(TCPChecksumGood(f));
      EXPECT_EQ(base::U32BE(tcp + 4), seq) << "sequence number (wrapping)";
      EXPECT_TRUE(std::equal(f.begin(), f.begin() + 14, in.begin())) << "Ethernet header";
      EXPECT_TRUE(std::equal(tcp + 20, tcp + 32, in.begin() + 54)) << "options";
      const bool last = i + 1 == n;
      const std::uint8_t want_flags =
          static_cast<std::uint8_t>(c.flags & ~(last ? 0 : (kFIN | kPSH)) & ~(i == 0 ? 0 : kCWR));
      const std::size_t seg_payload = f.size() - 14 - 20 - 32;
      if ((c.flags & kURG) != 0) {
        const std::size_t off = seq - s.seq;
        if (c.urgent > off) {
          EXPECT_EQ(tcp[13], want_flags);
          EXPECT_EQ(base::U16BE(tcp + 18), c.urgent - off);
        } else {
          EXPECT_EQ(tcp[13], want_flags & ~kURG);
          EXPECT_EQ(base::U16BE(tcp + 18), 0);
        }
      } else {
        EXPECT_EQ(tcp[13], want_flags);
      }
      if (!last) {
        EXPECT_EQ(seg_payload, std::min<std::size_t>(c.gso_size, c.mtu - 52));
      }
      joined.insert(joined.end(), tcp + 32, tcp + 32 + seg_payload);
      seq += static_cast<std::uint32_t>(seg_payload);
    }
    EXPECT_EQ(joined, Payload(c.payload, s.seq));
  }
}

TEST(Offload, FramesThatAreNoSegmentGetTheirPartialChecksumCompleted) {
  // A UDP datagram and a small TCP segment whose checksums the kernel left
  // to the device; and one it checksummed itself, which stays as it is.
  Bytes udp = taptest::UDPFrame(kA, 8086, kB, 8086, Payload(33, 0));
  Bytes tcp = TCP({.len = 77});
  const Bytes whole = TCP({.len = 20});
  struct Case {
    Bytes frame;
    std::uint16_t start, offset;
    bool partial;
  };
  // The partial sum is the pseudo header's, as the kernel leaves it.
  const auto pseudo = [](const Bytes& f, std::uint8_t proto) {
    std::uint32_t sum = ChecksumAdd(0, base::ByteView(f).subspan(26, 8)) + proto + (f.size() - 34);
    return ChecksumFold(sum);
  };
  base::PutU16BE(udp.data() + 40, pseudo(udp, 17));
  base::PutU16BE(tcp.data() + 50, pseudo(tcp, 6));
  const Case cases[] = {{udp, 34, 6, true}, {tcp, 34, 16, true}, {whole, 0, 0, false}};
  for (const Case& c : cases) {
    VnetHeader h;
    h.flags = c.partial ? VnetHeader::kNeedsChecksum : 0;
    h.csum_start = c.start;
    h.csum_offset = c.offset;
    std::vector<Bytes> out;
    std::size_t n = 0;
    ASSERT_TRUE(Segment(h, c.frame, 1400, out, &n));
    ASSERT_EQ(n, 1u);
    if (c.offset == 6) {
      Bytes pseudo_udp(12);
      std::copy_n(out[0].data() + 26, 8, pseudo_udp.begin());
      pseudo_udp[9] = 17;
      base::PutU16BE(pseudo_udp.data() + 10, static_cast<std::uint16_t>(out[0].size() - 34));
      pseudo_udp.insert(pseudo_udp.end(), out[0].begin() + 34, out[0].end());
      EXPECT_EQ(InternetChecksum(pseudo_udp), 0);
    } else {
      EXPECT_TRUE(TCPChecksumGood(out[0]));
    }
  }
}

TEST(Offload, SegmentRefusesPacketsThatCannotBeWhatTheHeaderClaims) {
  VnetHeader gso;
  const Bytes tcp = Offloaded({.len = 3000}, &gso, 1348);
  const Bytes udp = taptest::UDPFrame(kA, 1, kB, 2, Payload(3000, 0));
  VnetHeader zero_size = gso;
  zero_size.gso_size = 0;
  VnetHeader udp_gso = gso;
  udp_gso.gso_type = 5;  // UDP segmentation, never enabled
  VnetHeader outside;
  outside.flags = VnetHeader::kNeedsChecksum;
  outside.csum_start = static_cast<std::uint16_t>(tcp.size() - 1);
  outside.csum_offset = 0;
  const struct {
    const char* name;
    VnetHeader h;
    Bytes frame;
  } cases[] = {
      {"UDP under a TCP segment header", gso, udp},
      {"headers cut short", gso, Bytes(tcp.begin(), tcp.begin() + 40)},
      {"segment size zero", zero_size, tcp},
      {"a kind never enabled", udp_gso, tcp},
      {"checksum place past the end", outside, tcp},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> out;
    std::size_t n = 0;
    EXPECT_FALSE(Segment(c.h, c.frame, 1400, out, &n)) << c.name;
    EXPECT_EQ(n, 0u) << c.name;
  }
}

// What a Coalescer wrote: each packet as the frame the kernel would see
// (header, pieces joined), and for joined ones the header.
struct Written {
  VnetHeader h;
  Bytes frame;
  std::size_t frames = 0;
};

std::vector<Written> Coalesce(const std::vector<Bytes>& in) {
  Coalescer c;
  std::vector<Written> out;
  const Coalescer::Writer w = [&](const Coalescer::Packet& p) {
    Written x;
    x.h = VnetHeader::Parse(p.header.data());
    for (base::ByteView piece : p.pieces) x.frame.insert(x.frame.end(), piece.begin(), piece.end());
    x.frames = p.frames.empty() ? 1 : p.frames.size();
    out.push_back(std::move(x));
  };
  for (const Bytes& f : in) c.Add(f, w);
  c.Flush(w);
  return out;
}

// The kernel's side of a joined segment: it completes the partial checksum
// over everything from csum_start on before the stack reads it.
Bytes Completed(const Written& w) {
  Bytes f = w.frame;
  if ((w.h.flags & VnetHeader::kNeedsChecksum) != 0) {
    const std::uint16_t sum =
        static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(0, base::ByteView(f).subspan(w.h.csum_start))));
    base::PutU16BE(f.data() + w.h.csum_start + w.h.csum_offset, sum);
  }
  return f;
}

TEST(Offload, JoinedSegmentsAreWhatTheKernelWouldHaveBuilt) {
  std::vector<Bytes> in;
  for (std::uint32_t i = 0; i < 5; ++i) {
    in.push_back(TCP({.seq = 1000 + i * 1348,
                      .len = i == 4 ? std::size_t{501} : std::size_t{1348},
                      .flags = static_cast<std::uint8_t>(kACK | (i == 4 ? kPSH : 0)),
                      .id = static_cast<std::uint16_t>(7 + i)}));
  }
  const std::vector<Written> out = Coalesce(in);
  ASSERT_EQ(out.size(), 1u);
  const Written& w = out[0];
  EXPECT_EQ(w.frames, 5u);
  EXPECT_EQ(w.h.gso_type, VnetHeader::kGSOTCPv4);
  EXPECT_EQ(w.h.gso_size, 1348);
  EXPECT_EQ(w.h.hdr_len, 14 + 20 + 32);
  EXPECT_EQ(w.h.csum_start, 34);
  EXPECT_EQ(w.h.csum_offset, 16);
  const Bytes f = Completed(w);
  EXPECT_EQ(base::U16BE(f.data() + 16), f.size() - 14);
  EXPECT_TRUE(IPChecksumGood(f));
  EXPECT_TRUE(TCPChecksumGood(f));
  EXPECT_EQ(base::U32BE(f.data() + 38), 1000u);
  EXPECT_EQ(f[47], kACK | kPSH);
  EXPECT_EQ(Bytes(f.begin() + 66, f.end()), Payload(4 * 1348 + 501, 1000));

  // Cut again, the joined segment gives back the frames it was made of
  // (but for the IP identifiers, which restart from the first's).
  std::vector<Bytes> again;
  std::size_t n = 0;
  ASSERT_TRUE(Segment(w.h, w.frame, 1400, again, &n));
  ASSERT_EQ(n, in.size());
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(again[i], in[i]) << i;
}

TEST(Offload, RunsEndWhereTheKernelWouldEndThem) {
  // Segments of one flow by index: sequence numbers follow from the index
  // (1000 bytes each) unless a case says otherwise.
  struct Frame {
    std::uint32_t index;
    std::size_t len = 1000;
    std::uint8_t flags = kACK;
    std::uint8_t tos = 0;
    std::uint32_t ack = 5000;
    std::uint16_t sport = 40000;
    std::size_t options = 12;
  };
  struct Case {
    const char* name;
    std::vector<Frame> in;
    std::vector<std::vector<std::uint32_t>> want;  // the indices in each written packet
  };
  const Case cases[] = {
      {"in order", {{0}, {1}, {2}}, {{0, 1, 2}}},
      {"out of order", {{0}, {2}, {1}, {3}}, {{0}, {2}, {1}, {3}}},
      {"a lost frame", {{0}, {1}, {3}, {4}}, {{0, 1}, {3, 4}}},
      {"the short one is last", {{0}, {1}, {2, 400}, {3}}, {{0, 1, 2}, {3}}},
      {"longer than the first", {{0, 500}, {1}}, {{0}, {1}}},
      {"PSH ends a run", {{0}, {1, 1000, kACK | kPSH}, {2}}, {{0, 1}, {2}}},
      {"FIN goes alone, after its flow", {{0}, {1}, {2, 1000, kACK | kFIN}}, {{0, 1}, {2}}},
      {"URG goes alone", {{0}, {1, 1000, kACK | kURG}, {2}}, {{0}, {1}, {2}}},
      {"CWR goes alone", {{0}, {1, 1000, kACK | kCWR}, {2}}, {{0}, {1}, {2}}},
      {"ECE on every frame joins", {{0, 1000, kACK | kECE}, {1, 1000, kACK | kECE}}, {{0, 1}}},
      {"ECE on one does not", {{0}, {1, 1000, kACK | kECE}}, {{0}, {1}}},
      {"a congestion mark splits", {{0}, {1, 1000, kACK, 3}, {2, 1000, kACK, 3}}, {{0}, {1, 2}}},
      {"a new acknowledgement splits", {{0}, {1, 1000, kACK, 0, 6000}}, {{0}, {1}}},
      {"no data goes alone", {{0}, {1, 0}, {1}}, {{0}, {1}, {1}}},
      {"SYN goes alone", {{0, 0, kSYN}}, {{0}}},
      {"different options split", {{0}, {1, 1000, kACK, 0, 5000, 40000, 0}}, {{0}, {1}}},
      {"flows interleaved",
       {{0}, {0, 1000, kACK, 0, 5000, 40001}, {1}, {1, 1000, kACK, 0, 5000, 40001}},
       {{0, 1}, {0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> in;
    for (const Frame& s : c.in) {
      in.push_back(TCP({.seq = 1000 + s.index * 1000,
                        .len = s.len,
                        .flags = s.flags,
                        .tos = s.tos,
                        .ack = s.ack,
                        .sport = s.sport,
                        .options = s.options}));
    }
    const std::vector<Written> out = Coalesce(in);
    ASSERT_EQ(out.size(), c.want.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
      SCOPED_TRACE(k);
      const Bytes f = Completed(out[k]);
      EXPECT_EQ(out[k].frames, c.want[k].size());
      EXPECT_TRUE(TCPChecksumGood(f));
      EXPECT_TRUE(IPChecksumGood(f));
      const std::uint32_t first = 1000 + c.want[k][0] * 1000;
      EXPECT_EQ(base::U32BE(f.data() + 38), first);
      if (c.want[k].size() > 1) {
        EXPECT_EQ(out[k].h.gso_type, VnetHeader::kGSOTCPv4);
      } else {
        EXPECT_EQ(out[k].h.flags, 0) << "a frame alone goes as it came";
      }
    }
  }
}

TEST(Offload, OtherFramesPassWithoutBreakingAHeldRun) {
  const Bytes udp = taptest::UDPFrame(kA, 8086, kB, 8086, Payload(40, 0));
  const Bytes arp = taptest::ARPFrame(1, taptest::kPeerMAC, kA, kB);
  Bytes options = TCP({.seq = 9999});
  // IP options: a frame that is never joined.
  {
    Bytes ip(options.begin() + 14, options.end());
    Bytes with(ip.begin(), ip.begin() + 20);
    with.insert(with.end(), {1, 1, 1, 1});
    with.insert(with.end(), ip.begin() + 20, ip.end());
    with[0] = 0x46;
    base::PutU16BE(with.data() + 2, static_cast<std::uint16_t>(with.size()));
    options = taptest::Ethernet(taptest::kPeerMAC, {0x02, 0, 0, 0, 0, 1}, taptest::kEthIPv4, with);
  }
  const std::vector<Written> out =
      Coalesce({TCP({.seq = 1000}), udp, arp, options, TCP({.seq = 1100}), TCP({.seq = 1200})});
  // The UDP and ARP frames leave the run alone; the frame with IP options
  // belongs to the flow, so what the flow held goes before it.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].frame, udp);
  EXPECT_EQ(out[1].frame, arp);
  EXPECT_EQ(base::U32BE(out[2].frame.data() + 38), 1000u);
  EXPECT_EQ(out[2].frames, 1u);
  EXPECT_EQ(out[3].frame, options);
  EXPECT_EQ(out[4].frames, 2u);
  EXPECT_EQ(base::U32BE(out[4].frame.data() + 38), 1100u);
}

TEST(Offload, PaddedFramesJoinWithoutThePadding) {
  Bytes a = TCP({.seq = 1000, .len = 4});
  Bytes b = TCP({.seq = 1004, .len = 4});
  a.resize(a.size() + 6, 0);  // Ethernet minimum-size padding
  b.resize(b.size() + 6, 0);
  const std::vector<Written> out = Coalesce({a, b});
  ASSERT_EQ(out.size(), 1u);
  const Bytes f = Completed(out[0]);
  EXPECT_EQ(f.size(), 66u + 8);
  EXPECT_TRUE(TCPChecksumGood(f));
}

}  // namespace
}  // namespace tap
