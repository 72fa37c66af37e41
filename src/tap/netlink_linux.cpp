// System error texts and the route netlink requests of the Linux kernel
// device. Messages are built and read with memcpy on byte buffers, so that no
// header is read through a misaligned pointer whatever the kernel sends.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "tap/constants.h"
#include "tap/internal/linux.h"

namespace tap::internal {

std::string ErrnoText(int err) {
  char buf[128];
  // This is the GNU strerror_r, which may return a static string and leave buf untouched, so the
  // returned pointer is what gets read.
  std::string text = strerror_r(err, buf, sizeof buf);
  // "Operation not permitted" reads "operation not permitted" inside our
  // texts; a leading acronym ("RFS ...") keeps its case.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

base::Error ErrnoError(int err) { return base::Error::New(ErrnoText(err)); }

base::Error SystemError(std::string_view step, int err) {
  if (err == EPERM || err == EACCES)
    return base::Error::Wrap(base::Format(kMsgPermission, step), ErrPermission);
  return base::Errorf(kMsgSystem, step, ErrnoText(err));
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-move would close the descriptor and leave the owner empty.
  if (this != &o) {
    (void)Reset();
    fd_ = o.Release();
  }
  return *this;
}

int UniqueFd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::Reset() {
  // An empty owner has nothing to close, so the destructor does nothing after Release or a move.
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close reports an error, so it
  // is never retried.
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

// Builds one message in a fixed buffer. Space for the header is set aside from the start; Body
// comes next, then the attributes, and Finish last. The appends do not check kCapacity, so a new
// request must be sized by hand: the largest one here, AddAddress, takes 16 + 8 + 3 * 8 = 48
// bytes.
struct RouteNetlink::Request {
  static constexpr std::size_t kCapacity = 256;
  alignas(nlmsghdr) std::uint8_t data[kCapacity] = {};
  std::size_t len = NLMSG_HDRLEN;
  std::uint16_t type;
  std::uint16_t flags;

  Request(std::uint16_t t, std::uint16_t f) : type(t), flags(f) {}

  template <class T>
  void Body(const T& body) {
    std::memcpy(data + len, &body, sizeof(T));
    len += NLMSG_ALIGN(sizeof(T));
  }

  void Attr(std::uint16_t attr_type, const void* payload, std::size_t n) {
    rtattr a{};
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(n));
    a.rta_type = attr_type;
    std::memcpy(data + len, &a, sizeof a);
    std::memcpy(data + len + RTA_LENGTH(0), payload, n);
    // The attribute records its unpadded length while len moves on to the next 4-byte boundary. A
    // 6-byte hardware address has rta_len 10 and takes up 12 bytes, the last two still zero from
    // the buffer's initialisation.
    len += RTA_ALIGN(RTA_LENGTH(n));
  }

  // Runs after the last append, because the header states the length of the whole message.
  void Finish(unsigned seq) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(len);
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    h.nlmsg_seq = seq;
    std::memcpy(data, &h, sizeof h);
  }
};

namespace {

// The acknowledgement makes the kernel answer a successful change too. Without it Exchange would
// wait for a reply until the receive timeout.
constexpr std::uint16_t kAck = NLM_F_REQUEST | NLM_F_ACK;

// The IPv4 address and prefix of one RTM_NEWADDR message of `ifindex`.
bool ParseAddress(const std::uint8_t* msg, std::size_t len, int ifindex, IPv4CIDR* out) {
  const std::size_t body = NLMSG_HDRLEN;
  if (len < body + sizeof(ifaddrmsg)) return false;
  ifaddrmsg ifa{};
  std::memcpy(&ifa, msg + body, sizeof ifa);
  // A dump can list the addresses of other interfaces as well, so the index is compared here and
  // not left to the request.
  if (ifa.ifa_family != AF_INET || static_cast<int>(ifa.ifa_index) != ifindex) return false;
  bool have_local = false;
  bool have_address = false;
  IPv4 local{};
  IPv4 address{};
  for (std::size_t at = body + NLMSG_ALIGN(sizeof(ifaddrmsg)); at + sizeof(rtattr) <= len;) {
    rtattr a{};
    std::memcpy(&a, msg + at, sizeof a);
    // A length below the attribute header, zero above all, could keep the walk from advancing, and
    // one past the end would read outside the message. What was found before that point still
    // counts.
    if (a.rta_len < sizeof(rtattr) || at + a.rta_len > len) break;
    const std::size_t payload = a.rta_len - RTA_LENGTH(0);
    if (payload == 4 && a.rta_type == IFA_LOCAL) {
      std::memcpy(local.data(), msg + at + RTA_LENGTH(0), 4);
      have_local = true;
    } else if (payload == 4 && a.rta_type == IFA_ADDRESS) {
      std::memcpy(address.data(), msg + at + RTA_LENGTH(0), 4);
      have_address = true;
    }
    at += RTA_ALIGN(a.rta_len);
  }
  // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on
  // point-to-point links and the same as the local one elsewhere.
  if (!have_local && !have_address) return false;
  out->address = have_local ? local : address;
  out->bits = ifa.ifa_prefixlen;
  return true;
}

}  // namespace

RouteNetlink::RouteNetlink(UniqueFd fd) : fd_(std::move(fd)), buf_(kNetlinkReceiveBuffer) {}

base::Result<RouteNetlink> RouteNetlink::Open() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return SystemError(kStepNetlink, errno);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(kNetlinkTimeout.count() / 1000);
  // The timeout counts milliseconds, and the part below a second becomes microseconds: 2500 would
  // give 2 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((kNetlinkTimeout.count() % 1000) * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return SystemError(kStepNetlink, errno);
  }
  return RouteNetlink(std::move(fd));
}

// Sends the request under a fresh sequence number, then reads datagrams and walks the messages in
// each until an ERROR or DONE message with that number ends the exchange. Addresses of a dump are
// collected on the way, so a failure midway leaves those already read in the vector.
int RouteNetlink::Exchange(Request& req, int ifindex, std::vector<IPv4CIDR>* dump) {
  const unsigned seq = ++seq_;
  req.Finish(seq);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    const ssize_t sent =
        ::sendto(fd_.get(), req.data, req.len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent >= 0) break;
    if (errno != EINTR) return errno;
  }

  // Every pass counts towards the limit, including an interrupted read and a datagram holding only
  // stale answers, so the loop ends even if the awaited answer never comes.
  for (int replies = 0; replies < kNetlinkMaxReplies; ++replies) {
    iovec iov{buf_.data(), buf_.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd_.get(), &mh, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN here means that the receive timeout set in Open has run out.
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
    }
    // The part of a datagram that did not fit the buffer is lost, so a cut-off list is reported as
    // an error and not taken as complete.
    if ((mh.msg_flags & MSG_TRUNC) != 0) return EMSGSIZE;

    const std::size_t total = static_cast<std::size_t>(n);
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= total;) {
      nlmsghdr h{};
      std::memcpy(&h, buf_.data() + at, sizeof h);
      if (h.nlmsg_len < sizeof(nlmsghdr) || at + h.nlmsg_len > total) return EPROTO;
      const std::uint8_t* msg = buf_.data() + at;
      // Moving on before the sequence test lets skipped messages advance the walk too.
      at += NLMSG_ALIGN(h.nlmsg_len);
      if (h.nlmsg_seq != seq) continue;  // an answer to an earlier, abandoned request
      if (h.nlmsg_type == NLMSG_ERROR || h.nlmsg_type == NLMSG_DONE) {
        // Both carry a (negative) error number first; DONE may carry none.
        int code = 0;
        if (h.nlmsg_len >= NLMSG_HDRLEN + sizeof(int)) std::memcpy(&code, msg + NLMSG_HDRLEN, sizeof code);
        // The kernel sends errors negated: -17 comes back as 17 (EEXIST). A zero code is the plain
        // acknowledgement or the normal end of a dump.
        return code < 0 ? -code : 0;
      }
      if (dump != nullptr && h.nlmsg_type == RTM_NEWADDR) {
        IPv4CIDR addr;
        if (ParseAddress(msg, h.nlmsg_len, ifindex, &addr)) dump->push_back(addr);
      }
    }
  }
  return EPROTO;
}

int RouteNetlink::SetMTU(int ifindex, int mtu) {
  Request req(RTM_NEWLINK, kAck);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = ifindex;
  req.Body(ifi);
  const std::uint32_t value = static_cast<std::uint32_t>(mtu);
  req.Attr(IFLA_MTU, &value, sizeof value);
  return Exchange(req, ifindex, nullptr);
}

int RouteNetlink::SetHardwareAddress(int ifindex, const std::array<std::uint8_t, 6>& mac) {
  Request req(RTM_NEWLINK, kAck);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = ifindex;
  req.Body(ifi);
  req.Attr(IFLA_ADDRESS, mac.data(), mac.size());
  return Exchange(req, ifindex, nullptr);
}

int RouteNetlink::SetUp(int ifindex) {
  Request req(RTM_NEWLINK, kAck);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = ifindex;
  ifi.ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to alter, so the link's other flags stay as they are.
  ifi.ifi_change = IFF_UP;
  req.Body(ifi);
  return Exchange(req, ifindex, nullptr);
}

namespace {

ifaddrmsg AddressBody(int ifindex, const IPv4CIDR& cidr) {
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_prefixlen = static_cast<unsigned char>(cidr.bits);
  ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  ifa.ifa_index = static_cast<unsigned>(ifindex);
  return ifa;
}

}  // namespace

int RouteNetlink::AddAddress(int ifindex, const IPv4CIDR& cidr) {
  // With NLM_F_EXCL the kernel answers EEXIST for an address already there and does not replace
  // it.
  Request req(RTM_NEWADDR, kAck | NLM_F_CREATE | NLM_F_EXCL);
  req.Body(AddressBody(ifindex, cidr));
  req.Attr(IFA_LOCAL, cidr.address.data(), 4);
  req.Attr(IFA_ADDRESS, cidr.address.data(), 4);
  // Games announce themselves to 10.88.0.255; the kernel needs the subnet
  // broadcast on the address to treat that destination as on-link broadcast.
  if (cidr.bits < 31) {
    const IPv4 brd = cidr.Broadcast();
    req.Attr(IFA_BROADCAST, brd.data(), 4);
  }
  return Exchange(req, ifindex, nullptr);
}

int RouteNetlink::DeleteAddress(int ifindex, const IPv4CIDR& cidr) {
  Request req(RTM_DELADDR, kAck);
  // The kernel looks for an address that matches the local address and the prefix length, so both
  // are built the same way as in AddAddress.
  req.Body(AddressBody(ifindex, cidr));
  req.Attr(IFA_LOCAL, cidr.address.data(), 4);
  req.Attr(IFA_ADDRESS, cidr.address.data(), 4);
  return Exchange(req, ifindex, nullptr);
}

int RouteNetlink::ListAddresses(int ifindex, std::vector<IPv4CIDR>* out) {
  out->clear();
  // No acknowledgement is requested, because a dump ends with its own DONE message.
  Request req(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_index = static_cast<unsigned>(ifindex);
  req.Body(ifa);
  return Exchange(req, ifindex, out);
}

}  // namespace tap::internal
