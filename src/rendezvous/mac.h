// HMAC-SHA256 keyed once and reused: the relay computes two or three MACs per
// forwarded datagram (the envelope in, the token, the delivery out) with keys
// that live for a whole room or the whole run, so hashing the key again for
// every datagram would be most of the cost.
//
// A KeyedMac is immutable after construction and may be shared by threads;
// each thread brings its own MacScratch to compute with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "base/bytes.h"

struct hmac_ctx_st;

namespace rendezvous {

using FullMac = std::array<std::uint8_t, 32>;

// A per-thread working context.
class MacScratch {
 public:
  MacScratch();
  ~MacScratch();
  MacScratch(const MacScratch&) = delete;
  MacScratch& operator=(const MacScratch&) = delete;

 private:
  friend class KeyedMac;
  hmac_ctx_st* ctx_;
};

class KeyedMac {
 public:
  explicit KeyedMac(base::ByteView key);
  ~KeyedMac();
  KeyedMac(const KeyedMac&) = delete;
  KeyedMac& operator=(const KeyedMac&) = delete;

  // HMAC-SHA256 of the concatenated parts.
  [[nodiscard]] FullMac Compute(MacScratch& scratch, std::initializer_list<base::ByteView> parts) const;
  [[nodiscard]] FullMac Compute(MacScratch& scratch, base::ByteView data) const {
    return Compute(scratch, {data});
  }

 private:
  hmac_ctx_st* keyed_;
};

}  // namespace rendezvous
