// The game-port filter: a table of frames that a LAN game and Windows put on
// the adapter, every truncation of a good frame, and the wrapper that applies
// the filter to reads and writes of a device.
#include "tap/filter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/tap/frames.h"
#include "tap/memory_device.h"

namespace {

using base::Bytes;
using taptest::IP4;

// Two hosts of the tunnel subnet; most rows send from kA to kB, so that a row differs from an
// allowed frame in the one property it is about.
constexpr IP4 kA = {10, 88, 0, 2};
constexpr IP4 kB = {10, 88, 0, 3};
constexpr IP4 kTunnelBcast = {10, 88, 0, 255};
constexpr IP4 kAllOnes = {255, 255, 255, 255};
constexpr IP4 kZero = {0, 0, 0, 0};
constexpr IP4 kLAN = {192, 168, 0, 9};
constexpr IP4 kOtherLAN = {192, 168, 1, 2};
// Differs from the tunnel addresses in the third octet only, so a subnet check with a mask wider
// than 24 bits would wrongly let it through.
constexpr IP4 kNextSubnet = {10, 88, 1, 3};

// In network order 8086 is the bytes 0x1F 0x96, which is how the short TCP row below spells its
// source port.
constexpr std::uint16_t kGame = 8086;
constexpr std::uint16_t kGame2 = 8088;

// 445 is listed as a game port on purpose: it must not open TCP file sharing.
tap::Filter GameFilter() { return tap::NewFilter({kGame, kGame2, 445}); }

// Takes the frame by value, so patching one row leaves the shared base frame intact for the
// others. The offset is not checked and must lie inside the frame.
Bytes WithByte(Bytes f, std::size_t at, std::uint8_t v) {
  f[at] = v;
  return f;
}

// Writes in network byte order and needs two bytes from the offset on. Offsets count from the
// start of the Ethernet header, which is 14 bytes long: 12 is the EtherType, 16 the IPv4 total
// length or the ARP protocol type, and 20 the ARP operation.
Bytes WithU16(Bytes f, std::size_t at, std::uint16_t v) {
  base::PutU16BE(f.data() + at, v);
  return f;
}

// Appends zeros after the packet, as Ethernet does with short frames; the lengths inside the
// packet are not touched.
Bytes Padded(Bytes f, std::size_t to) {
  f.resize(to, 0);
  return f;
}

// Shortens the frame without correcting its length fields, so the headers still promise the bytes
// that are gone.
Bytes Cut(Bytes f, std::size_t n) {
  f.resize(n);
  return f;
}

struct Case {
  std::string name;
  Bytes frame;
  bool allow;
};

// Every row is judged by itself, so their order does not matter; the comments inside only group
// them.
std::vector<Case> Cases() {
  // The good frame that the malformed rows are made from. As it passes unmodified, a refusal of a
  // patched copy comes from the patch.
  const Bytes game_bcast = taptest::UDPFrame(kA, 50000, kAllOnes, kGame);
  const Bytes arp_probe = taptest::ARPFrame(1, taptest::kPeerMAC, kZero, {10, 88, 0, 7});
  const Bytes arp_request = taptest::ARPFrame(1, taptest::kPeerMAC, kA, kB);
  // Options lengthen the IPv4 header and move the UDP ports back, so this frame passes only if the
  // ports are located through the header length.
  taptest::IPv4Header with_options;
  with_options.options = 4;
  // The first fragment holds the real UDP header and is judged by its ports. A later one holds
  // only payload there, and the bytes that look like ports in the test frame must not be believed.
  taptest::IPv4Header first_fragment;
  first_fragment.fragment = 0x2000;  // more fragments, offset 0
  taptest::IPv4Header second_fragment;
  second_fragment.fragment = 185;  // offset 1480 bytes, last fragment

  return {
      // Game traffic.
      {"game broadcast to 255.255.255.255", game_bcast, true},
      {"game broadcast to 10.88.0.255", taptest::UDPFrame(kA, 50000, kTunnelBcast, kGame2), true},
      {"game unicast from a game port", taptest::UDPFrame(kA, kGame, kB, 40000), true},
      {"game port from outside the subnet", taptest::UDPFrame(kLAN, 40000, kB, kGame), true},
      {"game datagram with IPv4 options",
       taptest::UDPFrame(kA, 50000, kB, kGame, base::AsBytes("x"), taptest::kBroadcastMAC, taptest::kPeerMAC,
                         with_options),
       true},
      {"Ethernet padding after the packet is ignored", Padded(taptest::UDPFrame(kA, 1, kB, kGame), 128),
       true},
      {"unicast between tunnel addresses", taptest::UDPFrame(kA, 40000, kB, 40001), true},
      {"other broadcast to 255.255.255.255", taptest::UDPFrame(kA, 40000, kAllOnes, 40001), true},

      // Windows noise, UDP.
      {"NetBIOS name broadcast", taptest::UDPFrame(kA, 137, kTunnelBcast, 137), false},
      {"NetBIOS source to a game port", taptest::UDPFrame(kA, 137, kTunnelBcast, kGame), true},
      {"NetBIOS datagram", taptest::UDPFrame(kA, 138, kTunnelBcast, 138), false},
      {"NetBIOS session over UDP", taptest::UDPFrame(kA, 40000, kB, 139), false},
      {"LLMNR", taptest::UDPFrame(kA, 50001, {224, 0, 0, 252}, 5355), false},
      {"mDNS", taptest::UDPFrame(kA, 5353, {224, 0, 0, 251}, 5353), false},
      {"mDNS answer to a client port", taptest::UDPFrame(kA, 5353, kB, 40000), false},
      {"SSDP", taptest::UDPFrame(kA, 50002, {239, 255, 255, 250}, 1900), false},
      {"DHCP discover beats broadcast", taptest::UDPFrame(kZero, 68, kAllOnes, 67), false},
      {"DNS inside the subnet", taptest::UDPFrame(kA, 50003, kB, 53), false},
      {"UDP to 445 when 445 is a game port", taptest::UDPFrame(kA, 40000, kB, 445), true},

      // Addresses outside the tunnel subnet.
      {"UDP to a LAN address", taptest::UDPFrame(kA, 40000, kLAN, 40001), false},
      {"UDP to the next subnet", taptest::UDPFrame(kA, 40000, kNextSubnet, 40001), false},
      {"UDP from a LAN address", taptest::UDPFrame(kLAN, 40000, kB, 40001), false},
      {"UDP to a multicast group", taptest::UDPFrame(kA, 40000, {239, 1, 2, 3}, 40001), false},

      // TCP.
      {"TCP between tunnel addresses", taptest::TCPFrame(kA, 50000, kB, 3389), true},
      {"TCP to SMB even as a game port", taptest::TCPFrame(kA, 50000, kB, 445), false},
      {"TCP from NetBIOS session", taptest::TCPFrame(kA, 139, kB, 50000), false},
      {"TCP to a game port outside", taptest::TCPFrame(kA, 50000, kLAN, kGame), false},
      {"TCP with fewer than 4 payload bytes", taptest::IPFrame(6, kA, kB, Bytes{0x1f, 0x96, 0x1f}), false},

      // ICMP and other protocols.
      {"ICMP echo between tunnel addresses", taptest::IPFrame(1, kA, kB, Bytes{8, 0, 0, 0, 0, 1, 0, 1}),
       true},
      {"ICMP echo to a LAN address", taptest::IPFrame(1, kA, kLAN, Bytes{8, 0, 0, 0, 0, 1, 0, 1}), false},
      {"IGMP report", taptest::IPFrame(2, kA, {224, 0, 0, 22}, Bytes(8, 0)), false},
      {"GRE between tunnel addresses", taptest::IPFrame(47, kA, kB, Bytes(8, 0)), false},

      // ARP.
      {"ARP probe from 0.0.0.0", arp_probe, true},
      {"ARP request inside the subnet", arp_request, true},
      {"ARP reply inside the subnet", taptest::ARPFrame(2, taptest::kPeerMAC, kA, kB, taptest::kPeerMAC),
       true},
      {"ARP padded to the Ethernet minimum", Padded(arp_request, 60), true},
      {"ARP from a LAN address", taptest::ARPFrame(1, taptest::kPeerMAC, kOtherLAN, {10, 88, 0, 7}), false},
      {"ARP for a LAN address", taptest::ARPFrame(1, taptest::kPeerMAC, kA, kLAN), false},
      {"ARP of 41 bytes", Cut(arp_request, 41), false},
      {"ARP with operation 3", WithU16(arp_request, 20, 3), false},
      {"ARP with hardware type 6", WithU16(arp_request, 14, 6), false},
      {"ARP for IPv6 protocol", WithU16(arp_request, 16, 0x86DD), false},
      {"ARP with hardware length 8", WithByte(arp_request, 18, 8), false},
      {"ARP with protocol length 16", WithByte(arp_request, 19, 16), false},

      // Not IPv4, or not parsable as such.
      {"IPv6 frame",
       taptest::Ethernet(taptest::kBroadcastMAC, taptest::kPeerMAC, taptest::kEthIPv6, Bytes(60, 0)), false},
      {"VLAN-tagged game broadcast", WithU16(game_bcast, 12, taptest::kEthVLAN), false},
      {"version 6 under the IPv4 EtherType", WithByte(game_bcast, 14, 0x65), false},
      {"header length below 20", WithByte(game_bcast, 14, 0x44), false},
      {"header length beyond the frame", WithByte(Cut(game_bcast, 40), 14, 0x4F), false},
      {"total length beyond the frame",
       WithU16(game_bcast, 16, static_cast<std::uint16_t>(game_bcast.size())), false},
      {"total length below the header", WithU16(game_bcast, 16, 19), false},
      {"UDP header cut by the total length", WithU16(game_bcast, 16, 27), false},
      {"first fragment of a game datagram",
       taptest::UDPFrame(kA, 50000, kAllOnes, kGame, base::AsBytes("x"), taptest::kBroadcastMAC,
                         taptest::kPeerMAC, first_fragment),
       true},
      {"second fragment of a game datagram",
       taptest::UDPFrame(kA, 50000, kAllOnes, kGame, base::AsBytes("x"), taptest::kBroadcastMAC,
                         taptest::kPeerMAC, second_fragment),
       false},
      {"33-byte frame", Cut(game_bcast, 33), false},
      {"empty frame", Bytes{}, false},
  };
}

TEST(Filter, Decisions) {
  const tap::Filter filter = GameFilter();
  for (const Case& c : Cases()) {
    // Prints the name and the bytes, as one loop serves all rows and the line number would not
    // tell them apart.
    EXPECT_EQ(filter.Allow(c.frame), c.allow) << c.name << ": " << base::HexEncode(c.frame);
  }
}

// Every frame cut anywhere before the end of its packet is refused, whatever
// the cut leaves looking valid.
TEST(Filter, EveryTruncationIsRejected) {
  const tap::Filter filter = GameFilter();
  // One frame for each protocol the filter lets through. None has padding added, so every cut
  // takes away bytes of the packet itself.
  const std::vector<Bytes> good = {
      taptest::UDPFrame(kA, 50000, kAllOnes, kGame),
      taptest::TCPFrame(kA, 50000, kB, 3389),
      taptest::IPFrame(1, kA, kB, Bytes{8, 0, 0, 0, 0, 1, 0, 1}),
      taptest::ARPFrame(1, taptest::kPeerMAC, kA, kB),
  };
  for (const Bytes& frame : good) {
    // The full frame has to pass first; otherwise the refusals below would prove nothing about the
    // cut.
    ASSERT_TRUE(filter.Allow(frame)) << base::HexEncode(frame);
    // Runs from the empty frame to one byte short of the full one. The view shortens what the
    // filter sees without copying or altering the frame.
    for (std::size_t n = 0; n < frame.size(); ++n) {
      EXPECT_FALSE(filter.Allow(base::ByteView(frame).first(n))) << n << " of " << base::HexEncode(frame);
    }
  }
}

TEST(Filter, PortsSkipZeroAndCollapseDuplicates) {
  // Unsorted, with a zero and a repeated 8088; the filter is expected to return the ports in
  // ascending order, each once, with the highest possible port kept.
  const std::vector<std::uint16_t> ports = {8088, 0, 8086, 8088, 65535};
  const tap::Filter filter = tap::NewFilter(ports);
  EXPECT_EQ(filter.Ports(), (std::vector<std::uint16_t>{8086, 8088, 65535}));
  EXPECT_FALSE(filter.IsGamePort(0));
  // Without game ports, only the subnet and broadcast rules remain.
  const tap::Filter none = tap::NewFilter({});
  // The same kind of datagram passes in the table, where 8086 is a game port. Without that, its
  // sender outside the subnet decides.
  EXPECT_FALSE(none.Allow(taptest::UDPFrame(kLAN, 40000, kB, kGame)));
  EXPECT_TRUE(none.Allow(taptest::UDPFrame(kA, 50000, kAllOnes, kGame)));
}

class FilteredTest : public ::testing::Test {
 protected:
  // The wrapper works on dev_ itself, so dev_ is declared before it: members are built in that
  // order and destroyed in reverse.
  FilteredTest() : dev_("tq0", 1300), filtered_(dev_, GameFilter()) {}

  tap::MemoryDevice dev_;
  tap::Filtered filtered_;
  base::Token token_;
};

TEST_F(FilteredTest, ReadSkipsRejectedFrames) {
  const Bytes netbios = taptest::UDPFrame(kA, 137, kTunnelBcast, 137);
  const Bytes ipv6 =
      taptest::Ethernet(taptest::kBroadcastMAC, taptest::kPeerMAC, taptest::kEthIPv6, Bytes(60));
  const Bytes game = taptest::UDPFrame(kA, 50000, kAllOnes, kGame);
  // These calls return an error that is false on success, so ASSERT_FALSE means the frame was
  // queued. The two unwanted frames go in ahead of the good one.
  ASSERT_FALSE(dev_.Inject(netbios));
  ASSERT_FALSE(dev_.Inject(ipv6));
  ASSERT_FALSE(dev_.Inject(game));

  // A single call has to pass over both refused frames and come back with the third, not with an
  // error or an empty frame for each one skipped.
  auto got = filtered_.ReadFrame(token_);
  ASSERT_TRUE(got.has_value()) << got.err().Text();
  EXPECT_EQ(*got, game);

  // The wrapped device's errors come through unchanged.
  ASSERT_FALSE(dev_.Inject(netbios));
  // Closing the wrapper closes the device too. The refused frame still queued must not surface,
  // and the read ends with the device's own error.
  ASSERT_FALSE(filtered_.Close());
  EXPECT_TRUE(base::Is(filtered_.ReadFrame(token_).err(), tap::ErrClosed));
}

TEST_F(FilteredTest, WriteDropsRejectedFramesAsWritten) {
  const Bytes smb = taptest::TCPFrame(kA, 50000, kB, 445);
  const Bytes game = taptest::UDPFrame(kA, 50000, kTunnelBcast, kGame);
  // A refused frame reports success to the caller, exactly like the accepted one below; the
  // difference shows only in what the device has received.
  EXPECT_FALSE(filtered_.WriteFrame(token_, smb));
  EXPECT_FALSE(filtered_.WriteFrame(token_, game));
  EXPECT_EQ(dev_.Written(), std::vector<Bytes>{game});

  ASSERT_FALSE(filtered_.Close());
  EXPECT_TRUE(base::Is(filtered_.WriteFrame(token_, game), tap::ErrClosed));
  // Filtering is never a device failure, closed or not.
  EXPECT_FALSE(filtered_.WriteFrame(token_, smb));
}

TEST_F(FilteredTest, ForwardsNameAndMTU) {
  EXPECT_EQ(filtered_.Name(), "tq0");
  EXPECT_EQ(filtered_.MTU(), 1300);
  // The other way to build a wrapper: from a list of ports, with the filter made inside.
  auto made = tap::NewFiltered(dev_, std::vector<std::uint16_t>{kGame});
  // Compares addresses: the wrapper refers to the caller's device and holds no copy, so the device
  // must outlive it.
  EXPECT_EQ(&made->device(), &dev_);
  EXPECT_EQ(made->filter().Ports(), std::vector<std::uint16_t>{kGame});
}

}  // namespace
