// The relay server's core: bind and unicast in, bind OK and delivery out,
// with no sockets of its own. One RelayWorker per relay thread; workers share
// the room table (read side) and the token authority.
//
// Per datagram: header checks, the source's bucket, the room named by the
// token, the envelope MAC with the room's keyed context, the token (a
// comparison when it is the one last seen for that member, else its MAC),
// the room's buckets; then the sender's address is recorded and the bind OK
// or the delivery is sealed straight into the caller's output buffer. Nothing
// is allocated once the source is known. Whatever fails is dropped silently
// and counted by reason.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "crypto/hash.h"
#include "net/address.h"
#include "net/udp.h"
#include "rendezvous/instant.h"
#include "rendezvous/rate.h"
#include "rendezvous/rooms.h"
#include "rendezvous/settings.h"
#include "rendezvous/stats.h"
#include "rendezvous/token.h"

namespace rendezvous {

// Totals of one worker since start, written only by the worker's thread
// and read by any; its own cache lines, so that workers on several threads
// do not share one.
struct alignas(64) RelayTotals {
  std::atomic<std::uint64_t> received{0};   // datagrams handed to the worker
  std::atomic<std::uint64_t> datagrams{0};  // deliveries sent
  std::atomic<std::uint64_t> bytes{0};      // their size on the wire
  std::atomic<std::uint64_t> binds{0};      // bind OKs sent
  // Datagrams that earned nothing, by RelayDrop.
  std::array<std::atomic<std::uint64_t>, kRelayDropReasons> dropped{};

  std::uint64_t Dropped(RelayDrop why) const {
    return dropped[static_cast<std::size_t>(why)].load(std::memory_order_relaxed);
  }
  // Adds these totals to `sums`.
  void AddTo(RelaySums* sums) const;
};

// Outgoing datagrams are never larger than this (a delivery is 56 bytes
// smaller than the unicast it comes from).
inline constexpr std::size_t kRelayOutputBuffer = 65535;

class RelayWorker {
 public:
  RelayWorker(const RoomTable& rooms, const TokenAuthority& tokens, const Settings& settings);

  const RelayTotals& totals() const { return totals_; }

  // Handles `in`; for each datagram that calls for an answer or a delivery
  // fills the next packet of `out` (whose buffers must hold
  // kRelayOutputBuffer bytes): its length and destination. Returns how many
  // it filled (at most in.size(), and at most out.size()). Datagrams are
  // handled shard by shard of the rooms they name, in their order within a
  // shard (so within a room); the packets of `out` follow that order.
  std::size_t HandleBatch(std::span<const net::Packet> in, std::span<net::Packet> out, Instant now);

  // One datagram; the length of the datagram written to `out` (0 for none)
  // and its destination in *to.
  std::size_t Handle(const net::UDPAddr& from, base::ByteView datagram, base::MutableByteView out,
                     net::UDPAddr* to, Instant now);

 private:
  // The checks that need no room: framing, the source's bucket and the
  // token's claims; nothing for a datagram dropped here.
  std::optional<TokenClaims> Admit(const net::UDPAddr& from, base::ByteView datagram, Instant now);
  // The rest, for an admitted datagram, with the read lock of the shard of
  // claims.room held.
  std::size_t Forward(std::size_t shard, const TokenClaims& claims, const net::UDPAddr& from,
                      base::ByteView datagram, base::MutableByteView out, net::UDPAddr* to, Instant now);
  std::size_t Drop(RelayDrop why);
  // Writes the records of first binds that Forward set aside (it runs
  // under a shard's lock, which a log write should not prolong).
  void LogBound();

  // Where the datagrams of a batch stand between admission and forwarding.
  static constexpr std::size_t kNoShard = ~std::size_t{0};
  struct Admitted {
    TokenClaims claims;
    std::size_t shard = kNoShard;  // kNoShard: dropped, or handled already
  };

  const RoomTable& rooms_;
  const TokenAuthority& tokens_;
  const Settings& settings_;
  RelayTotals totals_;
  // Reused for every bind OK, so that it allocates only once.
  base::Bytes bind_body_;
  BucketTable<net::UDPAddr, SourceHash, 1> sources_;
  std::array<Admitted, kBatchSize> admitted_{};
  // First binds to log: the room's fingerprint and the member's address.
  std::vector<std::pair<std::string, net::UDPAddr>> bound_;
};

}  // namespace rendezvous
