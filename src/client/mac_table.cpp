/*
 * Pairs a hash map from address to peer with a list of the same addresses in learning order. Each
 * map entry holds its list position, so moving or removing an address needs no list search; both
 * containers must change together.
 */
#include "client/internal/mac_table.h"

namespace client {

std::size_t MACHash::operator()(const MAC& m) const noexcept {
  std::uint64_t v = 0;
  for (std::uint8_t b : m) v = (v << 8) | b;
  return std::hash<std::uint64_t>{}(v);
}

void macTable::Learn(const MAC& mac, const Key32& peer) {
  if (auto it = entries_.find(mac); it != entries_.end()) {
    it->second.peer = peer;
    // Splicing relinks the node without invalidating the stored iterator.
    order_.splice(order_.end(), order_, it->second.age);
    return;
  }
  if (entries_.size() >= capacity_) {
    // The map goes first because its key is read from the node popped next.
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(mac);
  entries_.emplace(mac, Entry{peer, std::prev(order_.end())});
}

std::optional<Key32> macTable::Lookup(const MAC& mac) const {
  auto it = entries_.find(mac);
  if (it == entries_.end()) return std::nullopt;
  return it->second.peer;
}

void macTable::RemovePeer(const Key32& peer) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.peer == peer) {
      order_.erase(it->second.age);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace client
