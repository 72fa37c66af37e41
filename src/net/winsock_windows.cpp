// Winsock start-up and the mapping of WSA error codes onto net's values,
// which are the same values the POSIX side maps errno onto.
#include <winsock2.h>

#include "base/format.h"
#include "net/internal/socket.h"
#include "net/internal/winsock.h"

namespace net::internal {

base::Error EnsureWinsock() {
  // A function-local static is initialised once even under concurrent calls.
  static const int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return MapSystemError(rc);
}

base::Error MapSystemError(int code) {
  switch (code) {
    case 0:
      return {};
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
      return ErrWouldBlock;
    // On a UDP socket both report an ICMP error for an earlier send ("port
    // unreachable", "TTL expired"), which is what Linux calls ECONNREFUSED.
    case WSAECONNREFUSED:
    case WSAECONNRESET:
    case WSAENETRESET:
      return ErrConnRefused;
    case WSAEADDRINUSE:
      return ErrAddrInUse;
    case WSAEADDRNOTAVAIL:
      return ErrAddrNotAvailable;
    case WSAEACCES:
      return ErrPermission;
    case WSAEMSGSIZE:
      return ErrMessageTooLong;
    case WSAENETUNREACH:
      return ErrNetUnreachable;
    case WSAEHOSTUNREACH:
      return ErrHostUnreachable;
    case WSAENETDOWN:
      return ErrNetworkDown;
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
      return ErrNoBufferSpace;
    case WSAEMFILE:
      return ErrTooManyFiles;
    case WSAEINVAL:
    case WSAEFAULT:
      return ErrInvalidArgument;
    case WSAEDESTADDRREQ:
    case WSAENOTCONN:
      return ErrMissingAddress;
    case WSAEAFNOSUPPORT:
    case WSAEPROTONOSUPPORT:
    case WSAEOPNOTSUPP:
    case WSAVERNOTSUPPORTED:
    case WSASYSNOTREADY:
      return ErrNotSupported;
    case WSAENOTSOCK:
    case WSAESHUTDOWN:
      return ErrClosed;
    default:
      return base::Error::Wrap(base::Format(kFormatSystemError, code), ErrSystem);
  }
}

}  // namespace net::internal
