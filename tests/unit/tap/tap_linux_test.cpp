// The Linux kernel TAP device against a real kernel. Each test moves the
// test process into a network namespace of its own first (the namespace
// goes away with the process), so nothing here touches the machine's own
// network. Needs root and /dev/net/tun; skips itself otherwise.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/time.h"
#include "support/tap/frames.h"
#include "tap/constants.h"
#include "tap/internal/options_ini.h"
#include "tap/open.h"
#include "tap/user_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <sys/mount.h>

namespace {

using base::Bytes;
using namespace std::chrono_literals;

constexpr char kName[] = "tqtap0";
constexpr taptest::IP4 kSelf = {10, 88, 0, 1};
constexpr taptest::IP4 kPeer = {10, 88, 0, 2};
// Bounds for waiting on the kernel; reaching one means the test failed.
constexpr auto kKernelWait = 5s;
constexpr int kMaxFrames = 64;

class TapLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: creates a TAP device in a network namespace of its own";
    }
    if (::access("/dev/net/tun", F_OK) != 0) GTEST_SKIP() << "/dev/net/tun is missing (modprobe tun)";
    if (::unshare(CLONE_NEWNET) != 0) {
      if (errno == EPERM) GTEST_SKIP() << "cannot create a network namespace (needs CAP_SYS_ADMIN)";
      FAIL() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
    }
    // Without IPv6 the kernel sends nothing on its own, so a read that ends
    // was woken by what the test did, not by a router solicitation. The
    // setting belongs to the new namespace.
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w")) {
      std::fputs("1", f);
      std::fclose(f);
    }
  }

  std::unique_ptr<tap::Device> Open(const char* name = kName, const char* cidr = "10.88.0.1/24",
                                    int mtu = 1300) {
    auto dev = tap::OpenLinux(tap::Config{name, cidr, mtu});
    EXPECT_TRUE(dev.has_value()) << dev.err().Text();
    return dev.has_value() ? std::move(*dev) : nullptr;
  }
};

// The kernel's view of an interface, read with ioctl and getifaddrs, which
// share nothing with the device's own netlink code.
struct Link {
  bool exists = false;
  int mtu = 0;
  bool up = false;
  taptest::MAC mac{};
};

Link ReadLink(const std::string& name) {
  Link link;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return link;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFMTU, &ifr) == 0) {
    link.exists = true;
    link.mtu = ifr.ifr_mtu;
  }
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) link.up = (ifr.ifr_flags & IFF_UP) != 0;
  if (::ioctl(s, SIOCGIFHWADDR, &ifr) == 0) std::memcpy(link.mac.data(), ifr.ifr_hwaddr.sa_data, 6);
  ::close(s);
  return link;
}

// "10.88.0.1/24 brd 10.88.0.255" for every IPv4 address of the interface.
std::vector<std::string> Addresses(const std::string& name) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || name != a->ifa_name) continue;
    char ip[INET_ADDRSTRLEN] = {};
    char brd[INET_ADDRSTRLEN] = {};
    sockaddr_in addr{}, mask{}, bcast{};
    std::memcpy(&addr, a->ifa_addr, sizeof addr);
    if (a->ifa_netmask != nullptr) std::memcpy(&mask, a->ifa_netmask, sizeof mask);
    if (a->ifa_broadaddr != nullptr) std::memcpy(&bcast, a->ifa_broadaddr, sizeof bcast);
    ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    ::inet_ntop(AF_INET, &bcast.sin_addr, brd, sizeof brd);
    const int bits = __builtin_popcount(mask.sin_addr.s_addr);
    out.push_back(std::string(ip) + "/" + std::to_string(bits) + " brd " + brd);
  }
  ::freeifaddrs(list);
  return out;
}

bool IsARP(const Bytes& f, std::uint16_t op, const taptest::IP4& sender, const taptest::IP4& target) {
  return f.size() >= 42 && base::U16BE(f.data() + 12) == taptest::kEthARP &&
         base::U16BE(f.data() + 20) == op && std::equal(sender.begin(), sender.end(), f.begin() + 28) &&
         std::equal(target.begin(), target.end(), f.begin() + 38);
}

// Reads until a frame matches, skipping what the kernel sends on its own
// (IPv6 router solicitations, multicast listener reports).
std::optional<Bytes> ReadUntil(tap::Device& dev, const std::function<bool(const Bytes&)>& match) {
  const base::Token token = base::Token::Root().WithTimeout(kKernelWait);
  for (int i = 0; i < kMaxFrames; ++i) {
    auto frame = dev.ReadFrame(token);
    if (!frame) {
      ADD_FAILURE() << "ReadFrame: " << frame.err().Text();
      return std::nullopt;
    }
    if (match(*frame)) return *frame;
  }
  ADD_FAILURE() << "no matching frame among " << kMaxFrames;
  return std::nullopt;
}

// Reads until the first error, as the engine's reading task does.
base::Error ReadUntilError(tap::Device& dev, const base::Token& token) {
  for (;;) {
    auto frame = dev.ReadFrame(token);
    if (!frame) return frame.err();
  }
}

// A reading task on its own thread. Whatever the test saw, the destructor
// ends it by its token and by Close, so a wake-up that does not work fails
// the test instead of hanging it.
class Reader {
 public:
  Reader(tap::Device& dev, base::Token token)
      : dev_(dev),
        token_(token),
        done_(std::async(std::launch::async, [&dev, token] { return ReadUntilError(dev, token); })) {}
  ~Reader() {
    token_.Cancel();
    (void)dev_.Close();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Still waiting after a moment: the read really blocks.
  bool Blocked() { return done_.wait_for(50ms) == std::future_status::timeout; }
  // How the read ended, or nothing when it has not within kKernelWait.
  std::optional<base::Error> Ended() {
    if (done_.wait_for(kKernelWait) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }

 private:
  tap::Device& dev_;
  base::Token token_;
  std::future<base::Error> done_;
};

int UDPSocket(const taptest::IP4& ip, std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  std::memcpy(&addr.sin_addr, ip.data(), 4);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kKernelWait).count();
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

TEST_F(TapLinux, OpenCreatesConfiguredDevice) {
  base::log::ScopedCapture logs;
  auto dev = Open();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->Name(), kName);
  EXPECT_EQ(dev->MTU(), 1300);
  const Link link = ReadLink(kName);
  EXPECT_TRUE(link.exists);
  EXPECT_EQ(link.mtu, 1300);
  EXPECT_TRUE(link.up);
  EXPECT_EQ(Addresses(kName), std::vector<std::string>{"10.88.0.1/24 brd 10.88.0.255"});
  ASSERT_EQ(logs->Count(tap::kLogDeviceOpen), 1u);
  EXPECT_EQ(logs->Find(tap::kLogDeviceOpen)[0].Get("cidr"), "10.88.0.1/24");

  // The kernel removes the device when it is closed.
  EXPECT_FALSE(dev->Close());
  EXPECT_FALSE(ReadLink(kName).exists);
}

// A restarted member keeps its Ethernet address, so its peers' ARP caches
// stay right; another address or another device name gives another one.
TEST_F(TapLinux, EthernetAddressIsStableForTheSameNameAndAddress) {
  auto first = Open(kName, "10.88.0.5/24");
  ASSERT_TRUE(first);
  const taptest::MAC mac = ReadLink(kName).mac;
  EXPECT_EQ(mac[0] & 0x03, 0x02) << "locally administered unicast";
  ASSERT_FALSE(first->Close());
  auto again = Open(kName, "10.88.0.5/24");
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadLink(kName).mac, mac);
  ASSERT_FALSE(again->Close());
  auto other = Open(kName, "10.88.0.6/24");
  ASSERT_TRUE(other);
  EXPECT_NE(ReadLink(kName).mac, mac);
}

TEST_F(TapLinux, DefaultMTU) {
  auto dev = Open("tqtap1", "10.88.0.3/24", 0);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->MTU(), 1400);
  EXPECT_EQ(ReadLink("tqtap1").mtu, 1400);
}

TEST_F(TapLinux, OpenErrors) {
  // Validation comes first and is returned unchanged.
  EXPECT_TRUE(
      base::Is(tap::OpenLinux(tap::Config{kName, "192.168.1.1/24", 0}).err(), tap::ErrCIDROutsideSubnet));
  EXPECT_FALSE(ReadLink(kName).exists);

  auto dev = Open();
  ASSERT_TRUE(dev);
  EXPECT_EQ(tap::OpenLinux(tap::Config{kName, "10.88.0.1/24", 0}).err().Text(),
            "tap: create device \"tqtap0\": device or resource busy (another program holds this device)");
  EXPECT_EQ(tap::OpenLinux(tap::Config{"lo", "10.88.0.1/24", 0}).err().Text(),
            "tap: create device \"lo\": invalid argument (an interface of another kind has this name)");
}

TEST_F(TapLinux, FramesTheKernelSendsAreRead) {
  auto dev = Open();
  ASSERT_TRUE(dev);
  const Link link = ReadLink(kName);
  // Sending to a neighbour the kernel does not know makes it ask by ARP.
  const int s = UDPSocket(kSelf, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  std::memcpy(&to.sin_addr, kPeer.data(), 4);
  ASSERT_EQ(::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1) << std::strerror(errno);
  ::close(s);

  auto arp = ReadUntil(*dev, [](const Bytes& f) { return IsARP(f, 1, kSelf, kPeer); });
  ASSERT_TRUE(arp);
  EXPECT_TRUE(std::equal(link.mac.begin(), link.mac.end(), arp->begin() + 6)) << "source MAC";
}

TEST_F(TapLinux, FramesWrittenReachTheKernel) {
  auto dev = Open();
  ASSERT_TRUE(dev);
  const Link link = ReadLink(kName);
  const base::Token token;

  // A UDP datagram from the peer arrives at a socket on the device address.
  const int s = UDPSocket(kSelf, 47000);
  ASSERT_FALSE(dev->WriteFrame(token, taptest::UDPFrame(kPeer, 40000, kSelf, 47000, base::AsBytes("hello"),
                                                        link.mac, taptest::kPeerMAC)));
  char buf[16] = {};
  EXPECT_EQ(::recv(s, buf, sizeof buf, 0), 5) << std::strerror(errno);
  EXPECT_STREQ(buf, "hello");
  ::close(s);

  // An ARP request for the device address is answered.
  ASSERT_FALSE(dev->WriteFrame(token, taptest::ARPFrame(1, taptest::kPeerMAC, kPeer, kSelf)));
  auto reply = ReadUntil(*dev, [](const Bytes& f) { return IsARP(f, 2, kSelf, kPeer); });
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::equal(taptest::kPeerMAC.begin(), taptest::kPeerMAC.end(), reply->begin()))
      << "to the asker";

  EXPECT_TRUE(base::Is(dev->WriteFrame(token, Bytes{}), tap::ErrEmptyFrame));
}

TEST_F(TapLinux, CloseWakesBlockedReaderAndEndsTheDevice) {
  auto dev = Open();
  ASSERT_TRUE(dev);
  Reader reader(*dev, base::Token::Root());
  ASSERT_TRUE(reader.Blocked());
  const base::Error closed = dev->Close();
  EXPECT_FALSE(closed);
  const auto ended = reader.Ended();
  ASSERT_TRUE(ended) << "Close did not wake the reader";
  EXPECT_TRUE(base::Is(*ended, tap::ErrClosed)) << ended->Text();

  EXPECT_TRUE(dev->Close().Same(closed));
  EXPECT_TRUE(base::Is(dev->ReadFrame(base::Token()).err(), tap::ErrClosed));
  EXPECT_TRUE(base::Is(dev->WriteFrame(base::Token(), Bytes{1}), tap::ErrClosed));
  EXPECT_TRUE(base::Is(tap::SetCIDR(*dev, "10.88.0.7/24"), tap::ErrClosed));
}

TEST_F(TapLinux, TokensWakeBlockedReader) {
  auto dev = Open();
  ASSERT_TRUE(dev);
  const base::Token root = base::Token::Root();
  {
    Reader reader(*dev, root.Child());
    ASSERT_TRUE(reader.Blocked());
    root.Cancel();
    const auto ended = reader.Ended();
    ASSERT_TRUE(ended) << "cancelling did not wake the reader";
    EXPECT_TRUE(base::Is(*ended, base::ErrCanceled)) << ended->Text();
  }
  // The reader closed the device on its way out; a fresh one for the rest.
  dev = Open();
  ASSERT_TRUE(dev);

  // A deadline wakes a read as well, and the device stays usable after it.
  EXPECT_TRUE(
      base::Is(ReadUntilError(*dev, base::Token::Root().WithTimeout(30ms)), base::ErrDeadlineExceeded));
  EXPECT_FALSE(dev->WriteFrame(base::Token(), taptest::ARPFrame(1, taptest::kPeerMAC, kPeer, kSelf)));
  EXPECT_TRUE(ReadUntil(*dev, [](const Bytes& f) { return IsARP(f, 2, kSelf, kPeer); }));
}

TEST_F(TapLinux, SetCIDRMovesAndVerifiesTheAddress) {
  base::log::ScopedCapture logs;
  auto dev = Open();
  ASSERT_TRUE(dev);
  ASSERT_FALSE(tap::SetCIDR(*dev, "10.88.0.7/24"));
  EXPECT_EQ(Addresses(kName), std::vector<std::string>{"10.88.0.7/24 brd 10.88.0.255"});
  ASSERT_EQ(logs->Count(tap::kLogAddressMoved), 1u);
  EXPECT_EQ(logs->Find(tap::kLogAddressMoved)[0].Get("from"), "10.88.0.1/24");

  // The same address again changes nothing; a new prefix length moves it.
  EXPECT_FALSE(tap::SetCIDR(*dev, "10.88.0.7/24"));
  EXPECT_FALSE(tap::SetCIDR(*dev, "10.88.0.9/25"));
  EXPECT_EQ(Addresses(kName), std::vector<std::string>{"10.88.0.9/25 brd 10.88.0.127"});

  // A bad text leaves the address where it was.
  EXPECT_EQ(tap::SetCIDR(*dev, "fd00::1/64").Text(), "tap: non-IPv4 cidr \"fd00::1/64\"");
  EXPECT_EQ(tap::SetCIDR(*dev, "10.88.0.9").Text(),
            "tap: invalid cidr \"10.88.0.9\": invalid CIDR address: 10.88.0.9");
  EXPECT_EQ(Addresses(kName), std::vector<std::string>{"10.88.0.9/25 brd 10.88.0.127"});

  // The moved address is the one the kernel answers for.
  EXPECT_FALSE(
      dev->WriteFrame(base::Token(), taptest::ARPFrame(1, taptest::kPeerMAC, kPeer, {10, 88, 0, 9})));
  EXPECT_TRUE(ReadUntil(*dev, [](const Bytes& f) { return IsARP(f, 2, {10, 88, 0, 9}, kPeer); }));
}

// A player who runs the game under Wine: the options file inside the Wine
// prefix follows the device's address, keeps its owner and mode, and gets
// the player's own address back when the device closes.
TEST_F(TapLinux, GameOptionsInTheWinePrefixFollowTheAddress) {
  namespace fs = std::filesystem;
  const fs::path prefix = fs::temp_directory_path() / ("tq-wine-prefix-" + std::to_string(::getpid()));
  ASSERT_EQ(::setenv("WINEPREFIX", prefix.c_str(), 1), 0);
  const auto folders = tap::internal::wineDocumentsFolders([](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v != nullptr ? v : "");
  });
  ASSERT_EQ(folders.size(), 1u);
  const fs::path ini = folders[0] / "Command and Conquer Generals Zero Hour Data" / "Options.ini";
  fs::create_directories(ini.parent_path());
  {
    std::FILE* f = std::fopen(ini.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("Gamma = 50\r\nIPAddress = 192.168.1.5\r\n", f);
    std::fclose(f);
  }
  ASSERT_EQ(::chown(ini.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(ini.c_str(), 0664), 0);
  auto content = [&] {
    std::FILE* f = std::fopen(ini.c_str(), "r");
    std::string out;
    if (f == nullptr) return out;
    char buf[256];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  };

  auto dev = Open();
  ASSERT_TRUE(dev);
  EXPECT_EQ(content(), "Gamma = 50\r\nIPAddress = 10.88.0.1\r\n");
  ASSERT_FALSE(tap::SetCIDR(*dev, "10.88.0.7/24"));
  EXPECT_EQ(content(), "Gamma = 50\r\nIPAddress = 10.88.0.7\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  ASSERT_FALSE(dev->Close());
  EXPECT_EQ(content(), "Gamma = 50\r\nIPAddress = 192.168.1.5\r\n");

  ::unsetenv("WINEPREFIX");
  std::error_code ec;
  fs::remove_all(prefix, ec);
}

// The kernel acknowledges 0.0.0.0 but never lists it: the read-back catches
// that, and the device gets its old address back rather than none.
TEST_F(TapLinux, SetCIDRThatDoesNotTakeKeepsTheOldAddress) {
  auto dev = Open();
  ASSERT_TRUE(dev);
  EXPECT_EQ(tap::SetCIDR(*dev, "0.0.0.0/24").Text(),
            "tap: device \"tqtap0\" does not hold IPv4 address 0.0.0.0/24");
  EXPECT_EQ(Addresses(kName), std::vector<std::string>{"10.88.0.1/24 brd 10.88.0.255"});
  // The device still knows where it is: the next move starts from there.
  EXPECT_FALSE(tap::SetCIDR(*dev, "10.88.0.6/24"));
  EXPECT_EQ(Addresses(kName), std::vector<std::string>{"10.88.0.6/24 brd 10.88.0.255"});
}

TEST_F(TapLinux, SetCIDRPutsBackAnAddressRemovedBehindItsBack) {
  auto dev = Open();
  ASSERT_TRUE(dev);
  // Someone else takes the address away (as "ip addr flush" would).
  ASSERT_FALSE(tap::SetCIDR(*dev, "10.88.0.1/24"));
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, kName, IFNAMSIZ - 1);
  sockaddr_in zero{};
  zero.sin_family = AF_INET;
  std::memcpy(&ifr.ifr_addr, &zero, sizeof zero);
  ASSERT_EQ(::ioctl(s, SIOCSIFADDR, &ifr), 0) << std::strerror(errno);
  ::close(s);
  ASSERT_TRUE(Addresses(kName).empty());

  EXPECT_FALSE(tap::SetCIDR(*dev, "10.88.0.1/24"));
  EXPECT_EQ(Addresses(kName), std::vector<std::string>{"10.88.0.1/24 brd 10.88.0.255"});
  EXPECT_FALSE(tap::SetCIDR(*dev, "10.88.0.4/24"));
  EXPECT_EQ(Addresses(kName), std::vector<std::string>{"10.88.0.4/24 brd 10.88.0.255"});
}

// Deletes an interface as "ip link delete" does; the kernel's answer.
int DeleteLink(const char* name) {
  const int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  struct {
    nlmsghdr h;
    ifinfomsg i;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_DELLINK;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  req.i.ifi_family = AF_UNSPEC;
  req.i.ifi_index = static_cast<int>(::if_nametoindex(name));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int result = EPROTO;
  if (::sendto(s, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof req)) {
    struct {
      nlmsghdr h;
      nlmsgerr e;
    } ack{};
    if (::recv(s, &ack, sizeof ack, 0) >= static_cast<ssize_t>(sizeof ack) &&
        ack.h.nlmsg_type == NLMSG_ERROR) {
      result = -ack.e.error;
    }
  }
  ::close(s);
  return result;
}

// Someone deletes the interface under a running device: the blocked read
// ends with an error instead of spinning on a dead descriptor, and the
// device still closes cleanly.
TEST_F(TapLinux, DeviceDeletedBehindItsBackEndsReads) {
  auto dev = Open();
  ASSERT_TRUE(dev);
  Reader reader(*dev, base::Token::Root());
  ASSERT_TRUE(reader.Blocked());
  ASSERT_EQ(DeleteLink(kName), 0);
  const auto ended = reader.Ended();
  ASSERT_TRUE(ended) << "the read did not end";
  EXPECT_EQ(ended->Text(), "tap: read: file descriptor in bad state");
  EXPECT_EQ(dev->WriteFrame(base::Token(), taptest::ARPFrame(1, taptest::kPeerMAC, kPeer, kSelf)).Text(),
            "tap: write: file descriptor in bad state");
  EXPECT_FALSE(dev->Close());
}

// Drops CAP_NET_ADMIN from the calling thread only: Linux credentials are
// per thread, so the rest of the test process keeps its rights.
bool DropNetAdminFromThisThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(TapLinux, MissingPrivilegeSaysWhatToDo) {
  std::thread unprivileged([] {
    ASSERT_TRUE(DropNetAdminFromThisThread()) << std::strerror(errno);
    const base::Error err = tap::OpenLinux(tap::Config{kName, "10.88.0.1/24", 0}).err();
    EXPECT_TRUE(base::Is(err, tap::ErrPermission)) << err.Text();
    EXPECT_EQ(err.Text(),
              "tap: create device \"tqtap0\": permission denied (run as root or grant CAP_NET_ADMIN)");
  });
  unprivileged.join();
  EXPECT_FALSE(ReadLink(kName).exists);
}

// The packets the kernel of the calling process's namespace took from user
// space on `name` (its receive count in /proc/self/net/dev), or -1.
long long PacketsWrittenTo(const std::string& name) {
  std::FILE* f = std::fopen("/proc/self/net/dev", "r");
  if (f == nullptr) return -1;
  char line[512];
  long long packets = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    const std::string l(line);
    const std::size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    const std::size_t start = l.find_first_not_of(' ');
    if (l.substr(start, colon - start) != name) continue;
    long long bytes = 0;
    if (std::sscanf(l.c_str() + colon + 1, "%lld %lld", &bytes, &packets) != 2) packets = -1;
  }
  std::fclose(f);
  return packets;
}

// Moves every frame one device reads to the other, a batch at a time, as
// two members do between them; notes the largest frame it saw.
void Bridge(tap::Device& from, tap::Device& to, const base::Token& token, std::atomic<std::size_t>& frames,
            std::atomic<std::size_t>& largest) {
  std::vector<Bytes> batch;
  std::vector<base::ByteView> views;
  for (;;) {
    auto n = from.ReadFrames(token, batch);
    if (!n) return;
    views.clear();
    for (std::size_t i = 0; i < *n; ++i) {
      views.emplace_back(batch[i]);
      if (batch[i].size() > largest.load()) largest.store(batch[i].size());
    }
    frames.fetch_add(*n);
    if (to.WriteFrames(token, views)) return;
  }
}

// A TCP connection between two namespaces whose devices are bridged in user
// space: the kernel on each side hands over whole segments, which are cut
// into frames that fit the MTU, and the frames are joined again on the way
// into the other kernel. Both directions arrive intact, and the receiving
// kernel took far fewer packets than frames crossed.
TEST_F(TapLinux, TCPThroughSegmentationAndJoiningArrivesIntact) {
  constexpr int kMTU = 1400;
  constexpr std::size_t kBytes = 8 << 20;
  auto a = Open("tqtapa", "10.88.0.1/24", kMTU);
  ASSERT_TRUE(a);
  if (!tap::OffloadsSegments(*a)) GTEST_SKIP() << "the kernel offers no TAP segmentation offload";
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5201);
  std::memcpy(&addr.sin_addr, kSelf.data(), 4);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 1), 0);

  // The other member's namespace; the first device and the listener stay
  // in the first.
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w")) {
    std::fputs("1", f);
    std::fclose(f);
  }
  auto b = Open("tqtapb", "10.88.0.2/24", kMTU);
  ASSERT_TRUE(b);
  const long long written_before = PacketsWrittenTo("tqtapb");

  base::Token token = base::Token::Root().WithTimeout(60s);
  std::atomic<std::size_t> a_to_b{0}, b_to_a{0}, largest{0};
  std::thread ab([&] { Bridge(*a, *b, token, a_to_b, largest); });
  std::thread ba([&] { Bridge(*b, *a, token, b_to_a, largest); });

  const timeval tv{10, 0};
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  const int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0) << std::strerror(errno);
  ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(server, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  const auto pattern = [](std::size_t i, std::uint8_t seed) {
    return static_cast<std::uint8_t>((i * 131 + (i >> 9) + seed) & 0xFF);
  };
  const auto send_all = [&](int fd, std::uint8_t seed) {
    Bytes chunk(256 << 10);
    for (std::size_t done = 0; done < kBytes;) {
      const std::size_t n = std::min(chunk.size(), kBytes - done);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(done + i, seed);
      const ssize_t w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
    return ::shutdown(fd, SHUT_WR) == 0;
  };
  // How many bytes arrived before the first wrong one (or the end).
  const auto receive_all = [&](int fd, std::uint8_t seed) {
    Bytes chunk(256 << 10);
    std::size_t got = 0;
    for (;;) {
      const ssize_t r = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (r <= 0) return got;
      for (ssize_t i = 0; i < r; ++i) {
        if (chunk[static_cast<std::size_t>(i)] != pattern(got, seed)) return got;
        ++got;
      }
    }
  };
  auto to_client = std::async(std::launch::async, [&] { return send_all(server, 1); });
  auto to_server = std::async(std::launch::async, [&] { return send_all(client, 2); });
  auto at_server = std::async(std::launch::async, [&] { return receive_all(server, 2); });
  const std::size_t at_client = receive_all(client, 1);
  EXPECT_EQ(at_client, kBytes);
  EXPECT_EQ(at_server.get(), kBytes);
  EXPECT_TRUE(to_client.get());
  EXPECT_TRUE(to_server.get());

  token.Cancel();
  ab.join();
  ba.join();
  ::close(client);
  ::close(server);
  ::close(listener);
  EXPECT_LE(largest.load(), std::size_t{14 + kMTU}) << "a frame larger than the link";
  const long long written = PacketsWrittenTo("tqtapb") - written_before;
  EXPECT_GT(written, 0);
  EXPECT_LT(written * 3, static_cast<long long>(a_to_b.load())) << "frames were not joined";
}

// A reader, two writers and a Close racing: every task ends with
// ErrClosed, none touches a released descriptor (run under the sanitizers).
TEST_F(TapLinux, ConcurrentReadWriteAndClose) {
  auto dev = Open();
  ASSERT_TRUE(dev);
  Reader reader(*dev, base::Token::Root());
  // Writers stop at the first error, or at a deadline if Close never comes.
  const base::TimePoint give_up = base::Now() + kKernelWait;
  std::vector<std::future<base::Error>> writers;
  for (int w = 0; w < 2; ++w) {
    writers.push_back(std::async(std::launch::async, [&] {
      const Bytes arp = taptest::ARPFrame(1, taptest::kPeerMAC, kPeer, kSelf);
      while (base::Now() < give_up) {
        if (base::Error err = dev->WriteFrame(base::Token(), arp)) return err;
      }
      return base::Error();
    }));
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(dev->Close());
  const auto ended = reader.Ended();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(base::Is(*ended, tap::ErrClosed)) << ended->Text();
  for (auto& w : writers) {
    ASSERT_EQ(w.wait_for(2 * kKernelWait), std::future_status::ready);
    EXPECT_TRUE(base::Is(w.get(), tap::ErrClosed));
  }
}

}  // namespace

#if defined(TQ_TAP_HELPER)
namespace {

// The user's device: the helper's side refuses what is not the user's, and
// the program's side opens the helper's device without CAP_NET_ADMIN. The
// helper checks ownership through /sys, which must show this namespace, as
// `ip netns exec` arranges: here a mount namespace of the test's own.
class UserDevice : public TapLinux {
 protected:
  void SetUp() override {
    TapLinux::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    (void)::umount2("/sys", MNT_DETACH);
    ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);
  }
};

// A persistent device of another kind or owner, as someone else left it.
void MakePersistent(const char* name, short flags, int owner) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  ifr.ifr_flags = flags;
  ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0) << std::strerror(errno);
  if (owner >= 0) {
    ASSERT_EQ(::ioctl(fd, TUNSETOWNER, static_cast<unsigned long>(owner)), 0);
  }
  ASSERT_EQ(::ioctl(fd, TUNSETPERSIST, 1UL), 0);
  ::close(fd);
}

TEST_F(UserDevice, HelperMakesTheUsersDeviceAndKeepsOneAddress) {
  ASSERT_FALSE(tap::PrepareUserDevice({"tq3", "10.88.0.4/24"}, 4242));
  EXPECT_TRUE(ReadLink("tq3").up);
  EXPECT_EQ(ReadLink("tq3").mtu, tap::kDefaultMTU);
  // Another address replaces the first instead of joining it.
  ASSERT_FALSE(tap::PrepareUserDevice({"tq3", "10.88.0.5/24"}, 4242));
  EXPECT_EQ(Addresses("tq3"), std::vector<std::string>{"10.88.0.5/24 brd 10.88.0.255"});

  struct Refusal {
    const char* name;
    unsigned uid;
    const char* text;
  };
  MakePersistent("tq4", IFF_TAP | IFF_NO_PI, 7);
  MakePersistent("tq5", IFF_TUN | IFF_NO_PI, 4242);
  MakePersistent("tq6", IFF_TAP | IFF_NO_PI, -1);
  const Refusal refusals[] = {
      {"tq3", 1000, "tap: interface \"tq3\" exists but is not a TAP device of user 1000"},
      {"tq4", 4242, "tap: interface \"tq4\" exists but is not a TAP device of user 4242"},
      {"tq5", 4242, "tap: interface \"tq5\" exists but is not a TAP device of user 4242"},
      {"tq6", 4242, "tap: interface \"tq6\" exists but is not a TAP device of user 4242"},
  };
  for (const Refusal& r : refusals) {
    const base::Error err = tap::PrepareUserDevice({r.name, "10.88.0.9/24"}, r.uid);
    EXPECT_EQ(err.Text().rfind(r.text, 0), 0u) << r.name << ": " << err.Text();
    EXPECT_TRUE(Addresses(r.name) != std::vector<std::string>{"10.88.0.9/24 brd 10.88.0.255"}) << r.name;
  }
  EXPECT_EQ(Addresses("tq3"), std::vector<std::string>{"10.88.0.5/24 brd 10.88.0.255"});
}

TEST_F(UserDevice, ProgramOpensTheHelpersDeviceWithoutTheCapability) {
  // The device belongs to the test's user (root), as the helper makes it for
  // whoever runs it; the program's thread then has no CAP_NET_ADMIN.
  std::thread unprivileged([] {
    ASSERT_TRUE(DropNetAdminFromThisThread()) << std::strerror(errno);
    auto opened = tap::OpenLinuxUserDevice(tap::Config{"tq2", "10.88.0.3/24", 0}, TQ_TAP_HELPER);
    ASSERT_TRUE(opened.has_value()) << opened.err().Text();
    tap::Device& dev = **opened;
    EXPECT_EQ(dev.MTU(), tap::kDefaultMTU);
    EXPECT_EQ(Addresses("tq2"), std::vector<std::string>{"10.88.0.3/24 brd 10.88.0.255"});
    // The address moves through the helper, and the kernel answers for it.
    ASSERT_FALSE(tap::SetCIDR(dev, "10.88.0.8/24"));
    EXPECT_EQ(Addresses("tq2"), std::vector<std::string>{"10.88.0.8/24 brd 10.88.0.255"});
    EXPECT_FALSE(
        dev.WriteFrame(base::Token(), taptest::ARPFrame(1, taptest::kPeerMAC, kPeer, {10, 88, 0, 8})));
    EXPECT_TRUE(ReadUntil(dev, [](const Bytes& f) { return IsARP(f, 2, {10, 88, 0, 8}, kPeer); }));
    // What the helper refuses comes back with its reason.
    const base::Error err = tap::SetCIDR(dev, "10.88.0.8/25");
    EXPECT_NE(err.Text().find("tq-tap-helper: the address must be 10.88.0.N/24"), std::string::npos)
        << err.Text();
    EXPECT_FALSE(dev.Close());
  });
  unprivileged.join();
  // The device stays for the next start.
  EXPECT_TRUE(ReadLink("tq2").exists);
  // A device another user owns does not open, whatever the helper said.
  MakePersistent("tq7", IFF_TAP | IFF_NO_PI, 4242);
  std::thread other([] {
    ASSERT_TRUE(DropNetAdminFromThisThread()) << std::strerror(errno);
    const base::Error err =
        tap::OpenLinuxUserDevice(tap::Config{"tq7", "10.88.0.3/24", 0}, TQ_TAP_HELPER).err();
    EXPECT_NE(err.Text().find("exists but is not a TAP device of user 0"), std::string::npos) << err.Text();
  });
  other.join();
}

}  // namespace
#endif
