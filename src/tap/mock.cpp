// The in-memory device: a bounded input queue, a bounded list of written
// frames and a closed flag under one lock.
#include "tap/mock.h"

namespace tap {

Mock::Mock(std::string name, int mtu)
    : name_(std::move(name)), mtu_(mtu == 0 ? static_cast<int>(kDefaultMTU) : mtu) {}

Mock::~Mock() = default;

base::Error Mock::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  wake_.notify_all();
  return {};
}

base::Result<base::Bytes> Mock::ReadFrame(const base::Token& token) {
  if (base::Error err = token.Err()) return err;
  std::unique_lock lock(mu_);
  // A fired token wakes the wait through its stop token; deadlines included,
  // since the token's timer cancels it when the deadline passes.
  wake_.wait(lock, token.stop_token(), [&] { return closed_ || !in_.empty(); });
  if (closed_) return ErrClosed;
  // The wait ends without a frame only when the token has fired.
  if (in_.empty()) return token.Err();
  base::Bytes frame = std::move(in_.front());
  in_.pop_front();
  return frame;
}

base::Error Mock::WriteFrame(const base::Token& token, base::ByteView frame) {
  if (base::Error err = token.Err()) return err;
  base::Bytes copy(frame.begin(), frame.end());
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  out_.push_back(std::move(copy));
  if (out_.size() > kMockMaxWritten) {
    out_.pop_front();
    ++dropped_;
  }
  return {};
}

base::Error Mock::SetCIDR(std::string_view cidr) {
  std::lock_guard lock(mu_);
  cidr_ = std::string(cidr);
  return {};
}

base::Error Mock::Inject(base::ByteView frame) {
  base::Bytes copy(frame.begin(), frame.end());
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed;
    if (in_.size() >= kMockInputCapacity) return ErrMockInputFull;
    in_.push_back(std::move(copy));
  }
  wake_.notify_one();
  return {};
}

std::optional<std::array<std::uint8_t, 6>> Mock::HardwareAddress() const {
  std::lock_guard lock(mu_);
  return hwaddr_;
}

void Mock::SetHardwareAddress(const std::array<std::uint8_t, 6>& mac) {
  std::lock_guard lock(mu_);
  hwaddr_ = mac;
}

std::string Mock::CIDR() const {
  std::lock_guard lock(mu_);
  return cidr_;
}

std::vector<base::Bytes> Mock::Written() const {
  std::lock_guard lock(mu_);
  return {out_.begin(), out_.end()};
}

std::uint64_t Mock::DroppedWrites() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::unique_ptr<Mock> NewMock(std::string name, int mtu) {
  return std::make_unique<Mock>(std::move(name), mtu);
}

}  // namespace tap
