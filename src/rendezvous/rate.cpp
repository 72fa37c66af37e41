// Token bucket arithmetic and the seeded hashes of the bucket and room tables.
#include "rendezvous/rate.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/bytes.h"

namespace rendezvous {

// Tokens are earned only when a caller asks: the time since the last refill becomes tokens, capped
// at the burst. With rate 10, burst 20 and 5 held, half a second gives 10 and three seconds give
// 20.
void TokenBucket::Refill(const BucketRate& r, base::TimePoint now) {
  if (now <= last_) return;  // never earn tokens from a clock that went back
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(r.burst, tokens_ + elapsed * r.rate);
  last_ = now;
}

// A refused take keeps the refill but deducts nothing, and a cost above the burst can never be
// met.
bool TokenBucket::Take(const BucketRate& r, base::TimePoint now, double cost) {
  Refill(r, now);
  if (tokens_ < cost) return false;
  tokens_ -= cost;
  return true;
}

bool TokenBucket::Has(const BucketRate& r, base::TimePoint now, double cost) {
  Refill(r, now);
  return tokens_ >= cost;
}

// Works the refill out without storing it, so a table sweep can test a bucket and leave it
// unchanged.
bool TokenBucket::Full(const BucketRate& r, base::TimePoint now) const {
  if (tokens_ >= r.burst) return true;
  const double elapsed = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0.0;
  return tokens_ + elapsed * r.rate >= r.burst;
}

namespace {

// Each step is reversible, so two different inputs never give the same output.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t Seed() {
  // Drawn once, on first use, and then fixed: a changing seed would make stored keys unfindable.
  static const std::uint64_t seed = [] {
    std::uint8_t b[8] = {};
    // Without a random source the table still works, only predictably.
    (void)base::CryptoRandom(base::MutableByteView(b, sizeof b)).ok();
    return base::U64BE(b);
  }();
  return seed;
}

std::uint64_t HashIP(const net::IP& ip) {
  std::uint64_t h = Seed();
  const base::ByteView bytes = ip.bytes();
  // Packs up to eight bytes into a word, so 4 bytes take one round and 16 take two.
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    std::uint64_t word = 0;
    for (std::size_t j = i; j < i + 8 && j < bytes.size(); ++j) word = (word << 8) | bytes[j];
    h = Mix(h ^ word);
  }
  return h;
}

}  // namespace

std::size_t SourceHash::operator()(const net::IP& ip) const { return static_cast<std::size_t>(HashIP(ip)); }

std::size_t SourceHash::operator()(const net::UDPAddr& addr) const {
  return static_cast<std::size_t>(Mix(HashIP(addr.ip) ^ addr.port));
}

std::size_t SourceHash::operator()(const std::array<std::uint8_t, 16>& id) const {
  return static_cast<std::size_t>(Mix(Mix(Seed() ^ base::U64BE(id.data())) ^ base::U64BE(id.data() + 8)));
}

std::size_t SourceHash::operator()(const RoomSource& source) const {
  return static_cast<std::size_t>(Mix((*this)(source.room) ^ (*this)(source.addr)));
}

}  // namespace rendezvous
