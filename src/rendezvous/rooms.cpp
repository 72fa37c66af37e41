// Rooms and the table's locks (see rooms.h for who may touch what).
#include "rendezvous/rooms.h"

#include <algorithm>

namespace rendezvous {

// The mac is keyed from the label member because the parameter has been moved from by then, so
// label must stay declared before mac.
Room::Room(const wire::Identifier& room_id, std::string room_label, std::string room_fingerprint,
           const Settings& settings, base::TimePoint now)
    : id(room_id),
      label(std::move(room_label)),
      fingerprint(std::move(room_fingerprint)),
      mac(base::AsBytes(label)),
      bootstrap_bucket(settings.bootstrap_room, now),
      relay_bucket(settings.relay_room, now),
      relay_bytes_bucket(settings.relay_room_bytes, now) {}

Member& Room::AddMember(const Member& member) {
  members.push_back(member);
  index_[member.id] = members.size() - 1;
  return members.back();
}

void Room::EraseMember(std::size_t index) {
  index_.erase(members[index].id);
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(index));
  // Leaving is rare next to forwarding: the members behind move up one.
  for (std::size_t i = index; i < members.size(); ++i) index_[members[i].id] = i;
}

Member* Room::FindMember(const wire::Identifier& member_id) {
  auto it = index_.find(member_id);
  return it == index_.end() ? nullptr : &members[it->second];
}

const Member* Room::FindMember(const wire::Identifier& member_id) const {
  auto it = index_.find(member_id);
  return it == index_.end() ? nullptr : &members[it->second];
}

RoomTable::RoomTable(std::size_t shards) {
  for (std::size_t i = 0; i < std::max<std::size_t>(shards, 1); ++i)
    shards_.push_back(std::make_unique<Shard>());
}

std::size_t RoomTable::ShardOf(const wire::Identifier& id) const {
  if (shards_.size() == 1) return 0;
  // The high bits: the maps inside the shards use the low ones.
  return static_cast<std::size_t>((static_cast<std::uint64_t>(SourceHash{}(id)) >> 40) % shards_.size());
}

RoomTable::ShardReadLock::ShardReadLock(const RoomTable& table, std::size_t shard)
    : table_(table), shard_(shard) {
  const Shard& s = *table_.shards_[shard_];
  std::lock_guard<std::mutex> pass(s.turnstile);
  s.mu.lock_shared();
}

RoomTable::ShardReadLock::~ShardReadLock() { table_.shards_[shard_]->mu.unlock_shared(); }

RoomTable::WriteLock::WriteLock(RoomTable& table, const wire::Identifier& id)
    : table_(table), shard_(table.ShardOf(id)) {
  Shard& shard = *table_.shards_[shard_];
  shard.turnstile.lock();
  shard.mu.lock();
}

RoomTable::WriteLock::~WriteLock() {
  Shard& shard = *table_.shards_[shard_];
  shard.mu.unlock();
  shard.turnstile.unlock();
}

Room* RoomTable::Find(const wire::Identifier& id) const { return FindIn(ShardOf(id), id); }

Room* RoomTable::FindIn(std::size_t shard, const wire::Identifier& id) const {
  const auto& rooms = shards_[shard]->rooms;
  auto it = rooms.find(id);
  return it == rooms.end() ? nullptr : it->second.get();
}

bool RoomTable::Reserve(std::size_t max) {
  std::size_t n = count_.load(std::memory_order_relaxed);
  do {
    if (n >= max) return false;
  } while (!count_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

Room& RoomTable::Insert(std::unique_ptr<Room> room) {
  Room& ref = *room;
  ShardFor(room->id).rooms[room->id] = std::move(room);
  return ref;
}

void RoomTable::Erase(const wire::Identifier& id) {
  if (ShardFor(id).rooms.erase(id) != 0) count_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace rendezvous
