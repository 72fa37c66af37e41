// Defaults, validation and key decoding of the configuration record. The
// rules run in a fixed order and the first broken one is reported, so a user
// fixing a file sees one clear message at a time.
#include "config/config.h"

#include <limits>

#include "base/format.h"
#include "base/text.h"
#include "net/address.h"

namespace config {

namespace {

// Saturates before converting, since milliseconds are multiplied by 1,000,000 to become
// nanoseconds. With a 64-bit count kMax is 9,223,372,036,854, so that value still converts exactly
// and one more yields Duration::max().
base::Duration Millis(std::int64_t ms) {
  constexpr std::int64_t kNanosPerMilli = 1'000'000;
  constexpr std::int64_t kMax = std::numeric_limits<base::Duration::rep>::max() / kNanosPerMilli;
  if (ms > kMax) return base::Duration::max();
  if (ms < -kMax) return base::Duration::min();
  return std::chrono::milliseconds(ms);
}

// Only a truly empty string counts as absent. A field holding just spaces is kept and left for
// Validate to judge.
void DefaultText(std::string& field, std::string_view value) {
  if (field.empty()) field = std::string(value);
}

// Zero stands for "not set", so a zero written on purpose is replaced as well. A negative number
// is kept and reaches Validate.
void DefaultInt(std::int64_t& field, std::int64_t value) {
  if (field == 0) field = value;
}

bool IsASCIILetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsTAPNameChar(char32_t c) { return IsASCIILetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// Returns 0 to 15, or -1 for any other character, which lets decodeKey test the sign of each half
// before combining them.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Error requireHostPort(std::string_view address, std::string_view name) {
  std::string host, port;
  // A successful split is not enough: the host and the port must both be non-empty, so an address
  // with nothing before the colon is refused.
  if (net::SplitHostPort(base::TrimSpace(address), &host, &port) || host.empty() || port.empty()) {
    return base::Errorf(kMsgHostPort, name);
  }
  return {};
}

// "host" or "host:port" with a numeric port.
base::Error validateNodes(const std::vector<std::string>& nodes) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::string_view text = base::TrimSpace(nodes[i]);
    std::string host, port;
    bool ok = !text.empty();
    if (ok && !net::SplitHostPort(text, &host, &port)) {
      std::int64_t v = 0;
      ok = !host.empty() && base::ParseInt64(port, &v) && v >= 1 && v <= 65535;
    } else if (ok) {
      ok = text.find(':') == std::string_view::npos && text.find(' ') == std::string_view::npos;
    }
    if (!ok) return base::Errorf(kMsgNode, i, nodes[i]);
  }
  return {};
}

base::Error validateTAP(const TAPConfig& tap) {
  if (tap.Name.empty() || tap.Name.size() > kMaxTAPNameBytes) return ErrTAPNameLength;
  // The length limit above counts bytes, but this walk goes by decoded characters, so the error
  // can show a whole non-ASCII character instead of one byte of it.
  for (std::size_t i = 0; i < tap.Name.size();) {
    std::size_t size = 0;
    const char32_t c = base::DecodeRune(tap.Name, i, &size);
    // The first character has a stricter rule than the rest: "tap-0" passes, while "0tap" and
    // "-tap" stop here although digits and hyphens are allowed later on.
    if (i == 0 && !IsASCIILetter(c)) return ErrTAPNameStart;
    if (!IsTAPNameChar(c)) return base::Errorf(kMsgTAPNameChar, c);
    i += size;
  }

  auto prefix = net::ParsePrefix(tap.CIDR);
  if (!prefix) return base::Errorf(kMsgTAPCIDR, prefix.error());
  // An IPv4 address written in its IPv6-mapped form is accepted too, which is why it is unmapped
  // before the subnet test below.
  if (!prefix->ip.Is4In6OrV4()) return ErrTAPNotIPv4;
  // Only the address is held to the game subnet; the prefix length stays
  // the user's choice (a wider one only adds an on-link route).
  static const net::Prefix game_subnet = *net::ParsePrefix(kGameSubnet);
  if (!game_subnet.Contains(prefix->ip.Unmap())) return ErrTAPOutsideSubnet;

  if (tap.MTU < kMinMTU || tap.MTU > kMaxMTU) return ErrTAPMTU;
  if (tap.Ports.empty()) return ErrPortsMissing;
  for (std::uint16_t port : tap.Ports) {
    if (port == 0) return ErrPortZero;
  }
  return {};
}

base::Error validateIdentity(const IdentityConfig& id) {
  if (base::TrimSpace(id.LocalID).empty() || base::TrimSpace(id.PeerID).empty()) return ErrIDsRequired;
  if (id.LocalID.size() > kMaxIDBytes || id.PeerID.size() > kMaxIDBytes) return ErrIDTooLong;
  if (id.LocalID == id.PeerID) return ErrIDsEqual;
  // Only this local copy is lowered. The field keeps the user's spelling, so later code that reads
  // Role must also ignore case.
  const std::string role = base::AsciiLower(id.Role);
  bool known_role = false;
  for (std::string_view r : kRoles) known_role = known_role || role == r;
  if (!known_role) return ErrRole;
  // Decoded only to check the text; the key itself is dropped at once and decoded again when
  // StaticPrivate() is called.
  if (!id.StaticPrivate.empty()) TRY(decodeKey(id.StaticPrivate, kKeyStaticPrivate));
  if (!id.PeerStaticPublic.empty()) TRY(decodeKey(id.PeerStaticPublic, kKeyPeerStaticPublic));
  return {};
}

// Blank text gives a successful result holding nothing, while malformed text gives an error, so
// callers can tell a key left out from a mistyped one.
base::Result<std::optional<Key>> OptionalKey(std::string_view text, std::string_view name) {
  if (base::TrimSpace(text).empty()) return std::optional<Key>();
  TRY_ASSIGN(Key key, decodeKey(text, name));
  return std::optional<Key>(std::move(key));
}

}  // namespace

std::string DefaultBootstrapAddress() { return net::JoinHostPort(kDefaultServerHost, kBootstrapPort); }
std::string DefaultRelayAddress() { return net::JoinHostPort(kDefaultServerHost, kRelayPort); }

base::Duration NATConfig::BootstrapTimeout() const { return Millis(BootstrapTimeoutMS); }
base::Duration NATConfig::HandshakeTimeout() const { return Millis(HandshakeTimeoutMS); }
base::Duration NATConfig::ProbeInterval() const { return Millis(ProbeIntervalMS); }
base::Duration NATConfig::PunchTimeout() const { return Millis(PunchTimeoutMS); }
base::Duration DetectorConfig::MaxRTT() const { return Millis(MaxRTTMS); }
base::Duration DetectorConfig::ProbeInterval() const { return Millis(ProbeIntervalMS); }
base::Duration DetectorConfig::ProbeTimeout() const { return Millis(ProbeTimeoutMS); }

// Fields are filled in place and nothing is judged here. The room must be settled before the two
// identifiers, which are built from it.
void Config::applyDefaults(bool ports_given) {
  DefaultText(Bootstrap.Address, DefaultBootstrapAddress());
  DefaultText(Relay.Address, DefaultRelayAddress());
  // Unlike the other text fields, a key made only of white space also counts as absent and gets
  // the built-in one.
  if (base::TrimSpace(Crypto.PSK).empty()) Crypto.PSK = std::string(kBuiltinPSK);
  DefaultText(TAP.Name, kDefaultTAPName);
  DefaultText(TAP.CIDR, kDefaultTAPCIDR);
  DefaultInt(TAP.MTU, kDefaultTAPMTU);
  if (TAP.Ports.empty() && !ports_given) TAP.Ports.assign(std::begin(kDefaultPorts), std::end(kDefaultPorts));
  DefaultInt(NAT.ProbeCount, kDefaultProbeCount);
  DefaultInt(NAT.ProbeIntervalMS, kDefaultNATProbeIntervalMS);
  DefaultInt(NAT.PunchTimeoutMS, kDefaultPunchTimeoutMS);
  DefaultInt(NAT.BootstrapTimeoutMS, kDefaultBootstrapTimeoutMS);
  DefaultInt(NAT.HandshakeTimeoutMS, kDefaultHandshakeTimeoutMS);
  DefaultInt(Detector.MaxConsecutiveErrors, kDefaultMaxConsecutiveErrors);
  // NaN does not equal zero, so it survives this line and is rejected by Validate.
  if (Detector.MaxLossRatio == 0) Detector.MaxLossRatio = kDefaultMaxLossRatio;
  DefaultInt(Detector.MaxRTTMS, kDefaultMaxRTTMS);
  DefaultInt(Detector.MinSamples, kDefaultMinSamples);
  DefaultInt(Detector.ProbeIntervalMS, kDefaultDetectorProbeIntervalMS);
  DefaultInt(Detector.ProbeTimeoutMS, kDefaultDetectorProbeTimeoutMS);
  DefaultInt(Detector.FailoverAfter, kDefaultFailoverAfter);
  DefaultText(Identity.Room, kDefaultRoom);
  // Both identifiers start with the room name, so their suffixes must differ or validateIdentity
  // would report them as equal. A long room name can also push them past kMaxIDBytes.
  DefaultText(Identity.LocalID, Identity.Room + std::string(kLocalIDSuffix));
  DefaultText(Identity.PeerID, Identity.Room + std::string(kPeerIDSuffix));
  DefaultText(Identity.Role, kDefaultRole);
}

base::Error Config::Validate() const {
  TRY(requireHostPort(Bootstrap.Address, kKeyBootstrapAddress));
  TRY(requireHostPort(Relay.Address, kKeyRelayAddress));
  TRY(validateNodes(Bootstrap.Nodes));
  TRY(decodeKey(Crypto.PSK, kKeyPSK));
  TRY(validateTAP(TAP));
  TRY(validateIdentity(Identity));
  if (NAT.ProbeCount < 1) return ErrProbeCount;
  if (NAT.ProbeIntervalMS < 1 || NAT.PunchTimeoutMS < 1 || NAT.BootstrapTimeoutMS < 1 ||
      NAT.HandshakeTimeoutMS < 1) {
    return ErrNATTimeouts;
  }
  if (Detector.MaxConsecutiveErrors < 1 || Detector.MinSamples < 1 || Detector.FailoverAfter < 1) {
    return ErrDetectorCounters;
  }
  // Written so that NaN fails too.
  if (!(Detector.MaxLossRatio > 0) || Detector.MaxLossRatio > 1) return ErrLossRatio;
  if (Detector.MaxRTTMS <= 0 || Detector.ProbeIntervalMS <= 0 || Detector.ProbeTimeoutMS <= 0) {
    return ErrDetectorTimings;
  }
  return {};
}

// Decodes anew on each call, so the caller owns its copy. After a successful Validate this cannot
// fail unless the field has changed since.
base::Result<Key> Config::PSK() const { return decodeKey(Crypto.PSK, kKeyPSK); }

base::Result<std::optional<Key>> Config::StaticPrivate() const {
  return OptionalKey(Identity.StaticPrivate, kKeyStaticPrivate);
}

base::Result<std::optional<Key>> Config::PeerStatic() const {
  return OptionalKey(Identity.PeerStaticPublic, kKeyPeerStaticPublic);
}

Config Default() {
  Config cfg;
  cfg.applyDefaults();
  return cfg;
}

base::Result<Key> decodeKey(std::string_view text, std::string_view name) {
  // Decoded straight into the wiped buffer so no copy of the key is left
  // behind in ordinary memory.
  const std::string_view hex = base::TrimSpace(text);
  // This check also keeps the loop in bounds: with 32 key bytes the text has 64 characters and the
  // last index read is 63.
  if (hex.size() != 2 * kKeyBytes) return base::Errorf(kMsgKey, name);
  Key key;
  for (std::size_t i = 0; i < kKeyBytes; ++i) {
    const int hi = HexDigit(hex[2 * i]);
    const int lo = HexDigit(hex[2 * i + 1]);
    // The message carries the field's name and not its text, so a mistyped secret does not end up
    // in an error or a log.
    if (hi < 0 || lo < 0) return base::Errorf(kMsgKey, name);
    // The first digit is the high half: "a7" gives 10 and 7, and 10 << 4 | 7 is 167.
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

}  // namespace config
