// The MSS clamp on frames: which segments it rewrites, where it finds the
// option, and that the checksum it mends is the one a receiver computes.
#include <gtest/gtest.h>

#include "client/internal/mss.h"
#include "support/tap/frames.h"

namespace client {
namespace {

constexpr taptest::IP4 kA = {10, 88, 0, 1};
constexpr taptest::IP4 kB = {10, 88, 0, 2};

// The TCP checksum over the IPv4 pseudo-header and the segment: 0 for a
// segment that carries a correct one.
std::uint16_t TCPChecksumOf(const base::Bytes& frame) {
  const std::uint8_t* ip = frame.data() + 14;
  const std::size_t ihl = (ip[0] & 0x0F) * 4;
  const std::size_t len = base::U16BE(ip + 2) - ihl;
  base::Bytes pseudo(12 + len);
  std::copy_n(ip + 12, 8, pseudo.begin());
  pseudo[9] = 6;
  base::PutU16BE(pseudo.data() + 10, static_cast<std::uint16_t>(len));
  std::copy_n(ip + ihl, len, pseudo.begin() + 12);
  return taptest::InternetChecksum(pseudo);
}

// A TCP segment with `flags` and `options` (padded with end-of-options to
// a multiple of 4) and a few payload bytes, with a correct checksum.
base::Bytes TCPSegment(std::uint8_t flags, base::Bytes options, std::uint16_t ethertype = taptest::kEthIPv4,
                       std::uint16_t fragment = 0, std::uint8_t protocol = 6) {
  while (options.size() % 4 != 0) options.push_back(0);
  base::Bytes t(20 + options.size() + 3);
  base::PutU16BE(t.data(), 50000);
  base::PutU16BE(t.data() + 2, 7777);
  t[12] = static_cast<std::uint8_t>(((20 + options.size()) / 4) << 4);
  t[13] = flags;
  base::PutU16BE(t.data() + 14, 64240);
  std::copy(options.begin(), options.end(), t.begin() + 20);
  t[t.size() - 3] = 'a';
  t[t.size() - 2] = 'b';
  t[t.size() - 1] = 'c';
  taptest::IPv4Header h;
  h.protocol = protocol;
  h.src = kA;
  h.dst = kB;
  h.fragment = fragment;
  base::Bytes frame =
      taptest::Ethernet(taptest::kPeerMAC, taptest::kBroadcastMAC, ethertype, taptest::IPv4Packet(h, t));
  base::PutU16BE(frame.data() + 14 + 20 + 16, 0);
  base::PutU16BE(frame.data() + 14 + 20 + 16, TCPChecksumOf(frame));
  return frame;
}

base::Bytes MSS(std::uint16_t v) {
  return {2, 4, static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
base::Bytes Cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr std::uint8_t kSYN = 0x02;
constexpr std::uint8_t kSYNACK = 0x12;
constexpr std::uint8_t kACK = 0x10;
const base::Bytes kNOP = {1};
const base::Bytes kWScale = {3, 3, 7};
const base::Bytes kSACKOK = {4, 2};
const base::Bytes kTimestamps = {8, 10, 1, 2, 3, 4, 5, 6, 7, 8};

TEST(MSSClampTest, OverheadComesFromTheRelayPathsHeaders) {
  EXPECT_EQ(kRelayPathOverhead, 193u);
  EXPECT_EQ(kClampedMSS, 1253);
  // A full segment at the clamp, framed and wrapped for the relay, is one
  // whole underlay packet.
  EXPECT_EQ(kClampedMSS + 20u + 20u + kEthernetHeaderSize + kRelayPathOverhead, kUnderlayMTU);
}

TEST(MSSClampTest, RewritesTheOptionWhereverItIsAndMendsTheChecksum) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    base::Bytes options;
    std::size_t at;  // offset of the MSS value inside the TCP header
  };
  const std::vector<Case> cases = {
      {"SYN, MSS first", kSYN, MSS(1360), 22},
      {"SYN-ACK, MSS first", kSYNACK, MSS(1460), 22},
      {"after one NOP (odd offset)", kSYN, Cat({kNOP, MSS(1360)}), 23},
      {"after window scale (odd offset)", kSYN, Cat({kWScale, MSS(1460)}), 25},
      {"as the kernel orders them", kSYN, Cat({MSS(1360), kSACKOK, kTimestamps, kNOP, kWScale}), 22},
      {"after timestamps and SACK", kSYNACK, Cat({kNOP, kNOP, kTimestamps, kSACKOK, MSS(8960)}), 36},
      {"maximum value", kSYN, MSS(65535), 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes frame = TCPSegment(c.flags, c.options);
    ASSERT_EQ(TCPChecksumOf(frame), 0);
    const base::Bytes before = frame;
    EXPECT_TRUE(clampMSS(frame));
    const std::uint8_t* tcp = frame.data() + 34;
    EXPECT_EQ(base::U16BE(tcp + c.at), kClampedMSS);
    EXPECT_EQ(TCPChecksumOf(frame), 0) << "the receiver would drop the segment";
    // Nothing else moved: only the option's value and the checksum.
    for (std::size_t i = 0; i < frame.size(); ++i) {
      if (i == 34 + 16 || i == 34 + 17 || i == 34 + c.at || i == 34 + c.at + 1) continue;
      EXPECT_EQ(frame[i], before[i]) << "byte " << i;
    }
    // A second pass finds nothing to do.
    EXPECT_FALSE(clampMSS(frame));
  }
}

TEST(MSSClampTest, LeavesEverythingElseAlone) {
  struct Case {
    const char* name;
    base::Bytes frame;
  };
  base::Bytes short_ip = TCPSegment(kSYN, MSS(1460));
  base::PutU16BE(short_ip.data() + 16, 200);                   // IPv4 total length beyond the frame
  base::Bytes bad_option = TCPSegment(kSYN, {2, 0, 5, 0xB4});  // length 0: the walk stops
  base::Bytes past_header = TCPSegment(kSYN, {1, 1, 2, 8});    // claims to run past the header
  const std::vector<Case> cases = {
      {"MSS already smaller", TCPSegment(kSYN, MSS(536))},
      {"MSS exactly at the clamp", TCPSegment(kSYN, MSS(kClampedMSS))},
      {"no MSS option", TCPSegment(kSYN, Cat({kNOP, kWScale, kSACKOK}))},
      {"no options at all", TCPSegment(kSYN, {})},
      {"MSS after end of options", TCPSegment(kSYN, Cat({{0, 0, 0, 0}, MSS(1460)}))},
      {"not a SYN", TCPSegment(kACK, MSS(1460))},
      {"IPv6 EtherType", TCPSegment(kSYN, MSS(1460), taptest::kEthIPv6)},
      {"later fragment", TCPSegment(kSYN, MSS(1460), taptest::kEthIPv4, 0x0010)},
      {"UDP with the same bytes", TCPSegment(kSYN, MSS(1460), taptest::kEthIPv4, 0, 17)},
      {"truncated IPv4", short_ip},
      {"option of length 0", bad_option},
      {"option past the header", past_header},
      {"ARP", taptest::ARPFrame(1, taptest::kPeerMAC, kA, kB)},
      {"runt", base::Bytes(20, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Bytes frame = c.frame;
    EXPECT_FALSE(clampMSS(frame));
    EXPECT_EQ(frame, c.frame);
  }
}

TEST(MSSClampTest, ACarriedChecksumOfZeroIsMendedLikeAnyOther) {
  // Search for a segment whose checksum field holds 0 (valid in TCP) and
  // clamp it: one's complement has two zeros, and the mend must not pick
  // the wrong one.
  for (std::uint16_t window = 0; window < 65535; ++window) {
    base::Bytes frame = TCPSegment(kSYN, MSS(1460));
    base::PutU16BE(frame.data() + 34 + 14, window);
    base::PutU16BE(frame.data() + 34 + 16, 0);
    base::PutU16BE(frame.data() + 34 + 16, TCPChecksumOf(frame));
    if (base::U16BE(frame.data() + 34 + 16) != 0) continue;
    ASSERT_TRUE(clampMSS(frame));
    EXPECT_EQ(TCPChecksumOf(frame), 0);
    return;
  }
  GTEST_SKIP() << "no window value gives a zero checksum";
}

}  // namespace
}  // namespace client
