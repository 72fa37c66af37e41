// Helpers of the Linux kernel device that are used only inside this
// subsystem: the mapping of system error numbers into this subsystem's error
// texts, an owned file descriptor, and the few route netlink requests that
// set a link's MTU, state and IPv4 addresses.
#pragma once

#include <array>
#include <cstdint>

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "tap/cidr.h"

namespace tap::internal {

// The system's text for an error number in lower case ("operation not
// permitted"), as error texts of this system read.
std::string ErrnoText(int err);
// An error carrying only the system's text, for wrapping with "%w".
base::Error ErrnoError(int err);
// "tap: <step>: <system text>"; a refusal for want of privilege (EPERM,
// EACCES) instead reads "tap: <step>: permission denied (run as root or
// grant CAP_NET_ADMIN)" and wraps ErrPermission.
base::Error SystemError(std::string_view step, int err);

// A file descriptor closed when the owner goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { (void)Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  // Closes the descriptor; the error number of close, or 0.
  int Reset();

 private:
  int fd_ = -1;
};

// A route netlink socket for requests about one interface. Every request
// waits for the kernel's answer (at most kNetlinkTimeout) and returns 0 or
// the error number the kernel gave.
class RouteNetlink {
 public:
  // The socket, or SystemError("route netlink", ...).
  static base::Result<RouteNetlink> Open();

  [[nodiscard]] int SetMTU(int ifindex, int mtu);
  [[nodiscard]] int SetHardwareAddress(int ifindex, const std::array<std::uint8_t, 6>& mac);
  [[nodiscard]] int SetUp(int ifindex);
  // The host address with its prefix length, plus the subnet broadcast for
  // prefixes shorter than /31. EEXIST when the interface already holds it.
  [[nodiscard]] int AddAddress(int ifindex, const IPv4CIDR& cidr);
  // EADDRNOTAVAIL when the interface does not hold it.
  [[nodiscard]] int DeleteAddress(int ifindex, const IPv4CIDR& cidr);
  // Every IPv4 address the interface holds, as the kernel reports it.
  [[nodiscard]] int ListAddresses(int ifindex, std::vector<IPv4CIDR>* out);

 private:
  explicit RouteNetlink(UniqueFd fd);

  struct Request;
  // Sends `req` and reads the answer; with `dump`, collects the IPv4
  // addresses of `ifindex` from every reply until the dump ends.
  int Exchange(Request& req, int ifindex, std::vector<IPv4CIDR>* dump);

  UniqueFd fd_;
  base::Bytes buf_;
  unsigned seq_ = 0;
};

}  // namespace tap::internal
