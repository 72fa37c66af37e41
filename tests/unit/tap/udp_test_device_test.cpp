// The test-only device over loopback UDP: only a loopback peer is taken, it
// announces itself, and frames cross whole in both directions.
#include <gtest/gtest.h>

#include <array>

#include "net/udp.h"
#include "support/tap/udp_test_device.h"
#include "tap/constants.h"
#include "tap/device.h"

namespace {

TEST(UDPTestDevice, RefusesAnythingButLoopback) {
  const tap::Config cfg{"tq0", "10.88.0.5/24", 0};
  for (const char* target :
       {"udp:192.168.1.2:4000", "udp:0.0.0.0:4000", "tcp:127.0.0.1:4000", "udp:127.0.0.1", "udp:127.0.0.1:0",
        "udp:[::1]:4000", "127.0.0.1:4000", "udp:localhost:4000"}) {
    auto dev = tap::OpenUDPTestDevice(target, cfg);
    ASSERT_FALSE(dev.has_value()) << target;
    EXPECT_TRUE(dev.error().Text().find("expected udp:127.0.0.1:PORT") != std::string_view::npos)
        << dev.error().Text();
  }
}

TEST(UDPTestDevice, FramesCrossWhole) {
  auto helper = net::UDPConn::Listen(net::UDPAddr{net::IP::V4(127, 0, 0, 1), 0});
  ASSERT_TRUE(helper.has_value());
  const std::string target = "udp:" + (*helper)->LocalAddr().ToString();
  auto dev = tap::OpenUDPTestDevice(target, tap::Config{"tq0", "10.88.0.5/24", 0});
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  EXPECT_EQ((*dev)->MTU(), 1400);

  std::array<std::uint8_t, 2048> buf{};
  net::UDPAddr from;
  base::Token within = base::Token::Root().WithTimeout(std::chrono::seconds(5));
  // The device announces its address: 4 bytes and the prefix length.
  auto hello = (*helper)->ReadFrom(buf, &from, within);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*hello)),
            (base::Bytes{10, 88, 0, 5, 24}));

  const base::Bytes frame(60, 0xAB);
  ASSERT_TRUE((*dev)->WriteFrame(within, frame).ok());
  auto got = (*helper)->ReadFrom(buf, &from, within);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got)), frame);

  // Datagrams shorter than an Ethernet header are skipped; the next frame
  // is returned.
  ASSERT_TRUE((*helper)->WriteTo({}, from).ok());
  ASSERT_TRUE((*helper)->WriteTo(base::Bytes(13, 1), from).ok());
  const base::Bytes back(1514, 0x5A);
  ASSERT_TRUE((*helper)->WriteTo(back, from).ok());
  auto read = (*dev)->ReadFrame(within);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(*read, back);

  // A new address is announced too.
  ASSERT_TRUE(tap::SetCIDR(**dev, "10.88.0.9/25").ok());
  auto moved = (*helper)->ReadFrom(buf, &from, within);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*moved)),
            (base::Bytes{10, 88, 0, 9, 25}));

  ASSERT_TRUE((*dev)->Close().ok());
  EXPECT_TRUE(base::Is((*dev)->ReadFrame(within).error(), tap::ErrClosed));
  EXPECT_TRUE(base::Is((*dev)->WriteFrame(within, frame), tap::ErrClosed));
}

}  // namespace
