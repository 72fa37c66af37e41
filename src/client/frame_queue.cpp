#include "client/internal/frame_queue.h"

namespace client {

bool FrameQueue::Push(base::Bytes frame, const base::Token& token) {
  std::unique_lock lock(mu_);
  const bool ready =
      not_full_.wait(lock, token.stop_token(), [&] { return closed_ || frames_.size() < capacity_; });
  if (!ready || closed_) return false;
  const bool was_empty = frames_.empty();
  frames_.push_back(std::move(frame));
  lock.unlock();
  if (was_empty) not_empty_.notify_all();
  return true;
}

FrameQueue::Pop FrameQueue::Take(base::Bytes* out, const base::Token& token) {
  std::unique_lock lock(mu_);
  const bool ready = not_empty_.wait(lock, token.stop_token(), [&] { return closed_ || !frames_.empty(); });
  if (!ready) return Pop::kCancelled;
  if (closed_) return Pop::kClosed;
  const bool was_full = frames_.size() >= capacity_;
  *out = std::move(frames_.front());
  frames_.pop_front();
  lock.unlock();
  if (was_full) not_full_.notify_all();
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
