#include "config/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/file.h"
#include "base/text.h"
#include "net/address.h"
#include "support/temp_dir.h"

namespace {

using config::Config;

// Lower-case hex, 64 characters for 32 bytes. The lower case matters: tests compare it directly
// with the output of base::HexEncode, which is lower case too.
constexpr std::string_view kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Shifts ASCII a to z only, so the digits of a hex key stay as they are: 'b' - 'a' + 'A' gives
// 'B'. It works on a copy, which leaves the viewed text untouched.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The expected record is written out by hand instead of being derived from applyDefaults, so a
// changed default shows up here. The braces fill members by position: reordering the fields of a
// settings struct silently changes what these lists mean.
TEST(Default, FillsEveryField) {
  Config want;
  want.Bootstrap.Address = config::DefaultBootstrapAddress();
  want.Relay.Address = config::DefaultRelayAddress();
  want.Crypto.PSK = std::string(config::kBuiltinPSK);
  want.TAP = {"tq0", "10.88.0.1/24", 1400, {8086, 8088}};
  want.NAT = {6, 25, 1500, 2000, 5000};
  want.Detector = {5, 0.2, 250, 10, 1000, 200, 3};
  want.Identity = {"tq", "tq-a", "tq-b", "auto", "", ""};
  EXPECT_EQ(config::Default(), want);
  EXPECT_FALSE(config::Default().Validate());
  // Checked apart from the record because these two are not ordinary file settings: the parser
  // refuses autorole and RoomMode as unknown keys.
  EXPECT_FALSE(config::Default().AutoRole);
  EXPECT_EQ(config::Default().RoomMode, "");
}

TEST(Default, BuildSettings) {
  // Both services share one host and differ only in the port, 27015 for bootstrap and 27016 for
  // relay. JoinHostPort builds the expected text so that it follows the host constant.
  EXPECT_EQ(config::DefaultBootstrapAddress(), net::JoinHostPort(config::kDefaultServerHost, "27015"));
  EXPECT_EQ(config::DefaultRelayAddress(), net::JoinHostPort(config::kDefaultServerHost, "27016"));
  // The fallback must be a literal address; a host name here would fail to parse.
  EXPECT_TRUE(net::ParseIP(config::kDefaultServerIP).has_value());
  // Every copy of a build must share a key that actually decodes.
  EXPECT_TRUE(config::decodeKey(config::kBuiltinPSK, "crypto.psk").has_value());
  // Accessors compares this constant with re-encoded key bytes, which come out in lower case, so
  // an upper-case letter here would break that comparison.
  EXPECT_EQ(config::kBuiltinPSK, base::AsciiLower(config::kBuiltinPSK));
}

TEST(Default, KeepsGivenValues) {
  // Starts from a bare Config, not Default(), so that applyDefaults meets fields that are really
  // unset.
  Config cfg;
  cfg.Crypto.PSK = " \t ";  // blank counts as unset
  cfg.TAP.MTU = -1;         // only zero is replaced
  cfg.Detector.MaxLossRatio = 1;
  // The room is the stem for both ids, but only an id left empty is derived: LocalID becomes "lan"
  // + "-a", while the given "bob" is kept instead of turning into "lan-b".
  cfg.Identity.Room = "lan";
  cfg.Identity.PeerID = "bob";
  cfg.applyDefaults();
  EXPECT_EQ(cfg.Crypto.PSK, config::kBuiltinPSK);
  // The bad value must survive so that Validate can report it; replacing it with 1400 would hide a
  // mistake in the user's file.
  EXPECT_EQ(cfg.TAP.MTU, -1);
  EXPECT_EQ(cfg.Detector.MaxLossRatio, 1);
  EXPECT_EQ(cfg.Identity.LocalID, "lan-a");
  EXPECT_EQ(cfg.Identity.PeerID, "bob");

  Config listed;
  // An empty list alone cannot show whether ports were left out or given as []. The flag tells the
  // two apart: when set, the empty list stays, and validation can then refuse it instead of the
  // default ports slipping in.
  listed.applyDefaults(/*ports_given=*/true);
  EXPECT_TRUE(listed.TAP.Ports.empty());
}

// Each case breaks one rule of an otherwise valid record.
TEST(Validate, Rules) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
  };
  const std::string k64(64, 'a');
  const Case cases[] = {
      {"bootstrap no port", [](Config& c) { c.Bootstrap.Address = "localhost"; },
       "config: bootstrap.address must be host:port"},
      {"bootstrap empty host", [](Config& c) { c.Bootstrap.Address = ":27015"; },
       "config: bootstrap.address must be host:port"},
      {"bootstrap empty port", [](Config& c) { c.Bootstrap.Address = "host:"; },
       "config: bootstrap.address must be host:port"},
      {"bootstrap bare ipv6", [](Config& c) { c.Bootstrap.Address = "::1:27015"; },
       "config: bootstrap.address must be host:port"},
      {"bootstrap bracketed ipv6", [](Config& c) { c.Bootstrap.Address = "[::1]:27015"; }, ""},
      {"bootstrap trimmed", [](Config& c) { c.Bootstrap.Address = " host:1 "; }, ""},
      {"bootstrap port not numeric", [](Config& c) { c.Bootstrap.Address = "host:abc"; }, ""},
      {"nodes of hosts and host:port",
       [](Config& c) {
         c.Bootstrap.Nodes = {"a.example", " b:4000 "};
       },
       ""},
      {"node empty",
       [](Config& c) {
         c.Bootstrap.Nodes = {"a", ""};
       },
       "config: bootstrap.nodes[1] must be host or host:port, got \"\""},
      {"node port not numeric", [](Config& c) { c.Bootstrap.Nodes = {"a:b"}; },
       "config: bootstrap.nodes[0] must be host or host:port, got \"a:b\""},
      {"relay no port", [](Config& c) { c.Relay.Address = "relay"; },
       "config: relay.address must be host:port"},
      {"bootstrap checked before relay",
       [](Config& c) {
         c.Relay.Address = "";
         c.Bootstrap.Address = "";
       },
       "config: bootstrap.address must be host:port"},
      {"psk short", [](Config& c) { c.Crypto.PSK = "abc"; },
       "config: crypto.psk must be 64 hex characters (32 bytes)"},
      {"tap name empty", [](Config& c) { c.TAP.Name = ""; }, "config: tap.name must be 1 to 15 characters"},
      {"tap name 16", [](Config& c) { c.TAP.Name = "abcdefghijklmnop"; },
       "config: tap.name must be 1 to 15 characters"},
      {"tap name 15", [](Config& c) { c.TAP.Name = "abcdefghijklmno"; }, ""},
      // Length counts bytes: two letters and 7 two-byte letters are 16 bytes.
      {"tap name bytes",
       [](Config& c) { c.TAP.Name = "ab\xd0\xb1\xd0\xb1\xd0\xb1\xd0\xb1\xd0\xb1\xd0\xb1\xd0\xb1"; },
       "config: tap.name must be 1 to 15 characters"},
      {"tap name digit first", [](Config& c) { c.TAP.Name = "0tq"; },
       "config: tap.name must start with a letter"},
      {"tap name space", [](Config& c) { c.TAP.Name = "tq 0"; },
       "config: tap.name has an invalid character ' '"},
      {"tap name leading space", [](Config& c) { c.TAP.Name = " tq0"; },
       "config: tap.name must start with a letter"},
      {"tap name tab", [](Config& c) { c.TAP.Name = "tq\t"; },
       R"(config: tap.name has an invalid character '\t')"},
      {"tap name cyrillic", [](Config& c) { c.TAP.Name = "tq\xd0\xb1"; },
       "config: tap.name has an invalid character '\xd0\xb1'"},
      {"tap name punctuation ok", [](Config& c) { c.TAP.Name = "Tq_0-x"; }, ""},
      {"cidr no prefix", [](Config& c) { c.TAP.CIDR = "10.88.0.7"; },
       "config: tap.cidr: invalid CIDR address: 10.88.0.7"},
      {"cidr not trimmed", [](Config& c) { c.TAP.CIDR = " 10.88.0.7/24"; },
       "config: tap.cidr: invalid CIDR address:  10.88.0.7/24"},
      {"cidr ipv6", [](Config& c) { c.TAP.CIDR = "fe80::1/64"; }, "config: tap.cidr must be an IPv4 address"},
      {"cidr other host", [](Config& c) { c.TAP.CIDR = "10.88.0.7/24"; }, ""},
      {"cidr mapped", [](Config& c) { c.TAP.CIDR = "::ffff:10.88.0.7/120"; }, ""},
      {"cidr outside subnet", [](Config& c) { c.TAP.CIDR = "192.168.1.5/24"; },
       "config: tap.cidr must be inside 10.88.0.0/24"},
      {"cidr next subnet", [](Config& c) { c.TAP.CIDR = "10.88.1.1/16"; },
       "config: tap.cidr must be inside 10.88.0.0/24"},
      {"cidr mapped outside", [](Config& c) { c.TAP.CIDR = "::ffff:10.89.0.7/120"; },
       "config: tap.cidr must be inside 10.88.0.0/24"},
      {"cidr wider prefix", [](Config& c) { c.TAP.CIDR = "10.88.0.7/16"; }, ""},
      {"cidr narrower prefix", [](Config& c) { c.TAP.CIDR = "10.88.0.7/30"; }, ""},
      {"mtu 576", [](Config& c) { c.TAP.MTU = 576; }, ""},
      {"mtu 65535", [](Config& c) { c.TAP.MTU = 65535; }, ""},
      {"mtu 575", [](Config& c) { c.TAP.MTU = 575; }, "config: tap.mtu must be between 576 and 65535"},
      {"mtu 65536", [](Config& c) { c.TAP.MTU = 65536; }, "config: tap.mtu must be between 576 and 65535"},
      {"ports empty", [](Config& c) { c.TAP.Ports.clear(); },
       "config: tap.ports must list at least one UDP port"},
      {"ports zero",
       [](Config& c) {
         c.TAP.Ports = {8086, 0};
       },
       "config: tap.ports contains 0"},
      {"ids blank", [](Config& c) { c.Identity.LocalID = " \t"; },
       "config: identity.local_id and identity.peer_id are required"},
      {"peer id empty", [](Config& c) { c.Identity.PeerID = ""; },
       "config: identity.local_id and identity.peer_id are required"},
      {"id 64 bytes", [k64](Config& c) { c.Identity.LocalID = k64; }, ""},
      {"id 65 bytes", [k64](Config& c) { c.Identity.PeerID = k64 + "b"; },
       "config: identity ids must be at most 64 characters"},
      {"ids equal", [](Config& c) { c.Identity.PeerID = "tq-a"; },
       "config: identity.local_id and identity.peer_id must differ"},
      {"ids differ by space", [](Config& c) { c.Identity.PeerID = "tq-a "; }, ""},
      {"role case", [](Config& c) { c.Identity.Role = "Initiator"; }, ""},
      {"role responder", [](Config& c) { c.Identity.Role = "RESPONDER"; }, ""},
      {"role unknown", [](Config& c) { c.Identity.Role = "client"; },
       "config: identity.role must be auto, initiator, or responder"},
      {"static key", [](Config& c) { c.Identity.StaticPrivate = std::string(kKey); }, ""},
      {"static key bad", [](Config& c) { c.Identity.StaticPrivate = "zz"; },
       "config: identity.static_private must be 64 hex characters (32 bytes)"},
      {"static key blank", [](Config& c) { c.Identity.StaticPrivate = " "; },
       "config: identity.static_private must be 64 hex characters (32 bytes)"},
      {"peer key bad", [](Config& c) { c.Identity.PeerStaticPublic = std::string(kKey) + "0"; },
       "config: identity.peer_static_public must be 64 hex characters (32 bytes)"},
      {"probe count", [](Config& c) { c.NAT.ProbeCount = 0; }, "config: nat.probe_count must be >= 1"},
      {"nat interval", [](Config& c) { c.NAT.ProbeIntervalMS = -1; }, "config: nat timeouts must be >= 1ms"},
      {"nat punch", [](Config& c) { c.NAT.PunchTimeoutMS = 0; }, "config: nat timeouts must be >= 1ms"},
      {"nat bootstrap", [](Config& c) { c.NAT.BootstrapTimeoutMS = -5; },
       "config: nat timeouts must be >= 1ms"},
      {"nat handshake", [](Config& c) { c.NAT.HandshakeTimeoutMS = 0; },
       "config: nat timeouts must be >= 1ms"},
      {"errors counter", [](Config& c) { c.Detector.MaxConsecutiveErrors = 0; },
       "config: detector counters must be >= 1"},
      {"samples counter", [](Config& c) { c.Detector.MinSamples = -1; },
       "config: detector counters must be >= 1"},
      {"failover counter", [](Config& c) { c.Detector.FailoverAfter = 0; },
       "config: detector counters must be >= 1"},
      {"loss 1", [](Config& c) { c.Detector.MaxLossRatio = 1.0; }, ""},
      {"loss 1.5", [](Config& c) { c.Detector.MaxLossRatio = 1.5; },
       "config: detector.max_loss_ratio must be in (0, 1]"},
      {"loss negative", [](Config& c) { c.Detector.MaxLossRatio = -0.1; },
       "config: detector.max_loss_ratio must be in (0, 1]"},
      {"loss nan", [](Config& c) { c.Detector.MaxLossRatio = std::nan(""); },
       "config: detector.max_loss_ratio must be in (0, 1]"},
      {"rtt", [](Config& c) { c.Detector.MaxRTTMS = 0; }, "config: detector timings must be >= 1ms"},
      {"probe interval", [](Config& c) { c.Detector.ProbeIntervalMS = -1; },
       "config: detector timings must be >= 1ms"},
      {"probe timeout", [](Config& c) { c.Detector.ProbeTimeoutMS = 0; },
       "config: detector timings must be >= 1ms"},
      {"nat before detector",
       [](Config& c) {
         c.Detector.MaxRTTMS = 0;
         c.NAT.ProbeCount = 0;
       },
       "config: nat.probe_count must be >= 1"},
  };
  for (const Case& c : cases) {
    Config cfg = config::Default();
    c.change(cfg);
    EXPECT_EQ(cfg.Validate().Text(), c.want) << c.name;
  }
}

// The table above compares texts; this one checks that callers can recognise a particular failure
// with base::Is, without matching strings.
TEST(Validate, FixedMessagesAreDistinguished) {
  Config cfg = config::Default();
  cfg.TAP.MTU = 100;
  EXPECT_TRUE(base::Is(cfg.Validate(), config::ErrTAPMTU));
  // Resetting matters: with the MTU of 100 still in place, the CIDR rule would not be the only one
  // broken.
  cfg = config::Default();
  cfg.TAP.CIDR = "10.0.0.1/8";
  EXPECT_TRUE(base::Is(cfg.Validate(), config::ErrTAPOutsideSubnet));
}

// Whitespace around the key is dropped, including the Unicode spaces U+00A0 and U+3000, but a
// space inside is an error. That row takes 62 key characters plus " 0", so the length is a correct
// 64 and only the content is wrong. The row with "00" added is the reverse: valid hex of even
// length, but 33 bytes.
TEST(Keys, DecodeKey) {
  const std::string upper = Upper(kKey);
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {std::string(kKey), true},
      {upper, true},
      {"  " + std::string(kKey) + "\t\n", true},
      {"\u00a0" + std::string(kKey) + "\u3000", true},
      {std::string(kKey.substr(1)), false},
      {std::string(kKey) + "0", false},
      {std::string(kKey) + "00", false},
      {std::string(kKey.substr(1)) + "g", false},
      {std::string(kKey.substr(2)) + " 0", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto key = config::decodeKey(c.text, "crypto.psk");
    // Must stop the test on a mismatch, since the lines below read either the key or the error and
    // only one of them exists.
    ASSERT_EQ(key.has_value(), c.ok) << c.text;
    if (c.ok) {
      // Re-encoding brings every accepted spelling, upper case or padded, to the same lower-case
      // text, which proves that the bytes are equal.
      EXPECT_EQ(base::HexEncode(key->view()), kKey);
    } else {
      // The field name in the message is the second argument of decodeKey, so one decoder serves
      // all the key fields.
      EXPECT_EQ(key.error().Text(), "config: crypto.psk must be 64 hex characters (32 bytes)") << c.text;
    }
  }
}

TEST(Keys, Accessors) {
  Config cfg = config::Default();
  auto psk = cfg.PSK();
  ASSERT_TRUE(psk);
  EXPECT_EQ(base::HexEncode(psk->view()), config::kBuiltinPSK);

  // The result has two layers: the outer one says whether decoding failed, the inner one whether a
  // key was set. An unset key is a success that holds nothing.
  auto none = cfg.StaticPrivate();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Blank text reads as "no key" in this accessor, whereas Validate refuses a blank static key, as
  // its "static key blank" row shows.
  cfg.Identity.StaticPrivate = " \t";
  cfg.Identity.PeerStaticPublic = std::string(kKey);
  none = cfg.StaticPrivate();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto peer = cfg.PeerStatic();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->has_value());
  EXPECT_EQ(base::HexEncode((*peer)->view()), kKey);

  // Both texts are valid hex but hold one byte instead of 32. Different fields are broken together
  // so that each accessor must name its own.
  cfg.Identity.StaticPrivate = "12";
  cfg.Identity.PeerStaticPublic = "34";
  EXPECT_EQ(cfg.StaticPrivate().error().Text(),
            "config: identity.static_private must be 64 hex characters (32 bytes)");
  EXPECT_EQ(cfg.PeerStatic().error().Text(),
            "config: identity.peer_static_public must be 64 hex characters (32 bytes)");
  // Validate is not called anywhere in this test: each accessor decodes the current text itself
  // and reports a bad one.
  cfg.Crypto.PSK = "xyz";
  EXPECT_EQ(cfg.PSK().error().Text(), "config: crypto.psk must be 64 hex characters (32 bytes)");
}

TEST(Durations, ConvertMilliseconds) {
  // The seven default times all differ, so an accessor that reads a neighbouring field fails here.
  Config cfg = config::Default();
  EXPECT_EQ(cfg.NAT.BootstrapTimeout(), std::chrono::milliseconds(2000));
  EXPECT_EQ(cfg.NAT.HandshakeTimeout(), std::chrono::milliseconds(5000));
  EXPECT_EQ(cfg.NAT.ProbeInterval(), std::chrono::milliseconds(25));
  EXPECT_EQ(cfg.NAT.PunchTimeout(), std::chrono::milliseconds(1500));
  EXPECT_EQ(cfg.Detector.MaxRTT(), std::chrono::milliseconds(250));
  EXPECT_EQ(cfg.Detector.ProbeInterval(), std::chrono::milliseconds(1000));
  EXPECT_EQ(cfg.Detector.ProbeTimeout(), std::chrono::milliseconds(200));
  // A huge value from a file must not wrap round to a negative duration.
  cfg.NAT.BootstrapTimeoutMS = INT64_MAX;
  // The conversion stops at the largest duration instead of overflowing.
  EXPECT_EQ(cfg.NAT.BootstrapTimeout(), base::Duration::max());
}

TEST(Parse, EmptyDocumentIsDefault) {
  // The third document is just a UTF-8 byte order mark, which must be skipped. The fourth opens
  // two tables without keys, and these count as unset just like missing ones.
  for (std::string_view doc : {"", "# only a comment\n", "\xef\xbb\xbf", "[tap]\n[nat]\n"}) {
    auto cfg = config::Parse(doc);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(*cfg, config::Default());
  }
}

TEST(Parse, ReadsEveryKey) {
  const std::string doc = std::string(R"(
[bootstrap]
address = "boot.example:1"
nodes = ["n1.example", "n2.example:3"]
[relay]
address = "relay.example:2"
[crypto]
psk = ")") + std::string(kKey) +
                          R"("
[tap]
name = "game0"
cidr = "10.88.0.9/24"
mtu = 1300
ports = [6112, 6113, 6112]
[nat]
probe_count = 2
probe_interval_ms = 3
punch_timeout_ms = 4
bootstrap_timeout_ms = 5
handshake_timeout_ms = 6
[detector]
max_consecutive_errors = 7
max_loss_ratio = 0.5
max_rtt_ms = 8
min_samples = 9
probe_interval_ms = 10
probe_timeout_ms = 11
failover_after = 12
[identity]
room = "lan"
local_id = "alice"
peer_id = "bob"
role = "responder"
static_private = ")" + std::string(kKey) +
                          R"("
peer_static_public = ")" + std::string(kKey) +
                          R"("
)";
  auto cfg = config::Parse(doc);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  Config want;
  want.Bootstrap.Address = "boot.example:1";
  want.Bootstrap.Nodes = {"n1.example", "n2.example:3"};
  want.Relay.Address = "relay.example:2";
  want.Crypto.PSK = std::string(kKey);
  want.TAP = {"game0", "10.88.0.9/24", 1300, {6112, 6113, 6112}};
  want.NAT = {2, 3, 4, 5, 6};
  want.Detector = {7, 0.5, 8, 9, 10, 11, 12};
  want.Identity = {"lan", "alice", "bob", "responder", std::string(kKey), std::string(kKey)};
  EXPECT_EQ(*cfg, want);
}

TEST(Parse, DefaultsAfterDecoding) {
  // Each check looks only at the fields its document affects; the full record is compared in the
  // tests above.
  struct Case {
    std::string doc;
    std::function<void(const Config&)> check;
  };
  // An integer is accepted where a float is expected, so max_loss_ratio = 1 reads as 1.0; the
  // reverse, mtu = 1400.0, is an error in the next test. Dotted keys and inline tables reach the
  // same fields as a [tap] header. An upper-case key is stored exactly as written, since only
  // decoding ignores case.
  const Case cases[] = {
      {"[tap]\nmtu = 1500\n",
       [](const Config& c) {
         // The [tap] table exists but has no ports key, so the defaults apply. Writing ports = []
         // is refused instead.
         EXPECT_EQ(c.TAP.Ports, (std::vector<std::uint16_t>{8086, 8088}));
       }},
      {"[identity]\nroom = \"lan\"\n",
       [](const Config& c) {
         EXPECT_EQ(c.Identity.LocalID, "lan-a");
         EXPECT_EQ(c.Identity.PeerID, "lan-b");
       }},
      {"[identity]\nroom = \"lan\"\nlocal_id = \"me\"\n",
       [](const Config& c) {
         // Each id is derived on its own: giving local_id does not stop peer_id from following the
         // room.
         EXPECT_EQ(c.Identity.LocalID, "me");
         EXPECT_EQ(c.Identity.PeerID, "lan-b");
       }},
      {"[detector]\nmax_loss_ratio = 1.0\n",
       [](const Config& c) { EXPECT_EQ(c.Detector.MaxLossRatio, 1.0); }},
      {"[detector]\nmax_loss_ratio = 1\n", [](const Config& c) { EXPECT_EQ(c.Detector.MaxLossRatio, 1.0); }},
      {"[detector]\nmax_rtt_ms = 100\n", [](const Config& c) { EXPECT_EQ(c.Detector.MaxLossRatio, 0.2); }},
      {"[crypto]\npsk = \"  \"\n", [](const Config& c) { EXPECT_EQ(c.Crypto.PSK, config::kBuiltinPSK); }},
      {"tap.mtu = 9000\ntap.name = \"x\"\n",
       [](const Config& c) {
         EXPECT_EQ(c.TAP.MTU, 9000);
         EXPECT_EQ(c.TAP.Name, "x");
       }},
      {"tap = { ports = [1] }\n",
       [](const Config& c) { EXPECT_EQ(c.TAP.Ports, std::vector<std::uint16_t>{1}); }},
      {"[crypto]\npsk = \"" + Upper(kKey) + "\"\n",
       [](const Config& c) { EXPECT_EQ(c.Crypto.PSK, Upper(kKey)); }},
  };
  for (const Case& c : cases) {
    auto cfg = config::Parse(c.doc);
    ASSERT_TRUE(cfg) << c.doc << ": " << cfg.error().Text();
    c.check(*cfg);
  }
}

TEST(Parse, Errors) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      // Validation errors come back unchanged.
      {"[tap]\nports = []\n", "config: tap.ports must list at least one UDP port"},
      {"[tap]\nmtu = 575\n", "config: tap.mtu must be between 576 and 65535"},
      {"[tap]\nmtu = 65536\n", "config: tap.mtu must be between 576 and 65535"},
      {"[tap]\nports = [8086, 0]\n", "config: tap.ports contains 0"},
      {"[tap]\nname = \"tq 0\"\n", "config: tap.name has an invalid character ' '"},
      {"[tap]\ncidr = \"10.88.0.7\"\n", "config: tap.cidr: invalid CIDR address: 10.88.0.7"},
      {"[identity]\nrole = \"client\"\n", "config: identity.role must be auto, initiator, or responder"},
      {"[detector]\nmax_loss_ratio = 1.5\n", "config: detector.max_loss_ratio must be in (0, 1]"},
      {"[detector]\nmax_loss_ratio = nan\n", "config: detector.max_loss_ratio must be in (0, 1]"},
      {"[nat]\nprobe_count = -1\n", "config: nat.probe_count must be >= 1"},
      {"[crypto]\npsk = \"abc\"\n", "config: crypto.psk must be 64 hex characters (32 bytes)"},
      // Keys that match no field.
      {"extra = 1\n[tap]\nfoo = 2\n", "config: unknown fields: [extra tap.foo]"},
      {"[tap]\nfoo = 2\n[zzz]\na = 1\nb.c = 2\n",
       "config: unknown fields: [tap.foo zzz zzz.a zzz.b zzz.b.c]"},
      {"[[servers]]\nhost = \"a\"\n[[servers]]\nhost = \"b\"\n",
       "config: unknown fields: [servers servers.host]"},
      {"[identity]\n\"local id\" = \"x\"\nLocal_ID = \"y\"\n",
       R"(config: unknown fields: [identity."local id" identity.Local_ID])"},
      {"autorole = true\nRoomMode = \"create\"\n", "config: unknown fields: [autorole RoomMode]"},
      // Values of the wrong type.
      {"[tap]\nmtu = \"big\"\n",
       "config: decode: line 2, column 7: tap.mtu: expected an integer, found a string"},
      {"[tap]\nmtu = 1400.0\n",
       "config: decode: line 2, column 7: tap.mtu: expected an integer, found a float"},
      {"[tap]\nname = 7\n",
       "config: decode: line 2, column 8: tap.name: expected a string, found an integer"},
      {"[tap]\nports = 8086\n",
       "config: decode: line 2, column 9: tap.ports: expected an array of UDP ports, found an integer"},
      {"[tap]\nports = [8086, \"x\"]\n",
       "config: decode: line 2, column 16: tap.ports[1]: expected an integer, found a string"},
      {"[tap]\nports = [70000]\n",
       "config: decode: line 2, column 10: tap.ports[0]: 70000 is out of range for a UDP port (0 to 65535)"},
      {"[tap]\nports = [-1]\n",
       "config: decode: line 2, column 10: tap.ports[0]: -1 is out of range for a UDP port (0 to 65535)"},
      {"[bootstrap]\nnodes = \"a\"\n",
       "config: decode: line 2, column 9: bootstrap.nodes: expected an array of strings, found a string"},
      {"[bootstrap]\nnodes = [\"a\", 2]\n",
       "config: decode: line 2, column 15: bootstrap.nodes[1]: expected a string, found an integer"},
      {"[detector]\nmax_loss_ratio = true\n",
       "config: decode: line 2, column 18: detector.max_loss_ratio: expected a float, found a boolean"},
      {"tap = 5\n", "config: decode: line 1, column 7: tap: expected a table, found an integer"},
      {"[[tap]]\nname = \"x\"\n", "config: decode: line 1, column 1: tap: expected a table, found an array"},
      // A type error is reported before unknown keys.
      {"extra = 1\n[tap]\nmtu = \"x\"\n",
       "config: decode: line 3, column 7: tap.mtu: expected an integer, found a string"},
  };
  for (const Case& c : cases) {
    auto cfg = config::Parse(c.doc);
    ASSERT_FALSE(cfg) << c.doc;
    EXPECT_EQ(cfg.error().Text(), c.want) << c.doc;
  }
}

TEST(Parse, SyntaxErrorsAreDecodeErrors) {
  // Covers an unclosed header, a missing value, a repeated key, an invalid byte inside a string
  // and a zero byte. The last needs its explicit length: built from the bare literal, the view
  // would end at the zero byte and hold only "a".
  const std::string_view docs[] = {"[tap", "a = ", "a = 1\na = 2\n", "x = \"\xff\"\n",
                                   std::string_view("a\0b", 3)};
  for (std::string_view doc : docs) {
    auto cfg = config::Parse(doc);
    ASSERT_FALSE(cfg) << doc;
    // The prefix "config: decode: line " is 21 characters long. The position and wording after it
    // differ from document to document and are left unchecked.
    EXPECT_EQ(cfg.error().Text().substr(0, 21), "config: decode: line ") << cfg.error().Text();
  }
}

// Non-ASCII letters where TOML expects a key or a value once reached
// undefined behaviour inside the TOML reader (caught by the sanitizer build).
TEST(Parse, NonASCIIOutsideStrings) {
  // The bytes stand in turn as a key, as a value, after a finished value, inside an array, inside
  // an inline table and directly against a number, since each place is a different point in the
  // reader.
  const std::string_view docs[] = {"\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87 = 1\n",
                                   "a = \xd0\xb1\n",
                                   "a = 1 \xc3\xa9\n",
                                   "a = [1, \xd0\xb1]\n",
                                   "a = { b = 1\xd0\xb1 }\n",
                                   "a = 1\xe3\x80\x81\n"};
  for (std::string_view doc : docs) {
    auto cfg = config::Parse(doc);
    ASSERT_FALSE(cfg) << doc;
    EXPECT_EQ(cfg.error().Text().substr(0, 21), "config: decode: line ") << cfg.error().Text();
  }
  // Inside strings and comments they are ordinary text.
  auto cfg = config::Parse(
      "# \xd0\xba\xd0\xbe\xd0\xbc\xd0\xbd\xd0\xb0\xd1\x82\xd0\xb0\n[identity]\nroom = \"\xd0\xb1\"\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // The suffix is added to the room's bytes as they are, so a multi-byte name comes through whole.
  EXPECT_EQ(cfg->Identity.LocalID, "\xd0\xb1-a");
}

TEST(Load, ReadsFileAndReportsMissing) {
  testsupport::TempDir dir;
  const auto path = dir.Write("c.toml", "[tap]\nname = \"file0\"\n");
  auto cfg = config::Load(path);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->TAP.Name, "file0");

  const auto missing = dir.path() / "none.toml";
  // Nothing was written under this name, and the directory belongs to this test alone.
  auto err = config::Load(missing);
  ASSERT_FALSE(err);
  // Spelled through the same helper module as the error, so that the path text matches on every
  // platform.
  const std::string p = base::PathText(missing);
  // The path appears twice because two layers report: the outer one says which config was being
  // read, the inner one which file operation failed.
  EXPECT_EQ(err.error().Text(), "config: read " + p + ": open " + p + ": no such file or directory");
  // The added context must not hide the cause, so that a caller can treat a missing file
  // differently from a broken one.
  EXPECT_TRUE(base::Is(err.error(), base::ErrNotExist));

  auto bad = config::Load(dir.Write("bad.toml", "[tap]\nmtu = 100\n"));
  ASSERT_FALSE(bad);
  // An MTU of 100 is below 576, and the validation error is still recognisable after passing
  // through both Parse and Load.
  EXPECT_TRUE(base::Is(bad.error(), config::ErrTAPMTU));
}

// A file is read only up to the limit, so a huge file or an endless device
// ends in a clear error instead of exhausting memory.
TEST(Load, RefusesFilesOverTheLimit) {
  testsupport::TempDir dir;
  // A comment line that makes the file exactly as long as allowed.
  const auto fits = [](std::size_t size) { return "# " + std::string(size - 3, 'x') + "\n"; };
  // The limit is inclusive: a file of exactly this many bytes loads, and being only a comment it
  // also passes validation.
  auto at_limit = config::Load(dir.Write("limit.toml", fits(config::kMaxFileBytes)));
  EXPECT_TRUE(at_limit) << at_limit.error().Text();

  // One byte more is already too much.
  const auto over = dir.Write("over.toml", fits(config::kMaxFileBytes + 1));
  auto err = config::Load(over);
  ASSERT_FALSE(err);
  const std::string p = base::PathText(over);
  // The inner part says "read" and not "open" as for a missing file: opening works, and the
  // failure comes while taking in the bytes.
  EXPECT_EQ(err.error().Text(), "config: read " + p + ": read " + p + ": more than 1048576 bytes");
  EXPECT_TRUE(base::Is(err.error(), base::ErrFileTooLarge));

#ifndef _WIN32
  // The device never ends and has no useful file size, so this passes only if the bytes are
  // counted while reading; a size check beforehand would not stop it. Windows has no such path,
  // hence the guard.
  auto zero = config::Load("/dev/zero");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Text(), "config: read /dev/zero: read /dev/zero: more than 1048576 bytes");
#endif
}

}  // namespace
