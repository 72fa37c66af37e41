// The periodic "relay stats" records: totals of the relay, and one record
// per room whose traffic or membership changed, each naming the room by its
// fingerprint. Nothing is written while nothing changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "rendezvous/rate.h"
#include "rendezvous/rooms.h"
#include "wire/room.h"

namespace rendezvous {

// Why the relay dropped a datagram, in the order the checks run.
enum class RelayDrop : std::size_t {
  kFraming,             // not a bind or a unicast of the right shape
  kSourceLimit,         // over its source address's rate
  kBadToken,            // a token of another version, or (after kUnknownMember) whose MAC fails
  kUnknownRoom,         // the token's room is not registered
  kBadMAC,              // the envelope does not open with that room's label
  kExpiredToken,        // the token's time has run out
  kUnknownMember,       // the token's member is not (or no longer) in the room
  kRoomLimit,           // over the room's datagram or byte budget
  kUnknownDestination,  // the destination is no bound member of the room, or the sender
  kOther,               // the answer could not be sealed
};
inline constexpr std::size_t kRelayDropReasons = 10;
static_assert(static_cast<std::size_t>(RelayDrop::kOther) + 1 == kRelayDropReasons,
              "a reason added to RelayDrop needs its count and its name");
// The `reason` label of each in the metrics.
inline constexpr std::array<std::string_view, kRelayDropReasons> kRelayDropNames = {
    "framing",       "source_limit",   "bad_token",  "unknown_room",        "bad_mac",
    "expired_token", "unknown_member", "room_limit", "unknown_destination", "other"};

// The relay workers' totals added up.
struct RelaySums {
  std::uint64_t received = 0;   // datagrams handed to the relay
  std::uint64_t datagrams = 0;  // deliveries sent
  std::uint64_t bytes = 0;      // their size on the wire
  std::uint64_t binds = 0;      // bind OKs sent
  std::uint64_t dropped = 0;    // all of dropped_by
  std::array<std::uint64_t, kRelayDropReasons> dropped_by{};
  friend bool operator==(const RelaySums&, const RelaySums&) = default;
};

class StatsReporter {
 public:
  explicit StatsReporter(const RoomTable& rooms) : rooms_(rooms) {}

  // Writes the records if anything changed since the last report; returns
  // whether it wrote. Takes each shard's read lock in turn.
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
