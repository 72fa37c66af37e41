/*
 * Converts bytes to and from hex and Base64, compares and wipes buffers, and draws random numbers.
 * The decoders look up each character with a helper that returns -1 outside the alphabet, and they
 * turn that into an error Result rather than partial output. RandomBelow reads from a source
 * passed by the caller; CryptoRandom, backed by OpenSSL, has the shape such a source needs.
 */
#include "base/bytes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <limits>

namespace base {

bool Equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// ORs the XOR of each byte pair into diff, so one differing bit anywhere leaves it nonzero and the
// loop runs to the end regardless. Only a length mismatch returns early.
bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string HexEncode(ByteView b) {
  std::string out;
  out.resize(b.size() * 2);
  for (std::size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return ErrBadHex;
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(s[2 * i]);
    const int lo = HexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The digits decoded so far may belong to a key, so they are cleared before the buffer is
      // freed.
      Wipe(out.data(), out.size());
      return ErrBadHex;
    }
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(ByteView b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{b[i]} << 16 | std::uint32_t{b[i + 1]} << 8 | b[i + 2];
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  // One or two bytes remain; missing ones count as zero and their characters become '='. The
  // single byte 0x41 gives v = 0x410000, hence indices 16 and 16, and the output "QQ==".
  if (i < b.size()) {
    std::uint32_t v = std::uint32_t{b[i]} << 16;
    if (i + 1 < b.size()) v |= std::uint32_t{b[i + 1]} << 8;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(i + 1 < b.size() ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view s) {
  if (s.size() % 4 != 0) return ErrBadBase64;
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + static_cast<std::size_t>(k)];
      // Padding counts only as the third or fourth character of the final group. Anywhere else '='
      // falls through to B64Value, which rejects it.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return ErrBadBase64;  // data after padding
      v[k] = B64Value(c);
      if (v[k] < 0) return ErrBadBase64;
    }
    const std::uint32_t w = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(w));
  }
  return out;
}

void Wipe(void* p, std::size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

Error CryptoRandom(MutableByteView out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int length, so large requests are split into pieces of at most 1 MiB.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, 1 << 20);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) return ErrRandom;
    done += chunk;
  }
  return {};
}

// For n = 10, 2^64 leaves remainder 6, so limit is 2^64 - 7 and the top six values are redrawn;
// without that, small results would be slightly more likely. When n is a power of two nothing is
// rejected. n must not be zero, as it is a divisor.
Result<std::uint64_t> RandomBelow(std::uint64_t n, const RandomSource& source) {
  // Rejection sampling: draw from the largest multiple of n below 2^64.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - (std::numeric_limits<std::uint64_t>::max() % n + 1) % n;
  for (;;) {
    std::uint8_t buf[8];
    if (Error err = source(buf)) return err;
    const std::uint64_t v = U64LE(buf);
    if (v <= limit) return v % n;
  }
}

}  // namespace base
