// The Winsock system calls behind internal::Socket. The same shape as the
// POSIX side: a non-blocking socket, WSAPoll on it and on a wake-up handle,
// and WSA codes mapped onto net's values. The wake-up handle is a loopback
// UDP socket connected to itself (WSAPoll waits on sockets only); a signal
// is one byte sent to it. Winsock has no recvmmsg, so batches go one
// datagram at a time.
#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>

#include "base/format.h"
#include "base/log.h"
#include "net/internal/sockaddr.h"
#include "net/internal/socket.h"
#include "net/internal/winsock.h"

namespace net::internal {

namespace {

SOCKET Sock(Handle h) { return static_cast<SOCKET>(h); }
Handle AsHandle(SOCKET s) { return static_cast<Handle>(s); }

base::Error LastError() { return MapSystemError(WSAGetLastError()); }

// A non-blocking UDP socket that children do not inherit, with ICMP errors
// kept out of its receives.
Result<SOCKET> NewSocket() {
  TRY(EnsureWinsock());
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return LastError();
  u_long one = 1;
  if (ioctlsocket(s, FIONBIO, &one) != 0) {
    base::Error err = LastError();
    closesocket(s);
    return err;
  }
  // Without this one ICMP "port unreachable" makes the next receive fail
  // with WSAECONNRESET. Receives skip that error anyway, so a system that
  // refuses the option still works; it is only said once.
  BOOL report = FALSE;
  DWORD bytes = 0;
  if (WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &bytes, nullptr, nullptr) != 0) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      base::log::Warn(kLogConnResetStaysOn, {{"err", LastError()}});
    }
  }
  return s;
}

}  // namespace

Result<std::unique_ptr<Socket>> Socket::Open() {
  TRY_ASSIGN(SOCKET s, NewSocket());
  auto wake = NewSocket();
  if (!wake) {
    closesocket(s);
    return wake.error();
  }
  // The wake-up socket talks to itself on loopback, which no firewall asks about.
  sockaddr_in sa = ToSockaddr(UDPAddr{IP::V4(127, 0, 0, 1), 0});
  int len = sizeof sa;
  if (bind(*wake, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(*wake, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      connect(*wake, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    base::Error err = LastError();
    closesocket(*wake);
    closesocket(s);
    return err;
  }
  return std::unique_ptr<Socket>(new Socket(AsHandle(s), AsHandle(*wake), AsHandle(*wake)));
}

Socket::~Socket() {
  closesocket(Sock(fd_));
  closesocket(Sock(wake_read_));
}

base::Error Socket::SetReusePort() {
  // SO_REUSEADDR on Windows lets another socket take the port over instead of
  // sharing the load, which is not what the option promises.
  return ErrReusePortUnsupported;
}

base::Error Socket::Bind(const UDPAddr& local) {
  const sockaddr_in sa = ToSockaddr(local);
  if (bind(Sock(fd_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return LastError();
  return {};
}

base::Error Socket::Connect(const UDPAddr& remote) {
  const sockaddr_in sa = ToSockaddr(remote);
  if (connect(Sock(fd_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return LastError();
  return {};
}

Result<UDPAddr> Socket::LocalAddr() const {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (getsockname(Sock(fd_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return LastError();
  return FromSockaddr(sa);
}

Result<int> Socket::SetBuffer(bool receive, int bytes) {
  const int opt = receive ? SO_RCVBUF : SO_SNDBUF;
  if (setsockopt(Sock(fd_), SOL_SOCKET, opt, reinterpret_cast<const char*>(&bytes), sizeof bytes) != 0) {
    return LastError();
  }
  int got = 0;
  int len = sizeof got;
  if (getsockopt(Sock(fd_), SOL_SOCKET, opt, reinterpret_cast<char*>(&got), &len) != 0) return LastError();
  return got;
}

Result<std::size_t> Socket::TryRecv(std::span<std::uint8_t> buf, UDPAddr* from) {
  sockaddr_in sa{};
  int len = sizeof sa;
  const int cap = buf.size() > INT_MAX ? INT_MAX : static_cast<int>(buf.size());
  const int n = recvfrom(Sock(fd_), reinterpret_cast<char*>(buf.data()), cap, 0,
                         reinterpret_cast<sockaddr*>(&sa), &len);
  int got = n;
  if (n == SOCKET_ERROR) {
    const int code = WSAGetLastError();
    // Winsock fails a datagram longer than the buffer after filling it; POSIX
    // hands over the cut datagram. Both hand it over here.
    if (code != WSAEMSGSIZE) return MapSystemError(code);
    got = cap;
  }
  if (from != nullptr) *from = SenderAddr(sa, static_cast<std::size_t>(len < 0 ? 0 : len));
  return static_cast<std::size_t>(got);
}

base::Error Socket::TrySend(base::ByteView data, const UDPAddr* to) {
  if (data.size() > INT_MAX) return ErrMessageTooLong;
  const char* p = reinterpret_cast<const char*>(data.data());
  const int len = static_cast<int>(data.size());
  int n;
  if (to != nullptr) {
    const sockaddr_in sa = ToSockaddr(*to);
    n = sendto(Sock(fd_), p, len, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } else {
    n = send(Sock(fd_), p, len, 0);
  }
  if (n == SOCKET_ERROR) return LastError();
  return {};
}

bool Socket::EnableReceiveOffload() { return false; }

Result<std::size_t> Socket::TryRecvMany(std::span<Packet> packets) {
  return RecvManyOneByOne(*this, packets);
}

Result<std::size_t> Socket::TrySendMany(std::span<const Packet> packets, bool connected) {
  return SendManyOneByOne(*this, packets, connected);
}

Result<Readiness> Socket::Wait(bool for_write, std::optional<base::Duration> timeout) {
  WSAPOLLFD fds[2] = {};
  fds[0].fd = Sock(fd_);
  fds[0].events = for_write ? POLLWRNORM : POLLRDNORM;
  fds[1].fd = Sock(wake_read_);
  fds[1].events = POLLRDNORM;
  const int n = WSAPoll(fds, 2, PollMillis(timeout));
  if (n == SOCKET_ERROR) return LastError();
  if (fds[1].revents != 0) return Readiness::kWoken;
  if (fds[0].revents != 0) return Readiness::kReady;
  return Readiness::kTimedOut;
}

void Socket::Signal() {
  const char one = 1;
  // A wake-up socket whose buffer is full is already readable.
  (void)send(Sock(wake_write_), &one, 1, 0);
}

void Socket::Drain() {
  char buf[64];
  while (recv(Sock(wake_read_), buf, sizeof buf, 0) != SOCKET_ERROR) {
  }
}

}  // namespace net::internal
