// Collects the per-room counters under each shard's read lock in turn and
// writes the records after releasing them.
#include "rendezvous/stats.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "rendezvous/constants.h"

namespace rendezvous {

bool StatsReporter::Report(const RelaySums& sums) {
  struct Line {
    std::string fingerprint;
    RoomState state;
  };
  std::vector<Line> changed;
  std::unordered_map<wire::Identifier, RoomState, SourceHash> now;
  const std::size_t rooms = rooms_.size();
  std::size_t members = 0;
  now.reserve(rooms);
  // One shard at a time, so that the walk holds up one bootstrap thread at
  // a time, and each only for its own rooms.
  for (std::size_t shard = 0; shard < rooms_.shards(); ++shard) {
    RoomTable::ShardReadLock lock(rooms_, shard);
    rooms_.ForEachIn(shard, [&](const Room& room) {
      RoomState st;
      {
        std::lock_guard<std::mutex> guard(room.relay_mu);
        st.datagrams = room.forwarded_datagrams;
        st.bytes = room.forwarded_bytes;
      }
      st.members = room.members.size();
      members += st.members;
      auto it = last_.find(room.id);
      if (it == last_.end() || !(it->second == st)) changed.push_back({room.fingerprint, st});
      now.emplace(room.id, st);
    });
  }
  const bool any =
      !changed.empty() || rooms != last_rooms_ || members != last_members_ || !(sums == last_sums_);
  last_ = std::move(now);
  last_rooms_ = rooms;
  last_members_ = members;
  last_sums_ = sums;
  if (!any) return false;

  base::log::Info(kLogStats, {{"rooms", rooms},
                              {"members", members},
                              {"datagrams", sums.datagrams},
                              {"bytes", sums.bytes},
                              {"binds", sums.binds},
                              {"dropped", sums.dropped}});
  std::size_t written = 0;
  for (const Line& line : changed) {
    if (written == kMaxRoomStatsLines) break;
    base::log::Info(kLogRoomStats, {{"room", line.fingerprint},
                                    {"members", line.state.members},
                                    {"datagrams", line.state.datagrams},
                                    {"bytes", line.state.bytes}});
    ++written;
  }
  if (changed.size() > written) base::log::Info(kLogRoomStatsOmitted, {{"rooms", changed.size() - written}});
  return true;
}

}  // namespace rendezvous
