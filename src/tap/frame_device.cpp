// The Device contract over a platform's raw calls (see frame_device.h).
#include "tap/frame_device.h"

#include <utility>

#include "tap/constants.h"

namespace tap {

base::Error RawDevice::WriteBatch(const base::Token& token, std::span<const base::ByteView> frames) {
  base::Error first;
  for (base::ByteView frame : frames) {
    base::Error err = Write(token, frame);
    if (!err) continue;
    if (!first) first = err;
    if (base::Is(err, ErrClosed) || token.Cancelled()) break;
  }
  return first;
}

FrameDevice::FrameDevice(std::unique_ptr<RawDevice> raw, std::string name, int mtu)
    : raw_(std::move(raw)), name_(std::move(name)), mtu_(mtu) {}

base::Error FrameDevice::Close() {
  std::call_once(close_once_, [this] {
    closed_.store(true);
    raw_->Wake();
    // Every blocked read and write has been woken; wait until they are out,
    // so that none touches a released handle.
    std::lock_guard read_lock(read_mu_);
    std::lock_guard write_lock(write_mu_);
    close_err_ = raw_->Release();
  });
  return close_err_;
}

base::Error FrameDevice::Explain(base::Error err, const base::Token& token) const {
  if (closed_.load()) return ErrClosed;
  if (base::Error cancelled = token.Err()) return cancelled;
  return err;
}

base::Result<base::Bytes> FrameDevice::ReadFrame(const base::Token& token) {
  if (base::Error err = token.Err()) return err;
  if (closed_.load()) return ErrClosed;
  std::lock_guard lock(read_mu_);
  if (closed_.load()) return ErrClosed;
  if (pending_next_ == pending_count_) {
    pending_next_ = pending_count_ = 0;
    auto n = raw_->Read(token, pending_);
    if (!n) return Explain(n.error(), token);
    pending_count_ = *n;
  }
  // Moved out: the caller owns it, and the slot gets a fresh buffer later.
  return std::move(pending_[pending_next_++]);
}

base::Result<std::size_t> FrameDevice::ReadFrames(const base::Token& token,
                                                  std::vector<base::Bytes>& frames) {
  if (base::Error err = token.Err()) return err;
  if (closed_.load()) return ErrClosed;
  std::lock_guard lock(read_mu_);
  if (closed_.load()) return ErrClosed;
  if (pending_next_ < pending_count_) {
    // What ReadFrame left of its batch comes first.
    std::size_t n = 0;
    for (; pending_next_ < pending_count_; ++n) {
      if (n == frames.size()) frames.emplace_back();
      std::swap(frames[n], pending_[pending_next_++]);
    }
    return n;
  }
  auto n = raw_->Read(token, frames);
  if (!n) return Explain(n.error(), token);
  return n;
}

base::Error FrameDevice::WriteFrame(const base::Token& token, base::ByteView frame) {
  if (base::Error err = token.Err()) return err;
  if (frame.empty()) return ErrEmptyFrame;
  if (closed_.load()) return ErrClosed;
  std::lock_guard lock(write_mu_);
  if (closed_.load()) return ErrClosed;
  if (base::Error err = raw_->Write(token, frame)) return Explain(std::move(err), token);
  return {};
}

base::Error FrameDevice::WriteFrames(const base::Token& token, std::span<const base::ByteView> frames) {
  if (!raw_->GathersWrites()) return Device::WriteFrames(token, frames);
  if (base::Error err = token.Err()) return err;
  if (closed_.load()) return ErrClosed;
  std::lock_guard lock(write_mu_);
  if (closed_.load()) return ErrClosed;
  if (base::Error err = raw_->WriteBatch(token, frames)) return Explain(std::move(err), token);
  return {};
}

base::Error FrameDevice::SetCIDR(std::string_view cidr) {
  if (closed_.load()) return ErrClosed;
  base::Error err = raw_->SetCIDR(cidr);
  // Closing takes the device away under a move; whatever the system then
  // says, the answer is that the device is closed.
  if (err && closed_.load()) return ErrClosed;
  return err;
}

}  // namespace tap
