// Linux's own parts of the socket layer: an eventfd as the wake-up handle,
// recvmmsg/sendmmsg for the relay server's batches, and SO_RCVBUFFORCE so a
// privileged server gets the buffers it asks for past net.core.rmem_max.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "net/internal/posix.h"
#include "net/internal/socket.h"

namespace net::internal {

base::Error OpenWaker(Handle* read_end, Handle* write_end) {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return LastError();
  *read_end = fd;
  *write_end = fd;
  return {};
}

void CloseWaker(Handle read_end, Handle) { close(Fd(read_end)); }

void SignalWaker(Handle write_end) {
  const std::uint64_t one = 1;
  while (write(Fd(write_end), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void DrainWaker(Handle read_end) {
  std::uint64_t value = 0;
  while (read(Fd(read_end), &value, sizeof value) < 0 && errno == EINTR) {
  }
}

int BufferRoom(int reported) { return reported / 2; }

bool ForceBuffer(Handle fd, bool receive, int bytes) {
  const int opt = receive ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
  return setsockopt(Fd(fd), SOL_SOCKET, opt, &bytes, sizeof bytes) == 0;
}

Result<std::size_t> Socket::TryRecvMany(std::span<Packet> packets) {
  const std::size_t n = std::min(packets.size(), kMaxBatch);
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  sockaddr_in addrs[kMaxBatch];
  for (std::size_t i = 0; i < n; ++i) {
    iov[i] = iovec{packets[i].buf.data(), packets[i].buf.size()};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int got;
  do {
    got = recvmmsg(Fd(fd_), msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return LastError();
  for (int i = 0; i < got; ++i) {
    Packet& p = packets[static_cast<std::size_t>(i)];
    p.len = msgs[i].msg_len;
    p.addr = msgs[i].msg_hdr.msg_namelen >= sizeof(sockaddr_in) ? FromSockaddr(addrs[i]) : UDPAddr{};
  }
  return static_cast<std::size_t>(got);
}

Result<std::size_t> Socket::TrySendMany(std::span<const Packet> packets, bool connected) {
  std::size_t n = std::min(packets.size(), kMaxBatch);
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  sockaddr_in addrs[kMaxBatch];
  for (std::size_t i = 0; i < n; ++i) {
    const Packet& p = packets[i];
    if (base::Error err = CheckPacket(p, connected)) {
      if (i == 0) return err;
      n = i;  // send what precedes it; the next call starts at it and reports it
      break;
    }
    iov[i] = iovec{p.buf.data(), p.len};
    msgs[i] = mmsghdr{};
    if (!connected) {
      addrs[i] = ToSockaddr(UDPAddr{p.addr.ip.Unmap(), p.addr.port});
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
    }
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int sent;
  do {
    sent = sendmmsg(Fd(fd_), msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return LastError();
  return static_cast<std::size_t>(sent);
}

}  // namespace net::internal
