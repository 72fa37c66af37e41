// The bounded queue between the run's device reader and the frame pump of
// whichever engine runs. It outlives engines, so frames read while no
// engine runs wait for the next one. Closing it wakes both sides for good.
//
// While the pump is idle the queue is bypassed: the reader hands its batch
// to the running engine's sink on its own thread, which seals and sends it
// there, so a frame costs no hand-off and no wake-up of another thread. The
// two never send at once, and frames keep their order: the reader sends
// itself only when nothing is queued and the pump holds no batch.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/cancel.h"
#include "client/constants.h"

namespace client {

class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity = kFrameQueueCapacity) : capacity_(capacity) {}

  // Called on the reader's thread with frames to switch and send; the
  // frames stay the reader's.
  using Sink = std::function<void(std::span<base::Bytes>)>;

  // Waits for room; false when the queue is closed or the token fires first.
  bool Push(base::Bytes frame, const base::Token& token);
  // The reader's side for a batch: handed to the attached sink on the
  // calling thread when the pump is idle and nothing is queued (the frames
  // are left in place), queued otherwise (moved out, waiting for room as
  // Push does). False when the queue is closed or the token fires first.
  bool Deliver(std::span<base::Bytes> frames, const base::Token& token);
  // The pump's side: its engine's sink, until Detach. Detach waits for a
  // sink call in progress, so that nothing reaches the engine afterwards.
  void Attach(Sink* sink);
  void Detach();
  enum class Pop { kFrame, kClosed, kCancelled };
  // Waits for a frame, then moves every queued frame, oldest first and at
  // most `max`, into `out` (emptied first): one lock and at most one wake-up
  // of the reader for the lot. kClosed once closed (frames still queued at
  // close are dropped: their reader is gone). From a kFrame to the next call
  // the pump holds a batch, and the reader queues behind it.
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
  std::condition_variable idle_;  // a sink call ended, for Detach
  std::deque<base::Bytes> frames_;
  bool closed_ = false;
  Sink* sink_ = nullptr;
  bool pumpBusy_ = false;   // the pump holds a batch it took
  bool inSink_ = false;     // the reader is inside the sink
  bool detaching_ = false;  // Detach waits for inSink_ to clear
};

}  // namespace client
