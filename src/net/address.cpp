/*
 * Parses and formats IP addresses, UDP endpoints and prefixes, and answers questions about address
 * ranges. ParseUDPAddr and ParsePrefix cut their input at the separator and hand the address part
 * to ParseIP, which tries dotted IPv4 before IPv6, so one grammar serves all of them. The results
 * are plain values with no shared state, and calls need no particular order. An IPv4-mapped
 * address keeps its 16 bytes: IsLoopback and v4_u32 unmap it first, IsUnspecified does not, and
 * Contains does so only for an IPv4 prefix.
 */
#include "net/address.h"

#include <cstdio>

#include "base/format.h"

namespace net {

IP IP::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t v[4] = {a, b, c, d};
  return V4(v);
}

// Reads exactly 4 bytes, so the caller guarantees that many. The other 12 stay zero, which
// operator== relies on because it compares the whole array.
IP IP::V4(const std::uint8_t* bytes4) {
  IP ip;
  for (int i = 0; i < 4; ++i) ip.bytes_[static_cast<std::size_t>(i)] = bytes4[i];
  ip.len_ = 4;
  return ip;
}

IP IP::V6(const std::uint8_t* bytes16) {
  IP ip;
  for (int i = 0; i < 16; ++i) ip.bytes_[static_cast<std::size_t>(i)] = bytes16[i];
  ip.len_ = 16;
  return ip;
}

IP IP::FromBytes(base::ByteView b) {
  if (b.size() == 4) return V4(b.data());
  if (b.size() == 16) return V6(b.data());
  return IP();
}

bool IP::Is4In6OrV4() const {
  if (is_v4()) return true;
  if (!is_v6()) return false;
  // The mapped form is ten zero bytes, then ff ff, then the four IPv4 bytes that Unmap takes from
  // offset 12.
  for (int i = 0; i < 10; ++i) {
    if (bytes_[static_cast<std::size_t>(i)] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IP IP::Unmap() const {
  if (is_v6() && Is4In6OrV4()) return V4(bytes_.data() + 12);
  return *this;
}

bool IP::IsLoopback() const {
  const IP u = Unmap();
  if (u.is_v4()) return u.bytes_[0] == 127;
  if (!u.is_v6()) return false;
  for (int i = 0; i < 15; ++i) {
    if (u.bytes_[static_cast<std::size_t>(i)] != 0) return false;
  }
  return u.bytes_[15] == 1;
}

bool IP::IsUnspecified() const {
  if (!valid()) return false;
  for (std::size_t i = 0; i < len_; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

std::uint32_t IP::v4_u32() const {
  const IP u = Unmap();
  if (!u.is_v4()) return 0;
  return base::U32BE(u.bytes_.data());
}

std::string IP::ToString() const {
  if (is_v4()) {
    return base::Format("%d.%d.%d.%d", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  }
  if (!is_v6()) return "<nil>";
  if (Is4In6OrV4()) {
    return base::Format("::ffff:%d.%d.%d.%d", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  }
  // Longest run of two or more zero groups becomes "::" (RFC 5952).
  std::uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = base::U16BE(bytes_.data() + 2 * i);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs: 2001:db8:0:0:1:0:0:1 prints as
    // 2001:db8::1:0:0:1. A single zero group stays "0".
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i skips the last group of the run.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there, so another colon would be one too many.
    if (!out.empty() && out.back() != ':') out += ':';
    out += base::Format("%x", g[i]);
  }
  return out;
}

namespace {

// Needs exactly four parts and no text after them. On failure `out` may hold some parts already,
// so callers use it only on success.
bool ParseV4(std::string_view s, std::uint8_t out[4]) {
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    int v = 0;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // Tested before i advances, so a fourth digit fails here even when the value is small, as in
      // "0001".
      if (v > 255 || i - start >= 3) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;  // no leading zeros
    out[part++] = static_cast<std::uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Collects the written groups in buf from the front, remembers in `ellipsis` the byte offset where
// "::" stood, and opens the gap at the end. `out` is touched only on success.
bool ParseV6(std::string_view s, std::uint8_t out[16]) {
  std::uint8_t buf[16] = {};
  int ellipsis = -1;
  int n = 0;  // bytes written
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) {
      for (int k = 0; k < 16; ++k) out[k] = 0;
      return true;
    }
  }
  while (i < s.size()) {
    if (n >= 16) return false;
    // An embedded IPv4 tail.
    const std::size_t rest_dot = s.find('.', i);
    const std::size_t rest_colon = s.find(':', i);
    if (rest_dot != std::string_view::npos &&
        (rest_colon == std::string_view::npos || rest_dot < rest_colon)) {
      if (n > 12) return false;
      std::uint8_t v4[4];
      if (!ParseV4(s.substr(i), v4)) return false;
      for (int k = 0; k < 4; ++k) buf[n++] = v4[k];
      i = s.size();
      break;
    }
    int v = 0, digits = 0;
    while (i < s.size() && HexDigit(s[i]) >= 0) {
      v = v * 16 + HexDigit(s[i]);
      if (++digits > 4) return false;
      ++i;
    }
    if (digits == 0) return false;
    buf[n++] = static_cast<std::uint8_t>(v >> 8);
    buf[n++] = static_cast<std::uint8_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      // A second "::" would leave the length of both gaps undefined.
      if (ellipsis >= 0) return false;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // trailing single colon
    }
  }
  if (ellipsis >= 0) {
    // "::" must stand for at least one group, so eight written groups plus "::" are refused.
    if (n == 16) return false;
    const int shift = 16 - n;
    // Moves the groups after "::" to the end, last byte first because the ranges can overlap. For
    // "1::2", n is 4, ellipsis 2 and shift 12: bytes 2 and 3 go to 14 and 15, and 2 to 13 become
    // zero.
    for (int k = n - 1; k >= ellipsis; --k) buf[k + shift] = buf[k];
    for (int k = ellipsis; k < ellipsis + shift; ++k) buf[k] = 0;
  } else if (n != 16) {
    return false;
  }
  for (int k = 0; k < 16; ++k) out[k] = buf[k];
  return true;
}

}  // namespace

Result<IP> ParseIP(std::string_view text) {
  std::uint8_t b[16];
  if (ParseV4(text, b)) return IP::V4(b);
  if (text.find(':') != std::string_view::npos && text.find('%') == std::string_view::npos &&
      ParseV6(text, b)) {
    return IP::V6(b);
  }
  return base::Errorf("invalid IP address: %s", text);
}

std::string UDPAddr::ToString() const { return JoinHostPort(ip.ToString(), std::to_string(port)); }

// Mixes the same address bytes and port that operator== compares, so equal endpoints hash alike;
// an IPv4 address and its mapped form are different keys.
std::size_t UDPAddrHash::operator()(const UDPAddr& a) const {
  std::size_t h = 1469598103934665603ULL;
  for (std::uint8_t b : a.ip.bytes()) h = (h ^ b) * 1099511628211ULL;
  h = (h ^ a.port) * 1099511628211ULL;
  return h;
}

// Splits at the last colon. An empty host or port passes here; ParseIP and ParsePort refuse them
// later. On an error `host` may already be overwritten.
base::Error SplitHostPort(std::string_view text, std::string* host, std::string* port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::Errorf("address %s: missing port in address", text);
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return base::Errorf("address %s: missing ']' in address", text);
    // For "[::1]" the last colon lies inside the brackets, and the bracket ending the text shows
    // that the port is missing.
    if (close + 1 != colon) {
      if (close + 1 == text.size()) return base::Errorf("address %s: missing port in address", text);
      return base::Errorf("address %s: unexpected text after ']'", text);
    }
    *host = std::string(text.substr(1, close - 1));
  } else {
    *host = std::string(text.substr(0, colon));
    // An IPv6 host without brackets is refused, since its last group could not be told from a
    // port.
    if (host->find(':') != std::string::npos)
      return base::Errorf("address %s: too many colons in address", text);
    if (host->find('[') != std::string::npos || host->find(']') != std::string::npos) {
      return base::Errorf("address %s: unexpected bracket in address", text);
    }
  }
  *port = std::string(text.substr(colon + 1));
  return {};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

Result<std::uint16_t> ParsePort(std::string_view s) {
  // Five digits at most keep v below 100000, so it cannot overflow. Leading zeros are accepted.
  if (s.empty() || s.size() > 5) return base::Errorf("invalid port %q", s);
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return base::Errorf("invalid port %q", s);
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return base::Errorf("invalid port %q", s);
  return static_cast<std::uint16_t>(v);
}

Result<UDPAddr> ParseUDPAddr(std::string_view text) {
  std::string host, port;
  TRY(SplitHostPort(text, &host, &port));
  UDPAddr a;
  auto p = ParsePort(port);
  if (!p) return base::Errorf("address %s: invalid port", text);
  a.port = *p;
  TRY_ASSIGN(a.ip, ParseIP(host));
  return a;
}

IP Prefix::Network() const {
  base::Bytes b = base::ToBytes(ip.bytes());
  for (std::size_t i = 0; i < b.size(); ++i) {
    const int keep = bits - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<std::uint8_t>(b[i] & (0xFF << (8 - keep)));
  }
  return IP::FromBytes(b);
}

bool Prefix::Contains(const IP& other) const {
  // An IPv4 prefix also matches mapped addresses; an IPv6 prefix matches no 4-byte address.
  const IP o = ip.is_v4() ? other.Unmap() : other;
  if (o.bytes().size() != ip.bytes().size()) return false;
  Prefix p{o, bits};
  return p.Network() == Network();
}

Result<Prefix> ParsePrefix(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return base::Errorf("invalid CIDR address: %s", text);
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return base::Errorf("invalid CIDR address: %s", text);
  const std::string_view bits_text = text.substr(slash + 1);
  const int max = ip->is_v4() ? 32 : 128;
  int bits = 0;
  if (bits_text.empty() || bits_text.size() > 3) return base::Errorf("invalid CIDR address: %s", text);
  for (char c : bits_text) {
    if (c < '0' || c > '9') return base::Errorf("invalid CIDR address: %s", text);
    bits = bits * 10 + (c - '0');
  }
  // "/0" is valid but "/08" is not. The address keeps its host bits; Network() clears them on
  // request.
  if (bits > max || (bits_text.size() > 1 && bits_text[0] == '0')) {
    return base::Errorf("invalid CIDR address: %s", text);
  }
  return Prefix{*ip, bits};
}

}  // namespace net
