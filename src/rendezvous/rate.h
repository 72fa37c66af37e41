// Token buckets, alone and in bounded tables keyed by source address, so that
// neither one sender nor a crowd of spoofed ones can make the service work or
// send without limit, and no table of buckets grows without limit.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/time.h"
#include "net/address.h"
#include "rendezvous/constants.h"

namespace rendezvous {

struct BucketRate {
  double rate = 0;   // tokens added per second
  double burst = 0;  // most tokens held
};

// Starts full. Not thread-safe: its owner serialises the calls.
class TokenBucket {
 public:
  TokenBucket() = default;
  TokenBucket(const BucketRate& r, base::TimePoint now) : tokens_(r.burst), last_(now) {}

  // Takes `cost` tokens if that many are there after refilling up to `now`.
  [[nodiscard]] bool Take(const BucketRate& r, base::TimePoint now, double cost = 1);
  // Whether `cost` tokens are there after refilling up to `now`; takes none.
  [[nodiscard]] bool Has(const BucketRate& r, base::TimePoint now, double cost = 1);
  // Whether it would be full at `now` (and so is no different from a new one).
  [[nodiscard]] bool Full(const BucketRate& r, base::TimePoint now) const;
  double tokens() const { return tokens_; }

 private:
  void Refill(const BucketRate& r, base::TimePoint now);
  double tokens_ = 0;
  base::TimePoint last_{};
};

// One source address and port in one room: what a member's requests are
// charged to once they verified under the room's label.
struct RoomSource {
  std::array<std::uint8_t, 16> room{};
  net::UDPAddr addr;
  bool operator==(const RoomSource&) const = default;
};

// Source addresses are chosen by whoever sends, so the table hashes them
// with a seed drawn at start: nobody can aim a flood at one hash chain.
struct SourceHash {
  std::size_t operator()(const net::IP& ip) const;
  std::size_t operator()(const net::UDPAddr& addr) const;
  // Room identifiers: the hash of a label that whoever creates a room picks.
  std::size_t operator()(const std::array<std::uint8_t, 16>& id) const;
  std::size_t operator()(const RoomSource& source) const;
};

// Buckets per key, at most `capacity` of them. Not thread-safe.
template <class Key, class Hash, std::size_t kBuckets>
class BucketTable {
 public:
  using Buckets = std::array<TokenBucket, kBuckets>;

  explicit BucketTable(std::array<BucketRate, kBuckets> rates, std::size_t capacity = kMaxSourceBuckets)
      : rates_(rates), capacity_(capacity) {}

  // Takes `cost` from bucket `which` of `key`.
  [[nodiscard]] bool Take(const Key& key, std::size_t which, base::TimePoint now, double cost = 1) {
    return Get(key, now)[which].Take(rates_[which], now, cost);
  }
  // Whether bucket `which` of `key` holds `cost`; takes nothing.
  [[nodiscard]] bool Has(const Key& key, std::size_t which, base::TimePoint now, double cost = 1) {
    return Get(key, now)[which].Has(rates_[which], now, cost);
  }
  std::size_t size() const { return buckets_.size(); }

 private:
  Buckets& Get(const Key& key, base::TimePoint now) {
    auto it = buckets_.find(key);
    if (it != buckets_.end()) return it->second;
    if (buckets_.size() >= capacity_) MakeRoom(now);
    Buckets fresh;
    for (std::size_t i = 0; i < kBuckets; ++i) fresh[i] = TokenBucket(rates_[i], now);
    return buckets_.emplace(key, fresh).first->second;
  }

  void MakeRoom(base::TimePoint now) {
    // A sweep costs the whole table, so a flood of new sources may trigger it
    // only once per interval; in between an arbitrary bucket goes, which
    // gives a spoofer nothing it would not get from a fresh source address.
    if (now - last_sweep_ >= kBucketSweepInterval || last_sweep_ == base::TimePoint{}) {
      last_sweep_ = now;
      std::erase_if(buckets_, [&](const auto& entry) {
        for (std::size_t i = 0; i < kBuckets; ++i) {
          if (!entry.second[i].Full(rates_[i], now)) return false;
        }
        return true;
      });
    }
    if (buckets_.size() >= capacity_) buckets_.erase(buckets_.begin());
  }

  std::array<BucketRate, kBuckets> rates_;
  std::size_t capacity_;
  std::unordered_map<Key, Buckets, Hash> buckets_;
  base::TimePoint last_sweep_{};
};

// A BucketTable that several threads share, split into stripes by key, each
// with its own lock, so that threads charging different sources rarely
// meet. Together the stripes hold at most `capacity` keys.
template <class Key, class Hash, std::size_t kBuckets>
class SharedBucketTable {
 public:
  explicit SharedBucketTable(std::array<BucketRate, kBuckets> rates,
                             std::size_t capacity = kMaxSourceBuckets) {
    for (auto& stripe : stripes_) {
      stripe = std::make_unique<Stripe>(rates, std::max<std::size_t>(capacity / kStripes, 1));
    }
  }
  [[nodiscard]] bool Take(const Key& key, std::size_t which, base::TimePoint now, double cost = 1) {
    Stripe& s = StripeOf(key);
    std::lock_guard<std::mutex> lock(s.mu);
    return s.table.Take(key, which, now, cost);
  }
  [[nodiscard]] bool Has(const Key& key, std::size_t which, base::TimePoint now, double cost = 1) {
    Stripe& s = StripeOf(key);
    std::lock_guard<std::mutex> lock(s.mu);
    return s.table.Has(key, which, now, cost);
  }

 private:
  static constexpr std::size_t kStripes = 16;
  struct alignas(64) Stripe {
    Stripe(std::array<BucketRate, kBuckets> rates, std::size_t capacity) : table(rates, capacity) {}
    std::mutex mu;
    BucketTable<Key, Hash, kBuckets> table;
  };
  Stripe& StripeOf(const Key& key) {
    // The high bits: the tables inside use the low ones.
    return *stripes_[(static_cast<std::uint64_t>(Hash{}(key)) >> 48) % kStripes];
  }
  std::array<std::unique_ptr<Stripe>, kStripes> stripes_;
};

}  // namespace rendezvous
