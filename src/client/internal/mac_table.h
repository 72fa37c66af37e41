// The learning switch's memory: which peer each Ethernet source address was
// last seen behind. Bounded: when full, the address learnt longest ago is
// forgotten, so a member that sends from endless made-up addresses cannot
// grow it. Not thread-safe; the engine guards it with its own lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

#include "client/internal/payload.h"

namespace client {

using MAC = std::array<std::uint8_t, kEthernetAddrSize>;

struct MACHash {
  std::size_t operator()(const MAC& m) const noexcept;
};

class macTable {
 public:
  explicit macTable(std::size_t capacity = kMaxMACEntries) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Learns (or moves) `mac` behind `peer`; it becomes the newest entry.
  void Learn(const MAC& mac, const Key32& peer);
  std::optional<Key32> Lookup(const MAC& mac) const;
  // Forgets every address learnt behind `peer`.
  void RemovePeer(const Key32& peer);
  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    Key32 peer;
    std::list<MAC>::iterator age;  // position in order_
  };
  const std::size_t capacity_;
  std::unordered_map<MAC, Entry, MACHash> entries_;
  std::list<MAC> order_;  // oldest first
};

}  // namespace client
