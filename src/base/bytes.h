// Byte strings, hex and Base64, buffers that wipe themselves, and the
// cryptographic random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
inline Bytes ToBytes(ByteView b) { return Bytes(b.begin(), b.end()); }
inline Bytes ToBytes(std::string_view s) { return ToBytes(AsBytes(s)); }
bool Equal(ByteView a, ByteView b);
// Compares in time independent of where the inputs differ.
bool ConstantTimeEqual(ByteView a, ByteView b);

inline constexpr ErrorCode ErrBadHex{"base: invalid hex"};
inline constexpr ErrorCode ErrBadBase64{"base: invalid base64"};

std::string HexEncode(ByteView b);            // lower case
Result<Bytes> HexDecode(std::string_view s);  // either case, even length
std::string Base64Encode(ByteView b);         // standard alphabet, padded
Result<Bytes> Base64Decode(std::string_view s);

// Big- and little-endian integers.
inline void PutU16BE(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t U16BE(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline void PutU32BE(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline std::uint32_t U32BE(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline void PutU64BE(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
inline std::uint64_t U64BE(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline void PutU64LE(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint64_t U64LE(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Overwrites memory with zeros in a way the compiler may not remove.
void Wipe(void* p, std::size_t n);

// A fixed-size buffer for key material; wiped when destroyed or reassigned.
template <std::size_t N>
class Secret {
 public:
  Secret() { data_.fill(0); }
  explicit Secret(ByteView b) {
    data_.fill(0);
    Assign(b);
  }
  Secret(const Secret& o) : data_(o.data_) {}
  Secret& operator=(const Secret& o) {
    if (this != &o) data_ = o.data_;
    return *this;
  }
  ~Secret() { Wipe(data_.data(), N); }

  void Assign(ByteView b) {
    const std::size_t n = b.size() < N ? b.size() : N;
    for (std::size_t i = 0; i < n; ++i) data_[i] = b[i];
  }
  void Clear() { Wipe(data_.data(), N); }

  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  static constexpr std::size_t size() { return N; }
  ByteView view() const { return {data_.data(), N}; }
  MutableByteView mut() { return {data_.data(), N}; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

 private:
  std::array<std::uint8_t, N> data_;
};

// A variable-size byte buffer wiped when destroyed (for keys of unfixed
// length while they are being decoded or copied).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(ByteView b) : data_(b.begin(), b.end()) {}
  SecretBytes(const SecretBytes& o) = default;
  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) { o.data_.clear(); }
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      Clear();
      data_ = o.data_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      Clear();
      data_ = std::move(o.data_);
      o.data_.clear();
    }
    return *this;
  }
  ~SecretBytes() { Clear(); }

  void Clear() {
    Wipe(data_.data(), data_.size());
    data_.clear();
  }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  const std::uint8_t* data() const { return data_.data(); }
  ByteView view() const { return data_; }

 private:
  Bytes data_;
};

// A source of random bytes; fills the whole buffer or fails.
using RandomSource = std::function<Error(MutableByteView)>;

// The operating system's cryptographic random source.
Error CryptoRandom(MutableByteView out);
inline constexpr ErrorCode ErrRandom{"base: random source failed"};
// A uniformly distributed integer in [0, n) from `source` (n > 0).
Result<std::uint64_t> RandomBelow(std::uint64_t n, const RandomSource& source = CryptoRandom);

}  // namespace base
