// The periodic "relay stats" records: totals of the relay, and one record
// per room whose traffic or membership changed, each naming the room by its
// fingerprint. Nothing is written while nothing changes.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "rendezvous/rate.h"
#include "rendezvous/rooms.h"
#include "wire/room.h"

namespace rendezvous {

struct RelaySums {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t binds = 0;
  std::uint64_t dropped = 0;
  friend bool operator==(const RelaySums&, const RelaySums&) = default;
};

class StatsReporter {
 public:
  explicit StatsReporter(const RoomTable& rooms) : rooms_(rooms) {}

  // Writes the records if anything changed since the last report; returns
  // whether it wrote. Takes the table's read lock.
  bool Report(const RelaySums& sums);

 private:
  struct RoomState {
    std::uint64_t datagrams = 0;
    std::uint64_t bytes = 0;
    std::size_t members = 0;
    friend bool operator==(const RoomState&, const RoomState&) = default;
  };

  const RoomTable& rooms_;
  RelaySums last_sums_;
  std::size_t last_rooms_ = 0;
  std::size_t last_members_ = 0;
  std::unordered_map<wire::Identifier, RoomState, SourceHash> last_;
};

}  // namespace rendezvous
