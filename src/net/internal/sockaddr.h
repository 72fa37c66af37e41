// The conversion between UDPAddr and the system's sockaddr_in, which POSIX
// and Winsock share, written once. It includes no system header of its own:
// udp_posix.cpp, udp_linux.cpp (through posix.h) and udp_windows.cpp include
// it after theirs, so portable code never sees one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/address.h"

namespace net::internal {

// An address that is not IPv4 becomes 0.0.0.0 with its port; callers have
// refused those before they reach a system call.
inline sockaddr_in ToSockaddr(const UDPAddr& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(addr.port);
  if (addr.ip.is_v4()) std::memcpy(&sa.sin_addr, addr.ip.bytes().data(), 4);
  return sa;
}

inline UDPAddr FromSockaddr(const sockaddr_in& sa) {
  return UDPAddr{IP::V4(reinterpret_cast<const std::uint8_t*>(&sa.sin_addr)), ntohs(sa.sin_port)};
}

// The sender of a received datagram, or no address when the system filled
// in less than a whole IPv4 one.
inline UDPAddr SenderAddr(const sockaddr_in& sa, std::size_t reported_len) {
  return reported_len >= sizeof sa ? FromSockaddr(sa) : UDPAddr{};
}

}  // namespace net::internal
