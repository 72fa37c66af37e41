// Linux's own parts of the socket layer: an eventfd as the wake-up handle,
// recvmmsg/sendmmsg for batches (with runs of equal datagrams segmented by
// the kernel), and SO_RCVBUFFORCE so a privileged server gets the buffers
// it asks for past net.core.rmem_max.
#include <netinet/udp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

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

bool Socket::EnableReceiveOffload() {
  const int on = 1;
  return setsockopt(Fd(fd_), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

Result<std::size_t> Socket::TryRecvMany(std::span<Packet> packets) {
  const std::size_t n = std::min(packets.size(), kMaxBatch);
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  sockaddr_in addrs[kMaxBatch];
  // Where a joined read says the size of its datagrams.
  alignas(cmsghdr) std::uint8_t control[kMaxBatch][CMSG_SPACE(sizeof(int))];
  for (std::size_t i = 0; i < n; ++i) {
    iov[i] = iovec{packets[i].buf.data(), packets[i].buf.size()};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = &addrs[i];
    msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  int got;
  do {
    got = recvmmsg(Fd(fd_), msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return LastError();
  for (int i = 0; i < got; ++i) {
    Packet& p = packets[static_cast<std::size_t>(i)];
    p.len = msgs[i].msg_len;
    p.addr = SenderAddr(addrs[i], msgs[i].msg_hdr.msg_namelen);
    p.segment = 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm != nullptr;
         cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
      if (cm->cmsg_level != SOL_UDP || cm->cmsg_type != UDP_GRO) continue;
      int size = 0;
      std::memcpy(&size, CMSG_DATA(cm), sizeof size);
      if (size > 0 && static_cast<std::size_t>(size) < p.len) p.segment = static_cast<std::size_t>(size);
    }
  }
  return static_cast<std::size_t>(got);
}

Result<std::size_t> Socket::TrySendMany(std::span<const Packet> packets, bool connected) {
  std::size_t n = std::min(packets.size(), kMaxBatch);
  for (std::size_t i = 0; i < n; ++i) {
    if (base::Error err = CheckPacket(packets[i], connected)) {
      if (i == 0) return err;
      n = i;  // send what precedes it; the next call starts at it and reports it
      break;
    }
  }
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  sockaddr_in addrs[kMaxBatch];
  alignas(cmsghdr) std::uint8_t control[kMaxBatch][CMSG_SPACE(sizeof(std::uint16_t))];
  std::size_t ends[kMaxBatch];  // one past the last packet of each message
  for (;;) {
    // Consecutive datagrams to one address, all of one size but the last
    // (which may be shorter), go as one message that the kernel segments:
    // the stack below is then walked once for the run, not per datagram.
    // What goes on the wire is the same datagrams.
    const std::size_t below = segment_below_.load(std::memory_order_relaxed);
    std::size_t m = 0;
    for (std::size_t i = 0; i < n;) {
      const Packet& p = packets[i];
      std::size_t count = 1;
      std::size_t bytes = p.len;
      if (p.len > 0 && p.len < below) {
        while (i + count < n && count < kMaxSegments) {
          const Packet& q = packets[i + count];
          if (q.len == 0 || q.len > p.len || bytes + q.len > kMaxSegmentedBytes) break;
          if (!connected && !(q.addr == p.addr)) break;
          bytes += q.len;
          ++count;
          if (q.len < p.len) break;
        }
      }
      for (std::size_t k = 0; k < count; ++k)
        iov[i + k] = iovec{packets[i + k].buf.data(), packets[i + k].len};
      msgs[m] = mmsghdr{};
      if (!connected) {
        addrs[m] = ToSockaddr(UDPAddr{p.addr.ip.Unmap(), p.addr.port});
        msgs[m].msg_hdr.msg_name = &addrs[m];
        msgs[m].msg_hdr.msg_namelen = sizeof addrs[m];
      }
      msgs[m].msg_hdr.msg_iov = &iov[i];
      msgs[m].msg_hdr.msg_iovlen = count;
      if (count > 1) {
        msgs[m].msg_hdr.msg_control = control[m];
        msgs[m].msg_hdr.msg_controllen = sizeof control[m];
        cmsghdr* cm = CMSG_FIRSTHDR(&msgs[m].msg_hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(p.len);
        std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
      }
      i += count;
      ends[m++] = i;
    }
    int sent;
    do {
      sent = sendmmsg(Fd(fd_), msgs, static_cast<unsigned>(m), MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent > 0) return ends[sent - 1];
    const int err = errno;
    // Only the first message failed (a later one would have been reported
    // by a count). A segmented run that the system refuses is sent again
    // datagram by datagram, and the refusal remembered: a size the path
    // cannot carry unfragmented, or no segmentation at all.
    if (msgs[0].msg_hdr.msg_iovlen > 1) {
      if (err == EINVAL || err == EMSGSIZE) {
        const std::size_t size = packets[0].len;
        std::size_t cur = segment_below_.load(std::memory_order_relaxed);
        while (size < cur && !segment_below_.compare_exchange_weak(cur, size, std::memory_order_relaxed)) {
        }
        continue;
      }
      if (err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP) {
        segment_below_.store(0, std::memory_order_relaxed);
        continue;
      }
    }
    errno = err;
    return LastError();
  }
}

}  // namespace net::internal
