/*
 * Checks the text forms of IP addresses, host:port pairs and CIDR prefixes, both accepted and
 * refused. Each test feeds literals to the parsers and compares the result or its printed form, so
 * no socket or lookup is involved.
 */
#include "net/address.h"

#include <gtest/gtest.h>

namespace {

TEST(Address, ParseAndFormatIP) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: must fail
  };
  // Output is canonical, not an echo: hex turns lowercase, and of two equally long zero runs only
  // the first shrinks, so 2001:db8:0:0:1:0:0:1 prints as 2001:db8::1:0:0:1.
  const Case cases[] = {
      {"10.88.0.7", "10.88.0.7"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "::1"},
      {"::", "::"},
      {"fe80::1", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:DB8::", "2001:db8::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3.4.", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {"12345::", nullptr},
      {"", nullptr},
      {"localhost", nullptr},
  };
  for (const Case& c : cases) {
    auto ip = net::ParseIP(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(ip.has_value()) << c.in;
    } else {
      // Must be ASSERT, since the next line dereferences the result; a failure here also skips the
      // remaining cases.
      ASSERT_TRUE(ip.has_value()) << c.in;
      EXPECT_EQ(ip->ToString(), c.want);
    }
  }
}

TEST(Address, MappedIPv4Unmaps) {
  auto ip = net::ParseIP("::ffff:10.0.0.1");
  ASSERT_TRUE(ip.has_value());
  EXPECT_TRUE(ip->Is4In6OrV4());
  EXPECT_EQ(ip->Unmap(), net::IP::V4(10, 0, 0, 1));
}

TEST(Address, HostPort) {
  std::string h, p;
  // The result is an error, so false means success and h and p are filled.
  EXPECT_FALSE(net::SplitHostPort("[::1]:5", &h, &p));
  EXPECT_EQ(h, "::1");
  EXPECT_EQ(p, "5");
  EXPECT_FALSE(net::SplitHostPort("example.org:9000", &h, &p));
  EXPECT_EQ(h, "example.org");
  // Without brackets, the colons of an IPv6 address cannot be told from a port separator.
  EXPECT_TRUE(net::SplitHostPort("::1", &h, &p));
  EXPECT_TRUE(net::SplitHostPort("host", &h, &p));
  EXPECT_TRUE(net::SplitHostPort("[::1]", &h, &p));
  EXPECT_EQ(net::JoinHostPort("::1", "27015"), "[::1]:27015");
  auto a = net::ParseUDPAddr("[2001:db8::1]:27016");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ToString(), "[2001:db8::1]:27016");
  // One past 65535, the largest 16-bit port.
  EXPECT_FALSE(net::ParseUDPAddr("1.2.3.4:65536").has_value());
}

TEST(Address, Prefix) {
  auto p = net::ParsePrefix("10.88.0.7/24");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Network(), net::IP::V4(10, 88, 0, 0));
  EXPECT_TRUE(p->Contains(net::IP::V4(10, 88, 0, 254)));
  EXPECT_FALSE(p->Contains(net::IP::V4(10, 88, 1, 1)));
  EXPECT_EQ(net::ParsePrefix("10.88.0.7").error().Text(), "invalid CIDR address: 10.88.0.7");
  EXPECT_FALSE(net::ParsePrefix("10.88.0.7/33").has_value());
  EXPECT_TRUE(net::ParsePrefix("fe80::1/64").has_value());
}

}  // namespace
