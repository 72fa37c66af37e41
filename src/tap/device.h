// The virtual adapter as the mesh engine sees it: an abstract device that
// moves whole Ethernet frames, its optional address capability, and the
// adapter settings record with its validation. Concrete devices are the
// in-memory one (memory_device.h), the Linux kernel TAP device (open.h) and the
// TAP-Windows6 adapter, whose contract below is kept in one place for both
// (frame_device.h); the game-port filter wrapper is in filter.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/result.h"
#include "tap/constants.h"

namespace tap {

// What every device guarantees (the mesh engine relies on all of it):
//  - ReadFrame blocks until a frame arrives, the device is closed or the
//    token fires. The frame belongs to the caller. After Close it returns
//    ErrClosed; on cancellation the token's own error; anything else wrapped.
//  - WriteFrame delivers one whole frame or fails: the token's error at once
//    if it has already fired, ErrClosed after Close. It keeps nothing of the
//    caller's bytes.
//  - One task may read while others write; reads are serialised among
//    themselves and so are writes.
//  - Close may be called more than once, from any task; it wakes a blocked
//    ReadFrame or WriteFrame, which then return ErrClosed.
class Device {
 public:
  virtual ~Device() = default;

  [[nodiscard]] virtual base::Error Close() = 0;
  virtual int MTU() const = 0;
  virtual std::string Name() const = 0;
  [[nodiscard]] virtual base::Result<base::Bytes> ReadFrame(const base::Token& token) = 0;
  [[nodiscard]] virtual base::Error WriteFrame(const base::Token& token, base::ByteView frame) = 0;

  // The same a batch at a time, for devices that do better than one call per
  // frame. ReadFrames blocks like ReadFrame, then puts n >= 1 frames into
  // frames[0, n) and returns n; the vector grows as needed and its elements
  // are reused as buffers (their capacity kept), so a caller that keeps the
  // vector reads without allocating. Each frame fits the device's MTU.
  // WriteFrames writes every frame in order; a device may join consecutive
  // segments of one TCP connection into one write. It returns the first
  // error and stops at a closed device or a fired token. The defaults call
  // ReadFrame once and WriteFrame per frame.
  [[nodiscard]] virtual base::Result<std::size_t> ReadFrames(const base::Token& token,
                                                             std::vector<base::Bytes>& frames);
  [[nodiscard]] virtual base::Error WriteFrames(const base::Token& token,
                                                std::span<const base::ByteView> frames);
  // Whether WriteFrames gains from being handed many frames at once, so that
  // a caller should gather what it has before writing.
  virtual bool GathersWrites() const { return false; }
};

// Optional capability of a device: move its local address ("10.88.0.5/24")
// while it runs.
class CIDRSetter {
 public:
  virtual ~CIDRSetter() = default;
  [[nodiscard]] virtual base::Error SetCIDR(std::string_view cidr) = 0;
};

// Optional capability of a device: the Ethernet address the local system
// sends its frames from, where the device knows it.
class HardwareAddressReporter {
 public:
  virtual ~HardwareAddressReporter() = default;
  virtual std::optional<std::array<std::uint8_t, 6>> HardwareAddress() const = 0;
};

// The device's own Ethernet address when it reports one; ask it of the raw
// device, not of a wrapper.
std::optional<std::array<std::uint8_t, 6>> HardwareAddressOf(const Device& device);

// Calls the device's SetCIDR when it offers one; a device without the
// capability counts as success. Ask it of the raw device, not of a wrapper.
[[nodiscard]] base::Error SetCIDR(Device& device, std::string_view cidr);

// Adapter settings, distinct from the configuration record that mirrors them.
struct Config {
  // Preferred adapter, and the device's name where the platform lets us pick.
  std::string Name;
  // Local IPv4 address with prefix length, "10.88.0.5/24".
  std::string CIDR;
  // Link MTU in bytes; 0 means kDefaultMTU.
  std::int64_t MTU = 0;

  // The first broken rule, or no error: name of 1 to 15 bytes starting with
  // an ASCII letter and going on with letters, digits, '_' or '-'; a CIDR
  // with an IPv4 address inside 10.88.0.0/24; an MTU (0 read as 1400) in
  // 576..65535.
  [[nodiscard]] base::Error Validate() const;

  // The MTU with 0 read as the default.
  std::int64_t EffectiveMTU() const { return MTU == 0 ? kDefaultMTU : MTU; }
};

}  // namespace tap
