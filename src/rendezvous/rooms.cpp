// Rooms and the table's locks (see rooms.h for who may touch what).
#include "rendezvous/rooms.h"

#include <algorithm>

namespace rendezvous {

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

RoomTable::ReadLock::ReadLock(const RoomTable& table) : table_(table) {
  std::lock_guard<std::mutex> pass(table_.turnstile_);
  table_.mu_.lock_shared();
}

RoomTable::WriteLock::WriteLock(RoomTable& table) : table_(table) {
  table_.turnstile_.lock();
  table_.mu_.lock();
}

RoomTable::WriteLock::~WriteLock() {
  table_.mu_.unlock();
  table_.turnstile_.unlock();
}

Room* RoomTable::Find(const wire::Identifier& id) const {
  auto it = rooms_.find(id);
  return it == rooms_.end() ? nullptr : it->second.get();
}

Room& RoomTable::Insert(std::unique_ptr<Room> room) {
  Room& ref = *room;
  rooms_[room->id] = std::move(room);
  return ref;
}

void RoomTable::Erase(const wire::Identifier& id) { rooms_.erase(id); }

}  // namespace rendezvous
