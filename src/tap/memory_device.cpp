// The in-memory device: a bounded input queue, a bounded list of written
// frames and a closed flag under one lock.
#include "tap/memory_device.h"

namespace tap {

MemoryDevice::MemoryDevice(std::string name, int mtu)
    : name_(std::move(name)), mtu_(mtu == 0 ? static_cast<int>(kDefaultMTU) : mtu) {}

MemoryDevice::~MemoryDevice() = default;

base::Error MemoryDevice::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  wake_.notify_all();
  return {};
}

base::Result<base::Bytes> MemoryDevice::ReadFrame(const base::Token& token) {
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

base::Error MemoryDevice::WriteFrame(const base::Token& token, base::ByteView frame) {
  if (base::Error err = token.Err()) return err;
  base::Bytes copy(frame.begin(), frame.end());
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  out_.push_back(std::move(copy));
  if (out_.size() > kMemoryDeviceMaxWritten) {
    out_.pop_front();
    ++dropped_;
  }
  return {};
}

base::Error MemoryDevice::SetCIDR(std::string_view cidr) {
  std::lock_guard lock(mu_);
  cidr_ = std::string(cidr);
  return {};
}

base::Error MemoryDevice::Inject(base::ByteView frame) {
  base::Bytes copy(frame.begin(), frame.end());
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrClosed;
    if (in_.size() >= kMemoryDeviceInputCapacity) return ErrMemoryDeviceInputFull;
    in_.push_back(std::move(copy));
  }
  wake_.notify_one();
  return {};
}

std::optional<std::array<std::uint8_t, 6>> MemoryDevice::HardwareAddress() const {
  std::lock_guard lock(mu_);
  return hwaddr_;
}

void MemoryDevice::SetHardwareAddress(const std::array<std::uint8_t, 6>& mac) {
  std::lock_guard lock(mu_);
  hwaddr_ = mac;
}

std::string MemoryDevice::CIDR() const {
  std::lock_guard lock(mu_);
  return cidr_;
}

std::vector<base::Bytes> MemoryDevice::Written() const {
  std::lock_guard lock(mu_);
  return {out_.begin(), out_.end()};
}

std::uint64_t MemoryDevice::DroppedWrites() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::unique_ptr<MemoryDevice> NewMemoryDevice(std::string name, int mtu) {
  return std::make_unique<MemoryDevice>(std::move(name), mtu);
}

}  // namespace tap
