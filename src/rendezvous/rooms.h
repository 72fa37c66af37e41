// The room table that the bootstrap and relay servers share in one process.
//
// The table is split into shards by room identifier; each shard belongs to
// one bootstrap thread.
//
// Who may touch what:
//   - The set of rooms of a shard and each of their member lists change only
//     on the thread that owns the shard, under that shard's write lock. That
//     thread reads them without locking: nobody else writes them.
//   - Relay workers and the statistics reader hold the read lock of the
//     shard they look at (ShardReadLock), a relay worker for the datagrams
//     of one batch that name rooms of that shard, and may keep Room and
//     Member pointers only as long as they hold it. Nobody holds two
//     shards' locks at once, so a bootstrap thread waits at most for the
//     readers of its own shard.
//   - Room::relay_mu guards the relay side of a room: the relay fields of its
//     members, its relay buckets and its forwarding counters. Both sides take
//     it (the bootstrap side to put relay-seen addresses into rosters).
// Lock order: one shard's lock, then Room::relay_mu.
//
// The relay uses only Find and the relay side of a room, so a relay in a
// process of its own would keep a table of the same shape, fed by room
// announcements from the bootstrap server (see apps/tq-rendezvous/README.md).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "crypto/hash.h"
#include "net/address.h"
#include "rendezvous/rate.h"
#include "rendezvous/settings.h"
#include "wire/messages.h"

namespace rendezvous {

struct Member {
  wire::Identifier id{};
  wire::PublicKey key{};
  // Bootstrap side only.
  net::UDPAddr bootstrap_addr;
  base::TimePoint last_seen{};

  // Relay side, guarded by Room::relay_mu.
  net::UDPAddr relay_addr;
  bool relay_bound = false;
  // The last token of this member that was found authentic, so that the
  // datagrams that follow cost a comparison instead of a MAC.
  bool token_cached = false;
  wire::RelayToken cached_token{};

  // The address other members should try for direct traffic: members send
  // it from their relay socket, so once the relay has seen one that is it.
  // Requires Room::relay_mu.
  const net::UDPAddr& RosterAddr() const { return relay_bound ? relay_addr : bootstrap_addr; }
};

class Room {
 public:
  Room(const wire::Identifier& room_id, std::string room_label, std::string room_fingerprint,
       const Settings& settings, base::TimePoint now);
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  const wire::Identifier id;
  // The MAC key of every envelope of the room; never logged.
  const std::string label;
  const std::string fingerprint;
  const crypto::HmacSha256Key mac;

  // The static key of the member whose create made the room, named in every
  // roster for as long as the room lives (whether or not that member is in
  // it right now): the others honour a room delete from that key alone.
  // Bootstrap side only.
  wire::PublicKey creator{};

  // Membership (see the rules above). Changed only through AddMember and
  // EraseMember, which keep the index of FindMember in step.
  std::vector<Member> members;
  Member& AddMember(const Member& member);
  void EraseMember(std::size_t index);
  // Bootstrap side only.
  TokenBucket bootstrap_bucket;

  // Constant time: the relay looks up two members per datagram.
  Member* FindMember(const wire::Identifier& member_id);
  const Member* FindMember(const wire::Identifier& member_id) const;

  mutable std::mutex relay_mu;
  // Guarded by relay_mu.
  TokenBucket relay_bucket;
  TokenBucket relay_bytes_bucket;
  std::uint64_t forwarded_datagrams = 0;
  std::uint64_t forwarded_bytes = 0;

 private:
  // Position of each member in `members`, by identifier.
  std::unordered_map<wire::Identifier, std::size_t, SourceHash> index_;
};

class RoomTable {
 public:
  explicit RoomTable(std::size_t shards = 1);
  RoomTable(const RoomTable&) = delete;
  RoomTable& operator=(const RoomTable&) = delete;

  std::size_t shards() const { return shards_.size(); }
  // The shard that holds (or would hold) room `id`; stable for the table's
  // life and not predictable from outside (the hash is seeded).
  std::size_t ShardOf(const wire::Identifier& id) const;

  // One shard, for readers of its rooms.
  class ShardReadLock {
   public:
    ShardReadLock(const RoomTable& table, std::size_t shard);
    ~ShardReadLock();
    ShardReadLock(const ShardReadLock&) = delete;
    ShardReadLock& operator=(const ShardReadLock&) = delete;

   private:
    const RoomTable& table_;
    std::size_t shard_;
  };

  // The shard of room `id`, for its owner's changes.
  class WriteLock {
   public:
    WriteLock(RoomTable& table, const wire::Identifier& id);
    ~WriteLock();
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

   private:
    RoomTable& table_;
    std::size_t shard_;
  };

  // With the shard's lock held (or on the owner of the room's shard).
  Room* Find(const wire::Identifier& id) const;
  // The same for a caller that knows the room's shard already.
  Room* FindIn(std::size_t shard, const wire::Identifier& id) const;
  // Rooms in every shard; may be read without a lock.
  std::size_t size() const { return count_.load(std::memory_order_relaxed); }
  // The rooms of one shard (its owner, or with a lock held).
  template <class F>
  void ForEachIn(std::size_t shard, F&& fn) const {
    for (const auto& entry : shards_[shard]->rooms) fn(*entry.second);
  }

  // Counts a room about to be made, unless `max` rooms exist already, so
  // that owners of several shards together never pass `max`. Insert uses
  // the reservation; Unreserve returns one that was not used.
  [[nodiscard]] bool Reserve(std::size_t max);
  void Unreserve() { count_.fetch_sub(1, std::memory_order_relaxed); }

  // With the room's shard's write lock held; Insert after Reserve.
  Room& Insert(std::unique_ptr<Room> room);
  void Erase(const wire::Identifier& id);

 private:
  struct alignas(64) Shard {
    // Readers pass the turnstile on their way in; a writer holds it while it
    // waits, so a steady stream of relay batches cannot starve the bootstrap
    // server (the system's readers-writer lock prefers readers).
    mutable std::mutex turnstile;
    mutable std::shared_mutex mu;
    std::unordered_map<wire::Identifier, std::unique_ptr<Room>, SourceHash> rooms;
  };
  Shard& ShardFor(const wire::Identifier& id) const { return *shards_[ShardOf(id)]; }

  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace rendezvous
