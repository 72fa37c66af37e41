// The bootstrap server's core: one request in, at most one reply out, with
// no sockets and no clock of its own (the caller hands it the time), so
// every rule can be tested with an injected clock. One server per shard of
// the room table, each on one thread; the service hands every server only
// requests for rooms of its own shard.
//
// create makes a room with its first member, join adds a member, sync and
// heartbeat keep a member alive and return the roster with a fresh relay
// token, leave removes a member; members not heard for the member timeout
// are forgotten, and so are rooms left empty. Anything that does not open
// with the room's label is dropped without a reply.
//
// Everyone who knows a room's label can seal its requests, so a request
// naming a member counts only from the address the member registered from:
// a leave, sync or heartbeat from anywhere else changes nothing, and a join
// with a registered member's key waits until that registration falls silent.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/log.h"
#include "crypto/hash.h"
#include "net/address.h"
#include "rendezvous/instant.h"
#include "rendezvous/rate.h"
#include "rendezvous/rooms.h"
#include "rendezvous/settings.h"
#include "rendezvous/token.h"

namespace rendezvous {

// What one server did since start, for the metrics; its own cache line, so
// that servers on several threads do not share one. Read from any thread.
struct alignas(64) BootstrapCounters {
  std::atomic<std::uint64_t> requests{0};  // datagrams handed to the server
  std::atomic<std::uint64_t> rooms_created{0};
  std::atomic<std::uint64_t> rooms_removed{0};
  std::atomic<std::uint64_t> joined{0};            // new members by join
  std::atomic<std::uint64_t> registered_again{0};  // a member's key registering again
  std::atomic<std::uint64_t> left{0};
  std::atomic<std::uint64_t> expired{0};
  // Refusals by reason (answered with 0x8F).
  std::atomic<std::uint64_t> refused_room_exists{0};
  std::atomic<std::uint64_t> refused_room_full{0};
  std::atomic<std::uint64_t> refused_too_many_rooms{0};
  std::atomic<std::uint64_t> refused_unknown_member{0};
  // Dropped by a rate limit: the source's budget in its room, the room's,
  // the source address's budget of work that may not verify (or of new
  // rooms), and the bytes of replies to one address.
  std::atomic<std::uint64_t> limited_source{0};
  std::atomic<std::uint64_t> limited_room{0};
  std::atomic<std::uint64_t> limited_unverified{0};
  std::atomic<std::uint64_t> limited_reply_bytes{0};
  // Failed their MAC under the room's label.
  std::atomic<std::uint64_t> bad_mac{0};
  // Members now registered in this server's rooms.
  std::atomic<std::int64_t> members{0};
};

// The per-address buckets that every shard's server charges.
using SourceBudget = SharedBucketTable<net::IP, SourceHash, 2>;

class BootstrapServer {
 public:
  // `shard` is the shard of `rooms` this server owns (Expire looks only at
  // it); `sources`, when given, is shared with the servers of the other
  // shards, so that one address's budget does not grow with their number.
  BootstrapServer(RoomTable& rooms, const TokenAuthority& tokens, const Settings& settings,
                  base::RandomSource random = base::CryptoRandom, std::size_t shard = 0,
                  SourceBudget* sources = nullptr);

  const BootstrapCounters& counters() const { return counters_; }

  // The reply to send back to `from`, or an empty buffer for none.
  [[nodiscard]] base::Bytes Handle(const net::UDPAddr& from, base::ByteView datagram, Instant now);

  // Forgets members silent for longer than the member timeout and rooms left
  // empty. Handle does this by itself at most once per kSweepInterval.
  void Expire(Instant now);

 private:
  enum SourceBucket : std::size_t { kRequests = 0, kReplyBytes = 1 };

  // The per-address budget of work that may not verify: checked before a
  // MAC is computed, and charged only when it fails (or for a new room).
  bool MayVerify(const net::UDPAddr& from, Instant now);
  void ChargeUnverified(const net::UDPAddr& from, Instant now);
  // What a request that verified under `room`'s label costs: its source
  // address and port in that room, then the room.
  bool ChargeVerified(Room& room, const net::UDPAddr& from, Instant now);

  base::Bytes Create(const net::UDPAddr& from, base::ByteView datagram, base::ByteView payload, Instant now);
  base::Bytes InRoom(std::uint8_t type, const net::UDPAddr& from, base::ByteView datagram,
                     base::ByteView payload, Instant now);
  base::Bytes Join(Room& room, const net::UDPAddr& from, base::ByteView payload, Instant now);
  base::Bytes Alive(std::uint8_t type, Room& room, const net::UDPAddr& from, base::ByteView payload,
                    Instant now);
  void Leave(Room& room, const net::UDPAddr& from, base::ByteView payload);

  // A new member, or nothing when the random source fails.
  bool NewMember(const wire::PublicKey& key, const net::UDPAddr& from, Instant now, Member* out);
  base::Bytes RosterReply(std::uint8_t type, Room& room, const Member& self, const net::UDPAddr& from,
                          Instant now);
  static base::Bytes Reject(const std::string& label, std::uint8_t reason);
  // Removes members[index], and the room when it is left empty.
  void RemoveMember(Room& room, std::size_t index, std::string_view why);

  RoomTable& rooms_;
  const TokenAuthority& tokens_;
  const Settings& settings_;
  base::RandomSource random_;
  const std::size_t shard_;
  std::unique_ptr<SourceBudget> own_sources_;  // when none is shared
  SourceBudget& sources_;
  BucketTable<RoomSource, SourceHash, 1> members_;
  BootstrapCounters counters_;
  base::TimePoint last_expire_{};
  base::log::RateLimiter full_log_{kSendFailureLogInterval};
  base::log::RateLimiter limited_log_{kLimitedLogInterval};
};

}  // namespace rendezvous
