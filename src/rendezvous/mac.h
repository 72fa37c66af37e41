// HMAC-SHA256 keyed once and reused: the relay computes two or three MACs per
// forwarded datagram (the envelope in, the token, the delivery out) with keys
// that live for a whole room or the whole run. The inner and outer SHA-256
// states after the padded key are computed once; each MAC starts from copies
// of them, so it costs no key hashing, no allocation and no library context.
//
// A KeyedMac is immutable after construction and may be shared by threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "base/bytes.h"

namespace rendezvous {

using FullMac = std::array<std::uint8_t, 32>;

class KeyedMac {
 public:
  explicit KeyedMac(base::ByteView key);
  // Wipes the keyed states.
  ~KeyedMac();
  KeyedMac(const KeyedMac&) = delete;
  KeyedMac& operator=(const KeyedMac&) = delete;

  // HMAC-SHA256 of the concatenated parts.
  [[nodiscard]] FullMac Compute(std::initializer_list<base::ByteView> parts) const;
  [[nodiscard]] FullMac Compute(base::ByteView data) const { return Compute({data}); }

 private:
  struct States;
  std::unique_ptr<States> states_;
};

}  // namespace rendezvous
