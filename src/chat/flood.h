// How many chat lines a room takes from each member: a burst, then a steady
// rate; what comes faster is dropped before it costs anything, and each
// episode of dropping is reported once, so that one member cannot replace
// everyone's history or keep the window redrawing.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/rate.h"
#include "base/time.h"
#include "chat/constants.h"

namespace chat {

class FloodGuard {
 public:
  struct Verdict {
    bool deliver = false;  // show the line
    bool muted = false;    // the first line held back in an episode: say so, once
    // When this line ends an episode (the member kept within the rate long
    // enough to have its whole burst back), the lines held back in it.
    std::uint64_t heldInEpisode = 0;
  };

  explicit FloodGuard(base::Rate rate = kMemberChatRate) : rate_(rate) {}
  FloodGuard(const FloodGuard&) = delete;
  FloodGuard& operator=(const FloodGuard&) = delete;

  // A chat frame from the member with label `peer` at `now`. Thread-safe.
  Verdict Admit(std::string_view peer, base::TimePoint now);

 private:
  struct member {
    base::TokenBucket bucket;
    bool flooding = false;
    std::uint64_t held = 0;
  };
  void makeRoomLocked(base::TimePoint now);

  const base::Rate rate_;
  std::mutex mu_;  // guards members_
  std::map<std::string, member, std::less<>> members_;
};

}  // namespace chat
