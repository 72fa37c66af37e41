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

Member* Room::FindMember(const wire::Identifier& member_id) {
  auto it = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.id == member_id; });
  return it == members.end() ? nullptr : &*it;
}

const Member* Room::FindMember(const wire::Identifier& member_id) const {
  auto it = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.id == member_id; });
  return it == members.end() ? nullptr : &*it;
}

// The turnstile is held only while the shared lock is taken. A waiting writer keeps it, so new
// readers queue behind the writer; a thread that already holds a read lock must not take another,
// or both could wait forever.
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

// Takes ownership; a room already stored under the same id is destroyed.
Room& RoomTable::Insert(std::unique_ptr<Room> room) {
  Room& ref = *room;
  rooms_[room->id] = std::move(room);
  return ref;
}

// Destroys the room, so pointers from Find must no longer be in use; an unknown id does nothing.
void RoomTable::Erase(const wire::Identifier& id) { rooms_.erase(id); }

}  // namespace rendezvous
