// Who is who in one room: the nickname each member announced over the mesh,
// how often a member may make the window show a new one, and the arrivals
// whose line waits for the name. Names are the member's own word: cleaned
// and limited as chat senders are, and a member renaming itself in a loop
// gets a few changes shown at once and then one every few seconds; the
// latest is kept all the same and shows with the room's next change.
// Thread-safe (a leaf lock); the manager writes the lines and notifies.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/rate.h"
#include "base/time.h"
#include "rooms/constants.h"

namespace rooms::internal {

class memberNames {
 public:
  struct Heard {
    bool changed = false;  // the member goes by another name now (or announced for the first time)
    bool show = false;     // within the rate: worth a redraw now
    std::string name;      // the name, cleaned; empty: it goes by none
    bool arrived = false;  // its arrival waited for this: write the line now
  };
  struct Arrival {
    bool now = false;  // the name is known: write the line at once
    bool named = false;
    std::string name;
  };
  struct Gone {
    bool told = false;  // its arrival was written, or it was in the room before: write the line
    bool named = false;
    std::string name;
  };

  explicit memberNames(base::Rate rate = kNicknameRate) : rate_(rate) {}
  memberNames(const memberNames&) = delete;
  memberNames& operator=(const memberNames&) = delete;

  // A nickname announcement's body from `peer`. Malformed bodies change
  // nothing.
  Heard Announce(const std::string& peer, base::ByteView body, base::TimePoint now);
  // `peer` arrived (its first tunnel of the session); its line waits for
  // its name unless that came first.
  Arrival Arrive(const std::string& peer, base::TimePoint now);
  // Members whose arrival waited `wait` for a name that did not come (a
  // member of an earlier release announces none); their line is written
  // without it.
  std::vector<std::string> Overdue(base::TimePoint now, base::Duration wait);
  // `peer` left the room; it is forgotten.
  Gone Leave(const std::string& peer);
  // The name `peer` announced, if it announced one (empty: none).
  std::optional<std::string> Name(std::string_view peer);
  // A new start: nobody is known yet.
  void Clear();

 private:
  struct member {
    base::TokenBucket bucket;
    bool announced = false;
    std::string name;
    std::optional<base::TimePoint> arriving;  // its line waits for the name
    base::TimePoint heard{};
  };
  // Drops the member heard from longest ago when the book is full.
  void makeRoomLocked();
  member& findLocked(const std::string& peer, base::TimePoint now);

  const base::Rate rate_;
  std::mutex mu_;  // guards members_; a leaf
  std::map<std::string, member, std::less<>> members_;
};

}  // namespace rooms::internal
