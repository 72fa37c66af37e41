// The receive side of one remote member: frames go in as they arrive (out of
// order, late, twice or never) and come out one per 20 ms tick in sequence
// order. The depth adapts to the measured arrival jitter between 2 and 5
// frames; short losses are hidden by fading the last good frame; a buffer
// that holds too much catches up; and a buffer that runs dry goes idle, so
// that the next talk spurt starts afresh.
//
// No lock and no clock: the caller passes the time and serialises calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/time.h"
#include "voice/constants.h"
#include "voice/frame.h"

namespace voice {

// a is before b in the wrapping 16-bit order.
[[nodiscard]] inline bool seqLess(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)) < 0;
}

// What one buffer did with the frames pushed into it.
struct jitterCounts {
  std::uint64_t played = 0;     // frames popped from the queue
  std::uint64_t concealed = 0;  // fading frames popped in place of a missing one
  std::uint64_t dropped = 0;    // late, repeated, or skipped to catch up
};

class jitterBuffer {
 public:
  void Push(std::uint16_t seq, const Frame& frame, base::TimePoint now);
  // The frame to play on this tick, or nothing for this member now.
  [[nodiscard]] std::optional<Frame> Pop(base::TimePoint now);

  bool started() const { return started_; }
  bool primed() const { return primed_; }
  std::size_t size() const { return count_; }
  int target() const { return target_; }
  double jitterMs() const { return jitterMs_; }
  const jitterCounts& counts() const { return counts_; }

 private:
  // The queue is a handful of frames: fixed slots, searched linearly, so
  // that a push never allocates. One spare slot holds the 11th frame until
  // dropOldest runs.
  struct Slot {
    bool used = false;
    std::uint16_t seq = 0;
    Frame pcm{};
  };

  void sampleJitter(std::uint16_t seq, base::TimePoint now);
  Slot* find(std::uint16_t seq);
  Slot* oldest();
  void erase(Slot& s);
  void dropOldest();
  [[nodiscard]] Frame conceal() const;

  std::array<Slot, kJitterMaxFrames + 1> pkts_{};
  std::size_t count_ = 0;
  bool started_ = false;
  std::uint16_t next_ = 0;
  int target_ = kJitterMinTarget;
  bool primed_ = false;
  base::TimePoint primeFrom_{};
  base::TimePoint lastArrival_{};
  std::uint16_t lastSeq_ = 0;
  bool haveArrival_ = false;
  double jitterMs_ = 0.0;
  std::optional<Frame> lastFrame_;
  int lostRun_ = 0;
  jitterCounts counts_;
};

[[nodiscard]] inline jitterBuffer newJitterBuffer() { return jitterBuffer(); }

}  // namespace voice
