// The POSIX system calls behind internal::Socket: BSD sockets, poll on the
// socket and the wake-up handle, and errno mapped onto net's error values.
// Linux replaces the wake-up handle and the batch calls in udp_linux.cpp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "net/internal/posix.h"
#include "net/internal/socket.h"

namespace net::internal {

// Zero gives the empty error, which tests false, so a return code can be passed in unchecked. A
// code with no case of its own ends up wrapped in ErrSystem with its number in the text.
base::Error MapSystemError(int code) {
  switch (code) {
    case 0:
      return {};
    case ECONNREFUSED:
      return ErrConnRefused;
    case EADDRINUSE:
      return ErrAddrInUse;
    case EADDRNOTAVAIL:
      return ErrAddrNotAvailable;
    case EACCES:
    case EPERM:
      return ErrPermission;
    case EMSGSIZE:
      return ErrMessageTooLong;
    case ENETUNREACH:
      return ErrNetUnreachable;
    case EHOSTUNREACH:
      return ErrHostUnreachable;
    case ENETDOWN:
      return ErrNetworkDown;
    case ENOBUFS:
    case ENOMEM:
      return ErrNoBufferSpace;
    case EMFILE:
    case ENFILE:
      return ErrTooManyFiles;
    case EINVAL:
      return ErrInvalidArgument;
    case EDESTADDRREQ:
    case ENOTCONN:
      return ErrMissingAddress;
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
    case EOPNOTSUPP:
      return ErrNotSupported;
    case EBADF:
    case ENOTSOCK:
      return ErrClosed;
    default:
      // POSIX lets these two share one value, as they do on Linux. Two case labels with the same
      // value would not compile, so they are compared here.
      if (code == EAGAIN || code == EWOULDBLOCK) return ErrWouldBlock;
      return base::Error::Wrap(base::Format(kFormatSystemError, code), ErrSystem);
  }
}

// The socket has to be non-blocking because TryRecv and TrySend must return at once; waiting
// happens only in Wait, where a signal can interrupt it.
Result<std::unique_ptr<Socket>> Socket::Open() {
#if defined(SOCK_NONBLOCK) && defined(SOCK_CLOEXEC)
  // Passing the flags to socket() leaves no moment in which another thread could fork and exec
  // with the descriptor still inheritable.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return LastError();
#else
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return LastError();
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    // The error is taken before close, which may overwrite errno.
    base::Error err = LastError();
    close(fd);
    return err;
  }
#endif
  Handle wake_read = kNoHandle;
  Handle wake_write = kNoHandle;
  if (base::Error err = OpenWaker(&wake_read, &wake_write)) {
    // No Socket owns fd yet, so no destructor would close it on this path.
    close(fd);
    return err;
  }
  return std::unique_ptr<Socket>(new Socket(fd, wake_read, wake_write));
}

Socket::~Socket() {
  close(Fd(fd_));
  CloseWaker(wake_read_, wake_write_);
}

// Has to be called before Bind, since the option is consulted when the port is claimed.
base::Error Socket::SetReusePort() {
#ifdef SO_REUSEPORT
  const int one = 1;
  if (setsockopt(Fd(fd_), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return LastError();
  return {};
#else
  return ErrReusePortUnsupported;
#endif
}

base::Error Socket::Bind(const UDPAddr& local) {
  const sockaddr_in sa = ToSockaddr(local);
  if (bind(Fd(fd_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return LastError();
  return {};
}

// On UDP this sends nothing. It fixes the peer, so TrySend can be given a null address and the
// kernel drops datagrams from other senders.
base::Error Socket::Connect(const UDPAddr& remote) {
  const sockaddr_in sa = ToSockaddr(remote);
  for (;;) {
    if (connect(Fd(fd_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return {};
    if (errno != EINTR) return LastError();
  }
}

Result<UDPAddr> Socket::LocalAddr() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(Fd(fd_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return LastError();
  return FromSockaddr(sa);
}

// Returns the room actually granted, which may be less than `bytes` without being an error,
// because a kernel may silently cap the request.
Result<int> Socket::SetBuffer(bool receive, int bytes) {
  const int opt = receive ? SO_RCVBUF : SO_SNDBUF;
  if (setsockopt(Fd(fd_), SOL_SOCKET, opt, &bytes, sizeof bytes) != 0) return LastError();
  int got = 0;
  socklen_t len = sizeof got;
  if (getsockopt(Fd(fd_), SOL_SOCKET, opt, &got, &len) != 0) return LastError();
  // Asked for 1000000 with room for 400000, this tries ForceBuffer and reads the size again only
  // if that reports success. Otherwise the 400000 already read is returned.
  if (BufferRoom(got) < bytes && ForceBuffer(fd_, receive, bytes)) {
    if (getsockopt(Fd(fd_), SOL_SOCKET, opt, &got, &len) != 0) return LastError();
  }
  return BufferRoom(got);
}

// With nothing queued this returns ErrWouldBlock and the caller goes to Wait. A result of 0 is an
// empty datagram, not an end of stream, and a datagram longer than `buf` arrives cut to its size.
Result<std::size_t> Socket::TryRecv(std::span<std::uint8_t> buf, UDPAddr* from) {
  sockaddr_in sa{};
  for (;;) {
    // recvfrom overwrites len, so it is set afresh for each attempt.
    socklen_t len = sizeof sa;
    const ssize_t n = recvfrom(Fd(fd_), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n >= 0) {
      if (from != nullptr) *from = SenderAddr(sa, len);
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return LastError();
  }
}

// A null `to` needs an earlier Connect; without one the kernel's refusal comes back as
// ErrMissingAddress. The byte count is ignored because a datagram is sent whole or not at all.
base::Error Socket::TrySend(base::ByteView data, const UDPAddr* to) {
  sockaddr_in sa{};
  if (to != nullptr) sa = ToSockaddr(*to);
  for (;;) {
    const ssize_t n = to != nullptr ? sendto(Fd(fd_), data.data(), data.size(), 0,
                                             reinterpret_cast<const sockaddr*>(&sa), sizeof sa)
                                    : send(Fd(fd_), data.data(), data.size(), 0);
    if (n >= 0) return {};
    if (errno != EINTR) return LastError();
  }
}

Result<Readiness> Socket::Wait(bool for_write, std::optional<base::Duration> timeout) {
  pollfd fds[2] = {};
  fds[0].fd = Fd(fd_);
  fds[0].events = for_write ? POLLOUT : POLLIN;
  fds[1].fd = Fd(wake_read_);
  fds[1].events = POLLIN;
  const int n = poll(fds, 2, PollMillis(timeout));
  if (n < 0) {
    // An interrupted wait is a spurious wake: the caller checks and waits again.
    if (errno == EINTR) return Readiness::kWoken;
    return LastError();
  }
  // The wake-up handle is checked first, so a signal wins when both are ready; the datagram stays
  // queued for a later call. Wait does not consume the signal, so until Drain runs each further
  // Wait returns at once.
  if (fds[1].revents != 0) return Readiness::kWoken;
  // POLLERR (a pending ICMP error) counts as ready: the next call reports it.
  if (fds[0].revents != 0) return Readiness::kReady;
  return Readiness::kTimedOut;
}

void Socket::Signal() { SignalWaker(wake_write_); }
void Socket::Drain() { DrainWaker(wake_read_); }

#if !defined(__linux__)

// Without recvmmsg/sendmmsg the batches go one datagram at a time.
Result<std::size_t> Socket::TryRecvMany(std::span<Packet> packets) {
  return RecvManyOneByOne(*this, packets);
}

Result<std::size_t> Socket::TrySendMany(std::span<const Packet> packets, bool connected) {
  return SendManyOneByOne(*this, packets, connected);
}

// The two outputs are written only on success; on failure both pipe ends are closed here.
base::Error OpenWaker(Handle* read_end, Handle* write_end) {
  int fds[2];
  if (pipe(fds) != 0) return LastError();
  for (int fd : fds) {
    // Both ends must be non-blocking: the read end so that DrainWaker stops at an empty pipe, the
    // write end so that SignalWaker never stalls on a full one.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      base::Error err = LastError();
      close(fds[0]);
      close(fds[1]);
      return err;
    }
  }
  *read_end = fds[0];
  *write_end = fds[1];
  return {};
}

void CloseWaker(Handle read_end, Handle write_end) {
  close(Fd(read_end));
  close(Fd(write_end));
}

void SignalWaker(Handle write_end) {
  const std::uint8_t one = 1;
  // A full pipe is already readable, which is all a signal has to achieve.
  while (write(Fd(write_end), &one, 1) < 0 && errno == EINTR) {
  }
}

// Reads until the pipe is empty, since signals pile up one byte each. After 70 signals the reads
// give 64, then 6, then fail with EAGAIN, which ends the loop.
void DrainWaker(Handle read_end) {
  std::uint8_t buf[64];
  for (;;) {
    const ssize_t n = read(Fd(read_end), buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

int BufferRoom(int reported) { return reported; }

// False makes SetBuffer settle for what the first setsockopt obtained.
bool ForceBuffer(Handle, bool, int) { return false; }

bool Socket::EnableReceiveOffload() { return false; }

#endif

}  // namespace net::internal
