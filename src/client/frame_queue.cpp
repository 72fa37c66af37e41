#include "client/internal/frame_queue.h"

namespace client {

bool FrameQueue::Push(base::Bytes frame, const base::Token& token) {
  std::unique_lock lock(mu_);
  const bool ready =
      changed_.wait(lock, token.stop_token(), [&] { return closed_ || frames_.size() < capacity_; });
  if (!ready || closed_) return false;
  frames_.push_back(std::move(frame));
  lock.unlock();
  changed_.notify_all();
  return true;
}

FrameQueue::Pop FrameQueue::Take(base::Bytes* out, const base::Token& token) {
  std::unique_lock lock(mu_);
  const bool ready = changed_.wait(lock, token.stop_token(), [&] { return closed_ || !frames_.empty(); });
  if (!ready) return Pop::kCancelled;
  if (closed_) return Pop::kClosed;
  *out = std::move(frames_.front());
  frames_.pop_front();
  lock.unlock();
  changed_.notify_all();
  return Pop::kFrame;
}

void FrameQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    frames_.clear();
  }
  changed_.notify_all();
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
