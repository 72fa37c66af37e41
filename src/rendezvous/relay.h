// The relay server's core: bind and unicast in, bind OK and delivery out,
// with no sockets of its own. One RelayWorker per relay thread; workers share
// the room table (read side) and the token authority.
//
// Per datagram: header checks, the source's bucket, the room named by the
// token, the envelope MAC with the room's keyed context, the token (a
// comparison when it is the one last seen for that member, else its MAC),
// the room's buckets; then the sender's address is recorded and the bind OK
// or the delivery is sealed straight into the caller's output buffer. Nothing
// is allocated once the source is known. Whatever fails is dropped silently.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "crypto/hash.h"
#include "net/address.h"
#include "net/udp.h"
#include "rendezvous/instant.h"
#include "rendezvous/rate.h"
#include "rendezvous/rooms.h"
#include "rendezvous/settings.h"
#include "rendezvous/token.h"

namespace rendezvous {

// Totals of one worker since start; its own cache line, so that workers on
// several threads do not share one.
struct alignas(64) RelayTotals {
  std::atomic<std::uint64_t> datagrams{0};  // deliveries sent
  std::atomic<std::uint64_t> bytes{0};      // their size on the wire
  std::atomic<std::uint64_t> binds{0};      // bind OKs sent
  std::atomic<std::uint64_t> dropped{0};    // datagrams that earned nothing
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
  // it filled (at most in.size(), and at most out.size()).
  std::size_t HandleBatch(std::span<const net::Packet> in, std::span<net::Packet> out, Instant now);

  // One datagram; the length of the datagram written to `out` (0 for none)
  // and its destination in *to.
  std::size_t Handle(const net::UDPAddr& from, base::ByteView datagram, base::MutableByteView out,
                     net::UDPAddr* to, Instant now);

 private:
  // With the table's read lock held.
  std::size_t HandleLocked(const net::UDPAddr& from, base::ByteView datagram, base::MutableByteView out,
                           net::UDPAddr* to, Instant now);

  const RoomTable& rooms_;
  const TokenAuthority& tokens_;
  const Settings& settings_;
  RelayTotals totals_;
  // Reused for every bind OK, so that it allocates only once.
  base::Bytes bind_body_;
  BucketTable<net::UDPAddr, SourceHash, 1> sources_;
};

}  // namespace rendezvous
