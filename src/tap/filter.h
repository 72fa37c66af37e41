// The game-port filter: which Ethernet frames a LAN game on the tunnel subnet
// needs, and a device wrapper that lets only those through in both
// directions. Everything else (Windows name services, file sharing,
// discovery chatter, IPv6, traffic to or from outside 10.88.0.0/24) is
// dropped silently: filtering is never a device failure.
#pragma once

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tap/device.h"

namespace tap {

// An immutable set of UDP game ports. Allow reads it without a lock or an
// allocation, so it may run on any number of tasks at once.
class Filter {
 public:
  Filter() = default;
  // Zero entries are skipped, duplicates collapse.
  explicit Filter(std::span<const std::uint16_t> ports);

  // The rule set, applied to an untagged Ethernet II frame:
  //  - tunnel ARP (request or reply, Ethernet/IPv4, target in the subnet,
  //    sender in the subnet or 0.0.0.0 for an address probe) passes;
  //  - everything that is not an unfragmented (or first-fragment) IPv4
  //    packet is rejected;
  //  - ICMP passes between two tunnel addresses;
  //  - TCP passes between two tunnel addresses unless either port is a
  //    Windows noise port (game ports do not matter for TCP);
  //  - UDP: rejected when a noise port is used and no game port is; then
  //    passes to 255.255.255.255 or 10.88.0.255, or with a game port on
  //    either side, or between two tunnel addresses;
  //  - any other protocol is rejected.
  bool Allow(base::ByteView frame) const noexcept;

  bool IsGamePort(std::uint16_t port) const noexcept { return ports_.test(port); }
  // The game ports in ascending order.
  std::vector<std::uint16_t> Ports() const;

 private:
  std::bitset<65536> ports_;
};

Filter NewFilter(std::span<const std::uint16_t> ports);
inline Filter NewFilter(std::initializer_list<std::uint16_t> ports) {
  return NewFilter(std::span<const std::uint16_t>(ports.begin(), ports.size()));
}

// A device that passes only what its filter allows. The wrapped device stays
// owned by whoever made the wrapper and must outlive it; closing the wrapper
// closes it.
class Filtered final : public Device {
 public:
  Filtered(Device& dev, const Filter& filter) : dev_(dev), filter_(filter) {}

  base::Error Close() override { return dev_.Close(); }
  int MTU() const override { return dev_.MTU(); }
  std::string Name() const override { return dev_.Name(); }
  // Reads until the filter allows a frame or the wrapped device fails; the
  // rejected frames are dropped without a word.
  base::Result<base::Bytes> ReadFrame(const base::Token& token) override;
  // A rejected frame is dropped and reported as written.
  base::Error WriteFrame(const base::Token& token, base::ByteView frame) override;
  // The allowed frames of the wrapped device's batches, at least one.
  base::Result<std::size_t> ReadFrames(const base::Token& token, std::vector<base::Bytes>& frames) override;
  // The allowed ones go on, in one batch; the others count as written.
  base::Error WriteFrames(const base::Token& token, std::span<const base::ByteView> frames) override;
  bool GathersWrites() const override { return dev_.GathersWrites(); }

  Device& device() const { return dev_; }
  const Filter& filter() const { return filter_; }

 private:
  Device& dev_;
  const Filter filter_;
};

std::unique_ptr<Filtered> NewFiltered(Device& device, std::span<const std::uint16_t> ports);

}  // namespace tap
