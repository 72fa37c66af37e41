// The in-memory device: what the rooms manager gives to rooms that carry only
// chat, and what tests drive the mesh engine with. Frames written to it are
// kept (the newest kMemoryDeviceMaxWritten of them); frames for ReadFrame come only
// from Inject, which nothing in the system itself calls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tap/device.h"

namespace tap {

class MemoryDevice final : public Device, public CIDRSetter, public HardwareAddressReporter {
 public:
  // An mtu of 0 gives kDefaultMTU.
  MemoryDevice(std::string name, int mtu);
  ~MemoryDevice() override;
  MemoryDevice(const MemoryDevice&) = delete;
  MemoryDevice& operator=(const MemoryDevice&) = delete;

  // Marks the device closed and wakes every blocked reader; always succeeds.
  base::Error Close() override;
  int MTU() const override { return mtu_; }
  std::string Name() const override { return name_; }
  // The next injected frame; ErrClosed once closed (also with frames still
  // queued), the token's error when it fires first.
  base::Result<base::Bytes> ReadFrame(const base::Token& token) override;
  // Keeps a private copy of the frame (an empty frame gives an empty copy).
  base::Error WriteFrame(const base::Token& token, base::ByteView frame) override;
  // Stores the text without checking it; always succeeds.
  base::Error SetCIDR(std::string_view cidr) override;

  // Queues a copy of `frame` for ReadFrame without waiting: ErrMemoryDeviceInputFull
  // when kMemoryDeviceInputCapacity frames are already waiting, ErrClosed after
  // Close.
  [[nodiscard]] base::Error Inject(base::ByteView frame);
  // None unless SetHardwareAddress gave one: the system's own chat-only
  // rooms have no Ethernet address; tests give one to stand for an adapter.
  std::optional<std::array<std::uint8_t, 6>> HardwareAddress() const override;
  void SetHardwareAddress(const std::array<std::uint8_t, 6>& mac);
  // The last value given to SetCIDR; empty at creation.
  std::string CIDR() const;
  // Copies of the frames written, oldest first: the newest kMemoryDeviceMaxWritten.
  std::vector<base::Bytes> Written() const;
  // How many written frames were dropped to keep that bound.
  std::uint64_t DroppedWrites() const;

 private:
  const std::string name_;
  const int mtu_;

  // Guards everything below. Readers wait on wake_ without holding it.
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<base::Bytes> in_;
  std::deque<base::Bytes> out_;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
  std::string cidr_;
  std::optional<std::array<std::uint8_t, 6>> hwaddr_;
};

std::unique_ptr<MemoryDevice> NewMemoryDevice(std::string name, int mtu);

}  // namespace tap
