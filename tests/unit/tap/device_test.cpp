// Validation of the adapter settings, and the reading of the address texts
// handed to a running device.
#include "tap/device.h"

#include <gtest/gtest.h>

#include <string>

#include "tap/cidr.h"

namespace {

// Checks the adapter settings and the IPv4 CIDR parser on plain values, without opening a device.
// Most tests walk a table of inputs and compare texts, so the exact wording of the errors is fixed
// here as well as the verdict. A separate test compares error identities, which callers can branch
// on without reading the text.
struct ConfigCase {
  std::string name;
  std::string cidr;
  std::int64_t mtu;
  // Empty: valid.
  std::string want;
};

TEST(Config, Validate) {
  const ConfigCase cases[] = {
      {"tq0", "10.88.0.1/24", 0, ""},
      {"abcdefghijklmno", "10.88.0.1/24", 1400, ""},
      {"tq_lan-9", "10.88.0.254/24", 576, ""},
      {"Tap", "10.88.0.5/16", 65535, ""},
      {"tq0", "10.88.0.0/24", 1400, ""},
      {"tq0", "::ffff:10.88.0.5/120", 1400, ""},

      {"", "10.88.0.1/24", 0, "tap: name must be 1 to 15 characters"},
      {"abcdefghijklmnop", "10.88.0.1/24", 0, "tap: name must be 1 to 15 characters"},
      // Bytes are counted: two letters, four two-byte Cyrillic letters and six digits make 16.
      {"tqжжжж123456", "10.88.0.1/24", 0, "tap: name must be 1 to 15 characters"},
      {"0tq", "10.88.0.1/24", 0, "tap: name must start with a letter"},
      {"_tq", "10.88.0.1/24", 0, "tap: name must start with a letter"},
      {"жtq", "10.88.0.1/24", 0, "tap: name must start with a letter"},
      {"tq 0", "10.88.0.1/24", 0, "tap: name has an invalid character ' '"},
      {"tq.0", "10.88.0.1/24", 0, "tap: name has an invalid character '.'"},
      {"tq\t0", "10.88.0.1/24", 0, "tap: name has an invalid character '\\t'"},
      {"tqж", "10.88.0.1/24", 0, "tap: name has an invalid character 'ж'"},

      {"tq0", "10.88.0.5", 0, "tap: cidr: invalid CIDR address: 10.88.0.5"},
      {"tq0", "", 0, "tap: cidr: invalid CIDR address: "},
      {"tq0", "fd00::1/64", 0, "tap: cidr must be IPv4"},
      {"tq0", "192.168.1.5/24", 0, "tap: cidr must be inside 10.88.0.0/24"},
      {"tq0", "10.88.1.5/24", 0, "tap: cidr must be inside 10.88.0.0/24"},
      {"tq0", "10.89.0.5/8", 0, "tap: cidr must be inside 10.88.0.0/24"},

      {"tq0", "10.88.0.1/24", 575, "tap: mtu must be between 576 and 65535"},
      {"tq0", "10.88.0.1/24", 65536, "tap: mtu must be between 576 and 65535"},
      {"tq0", "10.88.0.1/24", -1, "tap: mtu must be between 576 and 65535"},

      // Only the first broken rule is reported.
      {"0tq", "fd00::1/64", 1, "tap: name must start with a letter"},
      {"tq0", "192.168.1.5/24", 1, "tap: cidr must be inside 10.88.0.0/24"},
  };
  for (const ConfigCase& c : cases) {
    const tap::Config config{c.name, c.cidr, c.mtu};
    // A valid config returns an error value with empty text, so this one comparison covers
    // accepted and refused rows.
    EXPECT_EQ(config.Validate().Text(), c.want) << c.name << " " << c.cidr << " " << c.mtu;
  }
}

TEST(Config, ValidateErrorsKeepTheirIdentity) {
  // Each config here breaks one rule and leaves the others intact; "1", for example, has a valid
  // length but starts with a digit.
  EXPECT_TRUE(base::Is(tap::Config{"", "10.88.0.1/24", 0}.Validate(), tap::ErrNameLength));
  EXPECT_TRUE(base::Is(tap::Config{"1", "10.88.0.1/24", 0}.Validate(), tap::ErrNameStart));
  EXPECT_TRUE(base::Is(tap::Config{"tq0", "fd00::1/64", 0}.Validate(), tap::ErrCIDRNotIPv4));
  EXPECT_TRUE(base::Is(tap::Config{"tq0", "10.0.0.1/24", 0}.Validate(), tap::ErrCIDROutsideSubnet));
  EXPECT_TRUE(base::Is(tap::Config{"tq0", "10.88.0.1/24", 70000}.Validate(), tap::ErrMTU));
  // The parse error stays reachable behind "tap: cidr: ".
  EXPECT_FALSE((tap::Config{"tq0", "bad", 0}.Validate().Cause().ok()));
}

TEST(Config, EffectiveMTU) {
  // 0 is replaced by 1400, and a set value such as 9000 comes back as given, not capped at the
  // default.
  EXPECT_EQ((tap::Config{"tq0", "10.88.0.1/24", 0}.EffectiveMTU()), 1400);
  EXPECT_EQ((tap::Config{"tq0", "10.88.0.1/24", 9000}.EffectiveMTU()), 9000);
}

TEST(IPv4CIDR, Parse) {
  struct Row {
    std::string text;
    std::string address;
    int bits;
    std::string mask, network, broadcast;
  };
  // For a mapped address the 96 leading IPv6 bits are taken off, so /120 becomes /24. With /25,
  // 130 lies in the upper half, giving network .128 and broadcast .255. /32 makes network and
  // broadcast equal the address. /0 is the other limit, where building the mask by shifting a
  // 32-bit value by 32 would be undefined in C++.
  const Row rows[] = {
      {"10.88.0.5/24", "10.88.0.5", 24, "255.255.255.0", "10.88.0.0", "10.88.0.255"},
      {"10.88.0.130/25", "10.88.0.130", 25, "255.255.255.128", "10.88.0.128", "10.88.0.255"},
      {"::ffff:10.88.0.5/120", "10.88.0.5", 24, "255.255.255.0", "10.88.0.0", "10.88.0.255"},
      {"192.0.2.1/32", "192.0.2.1", 32, "255.255.255.255", "192.0.2.1", "192.0.2.1"},
      {"192.0.2.1/0", "192.0.2.1", 0, "0.0.0.0", "0.0.0.0", "255.255.255.255"},
  };
  for (const Row& r : rows) {
    auto got = tap::ParseIPv4CIDR(r.text);
    // Has to stop the test, because got is dereferenced below and holds no value after a parse
    // error.
    ASSERT_TRUE(got.has_value()) << r.text << ": " << got.err().Text();
    EXPECT_EQ(got->AddressText(), r.address) << r.text;
    EXPECT_EQ(got->bits, r.bits) << r.text;
    EXPECT_EQ(tap::FormatIPv4(got->Mask()), r.mask) << r.text;
    EXPECT_EQ(tap::FormatIPv4(got->Network()), r.network) << r.text;
    EXPECT_EQ(tap::FormatIPv4(got->Broadcast()), r.broadcast) << r.text;
    EXPECT_EQ(got->ToString(), r.address + "/" + std::to_string(r.bits));
  }
}

TEST(IPv4CIDR, ParseErrors) {
  // Text that is no CIDR at all, including a prefix length above 32, is reported differently from
  // a well-formed IPv6 one. In the first kind the input appears twice: quoted by the outer
  // message, then bare from the inner one.
  const std::pair<std::string, std::string> rows[] = {
      {"bogus", "tap: invalid cidr \"bogus\": invalid CIDR address: bogus"},
      {"10.88.0.5", "tap: invalid cidr \"10.88.0.5\": invalid CIDR address: 10.88.0.5"},
      {"10.88.0.5/33", "tap: invalid cidr \"10.88.0.5/33\": invalid CIDR address: 10.88.0.5/33"},
      {"fd00::1/64", "tap: non-IPv4 cidr \"fd00::1/64\""},
      // A mapped address whose mask reaches into the IPv6 part has no IPv4 mask.
      {"::ffff:10.88.0.5/64", "tap: non-IPv4 cidr \"::ffff:10.88.0.5/64\""},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(tap::ParseIPv4CIDR(text).err().Text(), want) << text;
}

TEST(IPv4CIDR, TunnelSubnetUsesThreeOctets) {
  // The last octet is free, so 0 and 255 count as inside. The refused rows differ in the third,
  // first and second octet in turn, so leaving out any one comparison makes a row fail.
  EXPECT_TRUE(tap::InTunnelSubnet(tap::IPv4{10, 88, 0, 0}));
  EXPECT_TRUE(tap::InTunnelSubnet(tap::IPv4{10, 88, 0, 255}));
  EXPECT_FALSE(tap::InTunnelSubnet(tap::IPv4{10, 88, 1, 1}));
  EXPECT_FALSE(tap::InTunnelSubnet(tap::IPv4{11, 88, 0, 1}));
  EXPECT_FALSE(tap::InTunnelSubnet(tap::IPv4{10, 87, 0, 1}));
}

}  // namespace
