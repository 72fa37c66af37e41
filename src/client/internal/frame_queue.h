// The bounded queue between the run's device reader and the frame pump of
// whichever engine runs. It outlives engines, so frames read while no
// engine runs wait for the next one. Closing it wakes both sides for good.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/cancel.h"
#include "client/constants.h"

namespace client {

class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity = kFrameQueueCapacity) : capacity_(capacity) {}

  // Waits for room; false when the queue is closed or the token fires first.
  bool Push(base::Bytes frame, const base::Token& token);
  enum class Pop { kFrame, kClosed, kCancelled };
  // Waits for a frame, then moves every queued frame, oldest first and at
  // most `max`, into `out` (emptied first): one lock and at most one wake-up
  // of the reader for the lot. kClosed once closed (frames still queued at
  // close are dropped: their reader is gone).
  Pop TakeUpTo(std::vector<base::Bytes>* out, std::size_t max, const base::Token& token);
  void Close();
  bool Closed() const;
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  // Guards frames_ and closed_; a leaf lock.
  mutable std::mutex mu_;
  // One producer (the device reader) and one consumer (the running engine's
  // pump): each side is woken only on the transition it waits for (empty to
  // not empty, full to not full), not for every frame, which would cost two
  // futex calls per frame on the busiest path of the program.
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<base::Bytes> frames_;
  bool closed_ = false;
};

}  // namespace client
