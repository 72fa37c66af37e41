// The Device contract kept once, for every device that sits on a platform
// handle: the Linux kernel TAP device, the TAP-Windows6 adapter and the test
// builds' device over loopback UDP. FrameDevice owns what Device promises
// its callers (a token that has fired comes first, "tap: closed" after
// Close, reads serialised among themselves and writes among themselves, a
// Close that acts once, wakes whatever is blocked and releases the handle
// only once nothing is inside it); a RawDevice is the platform's part, the
// raw read, write and wake-up on one open handle, and knows nothing of
// that contract. The in-memory device keeps its own: it has no handle, and a
// queue under one lock already gives it everything above.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/result.h"
#include "tap/device.h"

namespace tap {

// The platform's raw calls on one open handle. FrameDevice calls Read only
// under its read lock and Write and WriteBatch only under its write lock, so
// a raw device needs no lock of its own for them; it never calls any of
// them once Release has begun.
class RawDevice {
 public:
  virtual ~RawDevice() = default;

  // Reads at least one frame into frames[0, n) and returns n; the vector
  // grows as needed and its elements are reused as buffers. Waits for
  // traffic until Wake has been called or the token fires, and then, or on
  // any failure, returns an error: FrameDevice tells the caller that the
  // device is closed, or the token's error, before it passes on anything
  // the raw device says.
  [[nodiscard]] virtual base::Result<std::size_t> Read(const base::Token& token,
                                                       std::vector<base::Bytes>& frames) = 0;
  // Writes one frame, never an empty one; waits for room as Read waits for
  // traffic. Keeps nothing of the caller's bytes.
  [[nodiscard]] virtual base::Error Write(const base::Token& token, base::ByteView frame) = 0;
  // Whether WriteBatch does better than one Write per frame; only then is
  // it called.
  virtual bool GathersWrites() const { return false; }
  // Writes the frames in order, joined where the platform can; the first
  // error, stopping once the device is woken for closing or the token has
  // fired. The default writes them one by one.
  [[nodiscard]] virtual base::Error WriteBatch(const base::Token& token,
                                               std::span<const base::ByteView> frames);
  // Makes every Read and Write that waits now end soon, and every later one
  // at once. Called once, by Close, from any thread, while reads and writes
  // may be inside.
  virtual void Wake() = 0;
  // Releases the handle and whatever came with it. Called once, after Wake,
  // when no Read or Write is inside and none will start again; its error is
  // what every Close returns.
  [[nodiscard]] virtual base::Error Release() = 0;
  // Moves the device's local address ("10.88.0.5/24"). Not serialised with
  // reads and writes, nor with Close: a raw device that cannot move its
  // address after Release begins fails, and the caller is told the device is
  // closed.
  [[nodiscard]] virtual base::Error SetCIDR(std::string_view cidr) = 0;
  // The Ethernet address the local system sends from, where the platform
  // tells it.
  virtual std::optional<std::array<std::uint8_t, 6>> HardwareAddress() const { return std::nullopt; }
};

class FrameDevice final : public Device, public CIDRSetter, public HardwareAddressReporter {
 public:
  FrameDevice(std::unique_ptr<RawDevice> raw, std::string name, int mtu);
  ~FrameDevice() override { (void)Close(); }
  FrameDevice(const FrameDevice&) = delete;
  FrameDevice& operator=(const FrameDevice&) = delete;

  // In this order, once: marks the device closed, wakes the raw device,
  // waits until the read and the write in flight have left (taking the read
  // lock, then the write lock), and releases the raw device. Every call
  // returns what the release returned.
  base::Error Close() override;
  int MTU() const override { return mtu_; }
  std::string Name() const override { return name_; }
  base::Result<base::Bytes> ReadFrame(const base::Token& token) override;
  base::Error WriteFrame(const base::Token& token, base::ByteView frame) override;
  base::Result<std::size_t> ReadFrames(const base::Token& token, std::vector<base::Bytes>& frames) override;
  base::Error WriteFrames(const base::Token& token, std::span<const base::ByteView> frames) override;
  bool GathersWrites() const override { return raw_->GathersWrites(); }
  base::Error SetCIDR(std::string_view cidr) override;
  std::optional<std::array<std::uint8_t, 6>> HardwareAddress() const override {
    return raw_->HardwareAddress();
  }

  // For the platform that made it, to ask what only it knows.
  const RawDevice& Raw() const { return *raw_; }

 private:
  // Why a read or write failed: closing and cancelling explain it before
  // the raw device does.
  base::Error Explain(base::Error err, const base::Token& token) const;

  const std::unique_ptr<RawDevice> raw_;
  const std::string name_;
  const int mtu_;

  // Lock order: read_mu_ before write_mu_ (only Close takes both).
  std::mutex read_mu_;  // serialises reads; guards the pending frames
  // Frames of the last batch that ReadFrame has not returned yet.
  std::vector<base::Bytes> pending_;
  std::size_t pending_next_ = 0;
  std::size_t pending_count_ = 0;
  std::mutex write_mu_;  // serialises writes

  // Read without a lock before and after taking the I/O locks.
  std::atomic<bool> closed_{false};
  std::once_flag close_once_;
  base::Error close_err_;
};

}  // namespace tap
