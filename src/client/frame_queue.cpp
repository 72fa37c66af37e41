#include "client/internal/frame_queue.h"

#include <algorithm>

namespace client {

bool FrameQueue::Push(base::Bytes frame, const base::Token& token) {
  std::unique_lock lock(mu_);
  const bool ready =
      not_full_.wait(lock, token.stop_token(), [&] { return closed_ || frames_.size() < capacity_; });
  if (!ready || closed_) return false;
  const bool was_empty = frames_.empty();
  frames_.push_back(std::move(frame));
  lock.unlock();
  // One consumer: the pump.
  if (was_empty) not_empty_.notify_one();
  return true;
}

bool FrameQueue::Deliver(std::span<base::Bytes> frames, const base::Token& token) {
  {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (sink_ != nullptr && !pumpBusy_ && frames_.empty()) {
      Sink* sink = sink_;
      inSink_ = true;
      lock.unlock();
      (*sink)(frames);
      lock.lock();
      inSink_ = false;
      if (detaching_) idle_.notify_all();
      return true;
    }
  }
  for (base::Bytes& frame : frames) {
    if (!Push(std::move(frame), token)) return false;
  }
  return true;
}

void FrameQueue::Attach(Sink* sink) {
  std::lock_guard lock(mu_);
  sink_ = sink;
}

void FrameQueue::Detach() {
  std::unique_lock lock(mu_);
  sink_ = nullptr;
  detaching_ = true;
  idle_.wait(lock, [&] { return !inSink_; });
  detaching_ = false;
}

FrameQueue::Pop FrameQueue::TakeUpTo(std::vector<base::Bytes>* out, std::size_t max,
                                     const base::Token& token) {
  out->clear();
  std::unique_lock lock(mu_);
  // Whatever the pump took last time is done with.
  pumpBusy_ = false;
  const bool ready = not_empty_.wait(lock, token.stop_token(), [&] { return closed_ || !frames_.empty(); });
  if (!ready) return Pop::kCancelled;
  if (closed_) return Pop::kClosed;
  pumpBusy_ = true;
  const bool was_full = frames_.size() >= capacity_;
  const std::size_t n = std::min(max == 0 ? 1 : max, frames_.size());
  for (std::size_t i = 0; i < n; ++i) {
    out->push_back(std::move(frames_.front()));
    frames_.pop_front();
  }
  lock.unlock();
  if (was_full) not_full_.notify_one();
  return Pop::kFrame;
}

void FrameQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    frames_.clear();
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

bool FrameQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t FrameQueue::size() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

}  // namespace client
