// The Linux kernel TAP device: /dev/net/tun in TAP mode without packet
// information; its MTU, address and link state are set over route netlink.
// Where the kernel offers it, every read and write carries a virtio-net
// header and the device takes checksum and TCP segmentation offload: a read
// then brings a whole TCP segment of up to 64 KB, which is cut into frames
// that fit the MTU here (offload.h), and consecutive frames of one TCP flow
// are written as one segment. Callers see frames either way; without the
// header each read and write is one frame, as on a kernel that lacks the
// flags. This file does only the raw calls; FrameDevice keeps the device
// contract around them. The descriptor is non-blocking: a read or write that
// would block waits in poll on the device together with an eventfd that the
// wake-up for closing signals (never drained, so every later wait also ends
// at once) and one that the caller's token signals, so neither closing nor
// cancelling waits for traffic. A desktop user's device is made and
// addressed by the device helper (user_device.h) instead, and this process
// only opens it.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "tap/cidr.h"
#include "tap/constants.h"
#include "tap/frame_device.h"
#include "tap/internal/linux.h"
#include "tap/offload.h"
#include "tap/open.h"
#include "tap/options_ini.h"

namespace tap {

namespace {

using internal::RouteNetlink;
using internal::SystemError;
using internal::UniqueFd;

void Signal(int fd) {
  const std::uint64_t one = 1;
  // The counter cannot overflow with one increment per call; a failure
  // would only mean it is already readable.
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void Drain(int fd) {
  std::uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &value, sizeof value);
}

// Runs the device helper for `name` and `cidr` with an empty environment;
// a failure carries what the helper printed before its usage text.
base::Error RunHelper(const std::filesystem::path& helper, const std::string& name, const std::string& cidr) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return SystemError(kStepHelper, errno);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  std::string program = helper.string();
  std::string name_arg = name;
  std::string cidr_arg = cidr;
  char* argv[] = {program.data(), name_arg.data(), cidr_arg.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  (void)write_end.Reset();
  if (spawned != 0) {
    return base::Errorf(kMsgHelperStart, base::PathText(helper), internal::ErrnoError(spawned));
  }
  std::string output;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Enough for the reason; the rest is read and dropped.
    if (output.size() < kHelperOutputMax) output.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SystemError(kStepHelper, errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // Its reason and its hint, without the usage text that may follow.
  std::string reason;
  for (std::size_t at = 0; at < output.size();) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string_view line(output.data() + at, end - at);
    at = end + 1;
    if (line.starts_with("usage:")) break;
    if (line.empty()) continue;
    if (!reason.empty()) reason += "; ";
    reason += line;
  }
  if (reason.empty()) {
    reason = WIFEXITED(status) ? base::Format(kMsgExitStatus, WEXITSTATUS(status))
                               : base::Format("signal %d", WTERMSIG(status));
  }
  return base::Errorf(kMsgHelperFailed, name, cidr, reason);
}

base::Result<UniqueFd> NewEventFd() {
  UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd.valid()) return SystemError(kStepEventfd, errno);
  return fd;
}

// Makes or takes the TAP device `*name` on `fd` (the kernel's name for it
// comes back in `*name`), with the offload header and TCP segments where the
// kernel has them; 0 or the error number of the attach.
int AttachTap(int fd, std::string* name, bool* vnet, bool* offload) {
  // A kernel that cannot put the offload header in front of each packet
  // (or says nothing of its features) gets plain frames, as always.
  unsigned int features = 0;
  *vnet = ::ioctl(fd, TUNGETFEATURES, &features) == 0 && (features & IFF_VNET_HDR) != 0;
  *offload = false;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name->data(), std::min(name->size(), sizeof ifr.ifr_name - 1));
  ifr.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | (*vnet ? IFF_VNET_HDR : 0));
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) return errno;
  ifr.ifr_name[sizeof ifr.ifr_name - 1] = '\0';
  *name = ifr.ifr_name;
  if (*vnet) {
    int header_size = static_cast<int>(VnetHeader::kSize);
    // The header's size is the kernel's default; set anyway, in case a
    // device of that name was left with another one.
    (void)::ioctl(fd, TUNSETVNETHDRSZ, &header_size);
    // Checksums and IPv4 TCP segments, with or without congestion marks;
    // a kernel that refuses sends frames with complete checksums.
    *offload = ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO_ECN) == 0 ||
               ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) == 0;
  }
  return 0;
}

// The raw calls on an attached TAP descriptor, and the device's address.
class LinuxTap final : public RawDevice {
 public:
  // The device, kept by the FrameDevice that it returns.
  static base::Result<std::unique_ptr<FrameDevice>> Open(const Config& config);
  // The user's own persistent device, which `helper` prepares.
  static base::Result<std::unique_ptr<FrameDevice>> OpenUser(const Config& config,
                                                             const std::filesystem::path& helper);

  LinuxTap(const LinuxTap&) = delete;
  LinuxTap& operator=(const LinuxTap&) = delete;

  base::Result<std::size_t> Read(const base::Token& token, std::vector<base::Bytes>& frames) override;
  base::Error Write(const base::Token& token, base::ByteView frame) override;
  bool GathersWrites() const override { return vnet_; }
  base::Error WriteBatch(const base::Token& token, std::span<const base::ByteView> frames) override;
  void Wake() override { Signal(close_fd_.get()); }
  base::Error Release() override;
  base::Error SetCIDR(std::string_view cidr) override;
  std::optional<std::array<std::uint8_t, 6>> HardwareAddress() const override { return hwaddr_; }
  bool Offloads() const { return offload_; }

 private:
  LinuxTap(UniqueFd tun, UniqueFd close_fd, UniqueFd read_wake, UniqueFd write_wake, std::string name,
           int ifindex, int mtu, bool vnet, bool offload)
      : vnet_(vnet),
        offload_(offload),
        tun_(std::move(tun)),
        close_fd_(std::move(close_fd)),
        read_wake_(std::move(read_wake)),
        write_wake_(std::move(write_wake)),
        name_(std::move(name)),
        ifindex_(ifindex),
        mtu_(mtu),
        read_buf_(std::make_unique<std::uint8_t[]>(kReadBufferSize)) {}

  // Gives the device its first address and brings the link up.
  base::Error Configure(const IPv4CIDR& cidr);
  // The user's device: the helper gave it its address; the Ethernet
  // address is set through the device itself, which needs no privilege.
  base::Error ConfigureUser(const IPv4CIDR& cidr);
  base::Error SetCIDRWithHelper(const IPv4CIDR& want);
  // Waits until the device is ready for `events`: no error, ErrClosed once
  // woken for closing, or the token's error. `wake` is the eventfd of the
  // calling direction.
  base::Error Wait(short events, int wake, const base::Token& token);
  // Whether the kernel reports `cidr` on the device.
  base::Error Verify(RouteNetlink& nl, const IPv4CIDR& cidr);
  // One write of `header` and `pieces` together.
  base::Error WriteV(const base::Token& token, base::ByteView header, std::span<const base::ByteView> pieces);

  // Every packet carries a virtio-net header (vnet_); the kernel may hand
  // over whole TCP segments (offload_).
  const bool vnet_;
  const bool offload_;

  // Released by Release, when no read or write is inside.
  UniqueFd tun_;
  UniqueFd close_fd_;
  UniqueFd read_wake_;   // used by reads only, as is read_buf_
  UniqueFd write_wake_;  // used by writes only, as is coalescer_
  const std::string name_;
  const int ifindex_;
  const int mtu_;
  std::unique_ptr<std::uint8_t[]> read_buf_;
  Coalescer coalescer_;

  // Set once by Configure, before the device is handed out.
  std::array<std::uint8_t, 6> hwaddr_{};

  std::mutex cidr_mu_;  // serialises address changes; guards cidr_
  IPv4CIDR cidr_;
  // Set once before the device is handed out: the helper that moves the
  // address of a user's device; empty for a device this process made.
  std::filesystem::path helper_;
};

base::Result<std::unique_ptr<FrameDevice>> LinuxTap::Open(const Config& config) {
  Config cfg = config;
  cfg.MTU = cfg.EffectiveMTU();
  TRY(cfg.Validate());
  TRY_ASSIGN(const IPv4CIDR cidr, ParseIPv4CIDR(cfg.CIDR));

  UniqueFd tun(::open(std::string(kTunPath).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!tun.valid()) {
    const int err = errno;
    if (err == ENOENT || err == ENODEV || err == ENXIO) {
      return base::Errorf(kMsgSystem, kStepOpenTun, internal::ErrnoText(err) + std::string(kHintNoTun));
    }
    return SystemError(kStepOpenTun, err);
  }

  bool vnet = false;
  bool offload = false;
  std::string name = cfg.Name;
  if (int err = AttachTap(tun.get(), &name, &vnet, &offload)) {
    const std::string step = base::Format(kStepCreate, cfg.Name);
    if (err == EINVAL || err == EBUSY) {
      const std::string_view hint = err == EINVAL ? kHintNameTaken : kHintDeviceBusy;
      return base::Errorf(kMsgSystem, step, internal::ErrnoText(err) + std::string(hint));
    }
    return SystemError(step, err);
  }
  const unsigned ifindex = ::if_nametoindex(name.c_str());
  if (ifindex == 0) return SystemError(base::Format(kStepInterfaceIndex, name), errno);

  TRY_ASSIGN(UniqueFd close_fd, NewEventFd());
  TRY_ASSIGN(UniqueFd read_wake, NewEventFd());
  TRY_ASSIGN(UniqueFd write_wake, NewEventFd());

  // From here the device owns every descriptor: any failure below closes the
  // tun descriptor, and the kernel removes the device with it.
  std::unique_ptr<LinuxTap> raw(new LinuxTap(std::move(tun), std::move(close_fd), std::move(read_wake),
                                             std::move(write_wake), name, static_cast<int>(ifindex),
                                             static_cast<int>(cfg.MTU), vnet, offload));
  LinuxTap& tap = *raw;
  auto dev = std::make_unique<FrameDevice>(std::move(raw), std::move(name), static_cast<int>(cfg.MTU));
  TRY(tap.Configure(cidr));
  base::log::Info(kLogDeviceOpen, {{"name", tap.name_},
                                   {"cidr", cidr.ToString()},
                                   {"mtu", tap.mtu_},
                                   {"offload", offload ? "tcp segments" : (vnet ? "checksums" : "none")}});
  // Players who run the game under Wine get its options pointed at the
  // tunnel too.
  SyncZeroHourOptionsINI(cidr.ToString());
  return dev;
}

base::Result<std::unique_ptr<FrameDevice>> LinuxTap::OpenUser(const Config& config,
                                                              const std::filesystem::path& helper) {
  Config cfg = config;
  cfg.MTU = cfg.EffectiveMTU();
  TRY(cfg.Validate());
  TRY_ASSIGN(const IPv4CIDR cidr, ParseIPv4CIDR(cfg.CIDR));
  if (cfg.MTU != kDefaultMTU) {
    base::log::Warn(kLogUserDeviceMTU, {{"name", cfg.Name}, {"mtu", static_cast<int>(cfg.MTU)}});
  }
  TRY(RunHelper(helper, cfg.Name, cidr.ToString()));

  UniqueFd tun(::open(std::string(kTunPath).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!tun.valid()) return SystemError(kStepOpenTun, errno);
  // The helper made the device; this only attaches to it, which a device of
  // one's own allows without privilege.
  bool vnet = false;
  bool offload = false;
  std::string name = cfg.Name;
  if (int err = AttachTap(tun.get(), &name, &vnet, &offload)) {
    if (err == EBUSY) {
      return base::Errorf(kMsgSystem, base::Format(kStepCreate, cfg.Name),
                          internal::ErrnoText(err) + std::string(kHintDeviceBusy));
    }
    return base::Errorf(kMsgUserDeviceOpen, cfg.Name, internal::ErrnoError(err));
  }
  const unsigned ifindex = ::if_nametoindex(name.c_str());
  if (ifindex == 0) return SystemError(base::Format(kStepInterfaceIndex, name), errno);
  TRY_ASSIGN(UniqueFd close_fd, NewEventFd());
  TRY_ASSIGN(UniqueFd read_wake, NewEventFd());
  TRY_ASSIGN(UniqueFd write_wake, NewEventFd());
  std::unique_ptr<LinuxTap> raw(new LinuxTap(std::move(tun), std::move(close_fd), std::move(read_wake),
                                             std::move(write_wake), name, static_cast<int>(ifindex),
                                             static_cast<int>(kDefaultMTU), vnet, offload));
  raw->helper_ = helper;
  LinuxTap& tap = *raw;
  auto dev = std::make_unique<FrameDevice>(std::move(raw), std::move(name), static_cast<int>(kDefaultMTU));
  TRY(tap.ConfigureUser(cidr));
  base::log::Info(kLogDeviceOpen, {{"name", tap.name_},
                                   {"cidr", cidr.ToString()},
                                   {"mtu", tap.mtu_},
                                   {"offload", offload ? "tcp segments" : (vnet ? "checksums" : "none")},
                                   {"owner", "user"}});
  SyncZeroHourOptionsINI(cidr.ToString());
  return dev;
}

// A locally administered unicast Ethernet address that depends only on the
// device's name and address. A member that restarts keeps it, so the other
// members' ARP caches stay right; with a fresh random address each start,
// unicast to a restarted member would vanish until it spoke first.
std::array<std::uint8_t, 6> StableHardwareAddress(std::string_view name, const IPv4CIDR& cidr) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a: stable, not secret
  auto mix = [&h](std::string_view s) {
    for (char c : s) h = (h ^ static_cast<std::uint8_t>(c)) * 1099511628211ULL;
    h = (h ^ 0xFF) * 1099511628211ULL;
  };
  mix(name);
  mix(cidr.AddressText());
  std::array<std::uint8_t, 6> mac{};
  for (std::size_t i = 0; i < mac.size(); ++i) mac[i] = static_cast<std::uint8_t>(h >> (8 * i));
  mac[0] = static_cast<std::uint8_t>((mac[0] & 0xFC) | 0x02);
  return mac;
}

base::Error LinuxTap::Configure(const IPv4CIDR& cidr) {
  TRY_ASSIGN(RouteNetlink nl, RouteNetlink::Open());
  if (int err = nl.SetMTU(ifindex_, mtu_)) return SystemError(base::Format(kStepSetMTU, mtu_, name_), err);
  hwaddr_ = StableHardwareAddress(name_, cidr);
  if (int err = nl.SetHardwareAddress(ifindex_, hwaddr_)) {
    return SystemError(base::Format(kStepSetHardwareAddress, name_), err);
  }
  // A device that outlived an earlier run may still hold the address.
  if (int err = nl.AddAddress(ifindex_, cidr); err != 0 && err != EEXIST) {
    return SystemError(base::Format(kStepAddAddress, cidr.ToString(), name_), err);
  }
  if (int err = nl.SetUp(ifindex_)) return SystemError(base::Format(kStepLinkUp, name_), err);
  TRY(Verify(nl, cidr));
  std::lock_guard lock(cidr_mu_);
  cidr_ = cidr;
  return {};
}

base::Error LinuxTap::ConfigureUser(const IPv4CIDR& cidr) {
  // The device outlives the program, so it keeps one Ethernet address
  // anyway; setting the stable one also keeps it across a new device.
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name_.data(), std::min(name_.size(), sizeof ifr.ifr_name - 1));
  const std::array<std::uint8_t, 6> mac = StableHardwareAddress(name_, cidr);
  ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(ifr.ifr_hwaddr.sa_data, mac.data(), mac.size());
  if (::ioctl(tun_.get(), SIOCSIFHWADDR, &ifr) != 0) {
    base::log::Warn(kLogUserDeviceMAC, {{"name", name_}, {"err", internal::ErrnoError(errno)}});
  }
  ifreq got{};
  if (::ioctl(tun_.get(), SIOCGIFHWADDR, &got) != 0) {
    return SystemError(base::Format(kStepSetHardwareAddress, name_), errno);
  }
  std::memcpy(hwaddr_.data(), got.ifr_hwaddr.sa_data, hwaddr_.size());
  TRY_ASSIGN(RouteNetlink nl, RouteNetlink::Open());
  TRY(Verify(nl, cidr));
  std::lock_guard lock(cidr_mu_);
  cidr_ = cidr;
  return {};
}

base::Error LinuxTap::SetCIDRWithHelper(const IPv4CIDR& want) {
  const IPv4CIDR old = cidr_;
  TRY(RunHelper(helper_, name_, want.ToString()));
  TRY_ASSIGN(RouteNetlink nl, RouteNetlink::Open());
  TRY(Verify(nl, want));
  cidr_ = want;
  if (want == old) return {};
  base::log::Info(kLogAddressMoved, {{"name", name_}, {"from", old.ToString()}, {"to", want.ToString()}});
  SyncZeroHourOptionsINI(want.ToString());
  return {};
}

base::Error LinuxTap::Verify(RouteNetlink& nl, const IPv4CIDR& cidr) {
  std::vector<IPv4CIDR> held;
  if (int err = nl.ListAddresses(ifindex_, &held)) {
    if (err == EPERM || err == EACCES) return SystemError(base::Format(kStepListAddresses, name_), err);
    return base::Errorf(kMsgVerify, cidr.AddressText(), name_, internal::ErrnoError(err));
  }
  if (std::find(held.begin(), held.end(), cidr) == held.end()) {
    return base::Errorf(kMsgNotHeld, name_, cidr.ToString());
  }
  return {};
}

base::Error LinuxTap::Release() {
  base::Error err;
  if (int e = tun_.Reset()) err = base::Errorf(kMsgClose, internal::ErrnoError(e));
  (void)read_wake_.Reset();
  (void)write_wake_.Reset();
  (void)close_fd_.Reset();
  // The address is gone with the device: the game gets its own back.
  RestoreZeroHourOptionsINI();
  return err;
}

base::Error LinuxTap::Wait(short events, int wake, const base::Token& token) {
  base::Error result;
  {
    // Registered only when a wait is needed: a busy link never pays for it.
    std::stop_callback on_cancel(token.stop_token(), [wake] { Signal(wake); });
    for (;;) {
      pollfd fds[3] = {{tun_.get(), events, 0}, {close_fd_.get(), POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        result = SystemError(kStepPoll, errno);
        break;
      }
      if (fds[1].revents != 0) {
        result = ErrClosed;
        break;
      }
      if (fds[2].revents != 0) {
        if ((result = token.Err())) break;
        Drain(wake);
      }
      // Readiness, or an error condition that the next read or write reports.
      if (fds[0].revents != 0) break;
    }
  }
  // The callback can no longer run: reset the wake-up for the next caller.
  Drain(wake);
  return result;
}

base::Result<std::size_t> LinuxTap::Read(const base::Token& token, std::vector<base::Bytes>& frames) {
  std::size_t count = 0;
  while (count < kReadBatchFrames) {
    // Read first: under load a packet is usually waiting, and one system
    // call is all it costs. Once a frame is in hand, only what is already
    // waiting is taken.
    const ssize_t n = ::read(tun_.get(), read_buf_.get(), kReadBufferSize);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (count > 0) return count;
      if (err != EAGAIN && err != EWOULDBLOCK) return base::Errorf(kMsgRead, internal::ErrnoError(err));
      TRY(Wait(POLLIN, read_wake_.get(), token));
      continue;
    }
    const auto size = static_cast<std::size_t>(n);
    if (!vnet_) {
      if (count == frames.size()) frames.emplace_back();
      frames[count++].assign(read_buf_.get(), read_buf_.get() + size);
      continue;
    }
    // A packet the kernel should not have made is dropped; it says nothing
    // about the device.
    if (size < VnetHeader::kSize) continue;
    const VnetHeader header = VnetHeader::Parse(read_buf_.get());
    (void)Segment(header, base::ByteView(read_buf_.get() + VnetHeader::kSize, size - VnetHeader::kSize),
                  static_cast<std::size_t>(mtu_), frames, &count);
  }
  return count;
}

base::Error LinuxTap::WriteV(const base::Token& token, base::ByteView header,
                             std::span<const base::ByteView> pieces) {
  constexpr std::size_t kMaxPieces = Coalescer::kMaxFrames + 2;
  std::array<iovec, kMaxPieces> iov{};
  std::size_t n = 0;
  // The bytes go to the kernel as they are, gathered in one call.
  if (!header.empty()) iov[n++] = {const_cast<std::uint8_t*>(header.data()), header.size()};
  for (base::ByteView piece : pieces) {
    if (n == iov.size()) return base::Errorf(kMsgWrite, internal::ErrnoError(EMSGSIZE));
    iov[n++] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
  }
  for (;;) {
    const ssize_t w = ::writev(tun_.get(), iov.data(), static_cast<int>(n));
    if (w >= 0) return {};
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return base::Errorf(kMsgWrite, internal::ErrnoError(err));
    TRY(Wait(POLLOUT, write_wake_.get(), token));
  }
}

// The header of a packet that is one plain frame.
constexpr std::array<std::uint8_t, VnetHeader::kSize> kPlainHeader{};

base::Error LinuxTap::Write(const base::Token& token, base::ByteView frame) {
  const base::ByteView one[1] = {frame};
  return WriteV(token, vnet_ ? base::ByteView(kPlainHeader) : base::ByteView(), one);
}

base::Error LinuxTap::WriteBatch(const base::Token& token, std::span<const base::ByteView> frames) {
  base::Error first;
  bool stop = false;
  const Coalescer::Writer write = [&](const Coalescer::Packet& p) {
    if (stop) return;
    base::Error err = WriteV(token, p.header, p.pieces);
    if (err && !p.frames.empty() && !base::Is(err, ErrClosed) && !token.Cancelled()) {
      // A kernel that will not take the joined segment still takes its
      // frames one by one.
      err = {};
      for (base::ByteView frame : p.frames) {
        const base::ByteView one[1] = {frame};
        if (base::Error e = WriteV(token, kPlainHeader, one); e && !err) err = e;
      }
    }
    if (!err) return;
    if (!first) first = err;
    stop = base::Is(err, ErrClosed) || token.Cancelled();
  };
  for (base::ByteView frame : frames) {
    if (frame.empty()) continue;
    coalescer_.Add(frame, write);
  }
  coalescer_.Flush(write);
  return first;
}

base::Error LinuxTap::SetCIDR(std::string_view text) {
  TRY_ASSIGN(const IPv4CIDR want, ParseIPv4CIDR(text));
  std::lock_guard lock(cidr_mu_);
  if (!helper_.empty()) return SetCIDRWithHelper(want);
  TRY_ASSIGN(RouteNetlink nl, RouteNetlink::Open());
  const IPv4CIDR old = cidr_;

  if (want == old) {
    // Nothing to move; put it back only if someone took it away.
    if (int err = nl.AddAddress(ifindex_, want); err != 0 && err != EEXIST) {
      return SystemError(base::Format(kStepAddAddress, want.ToString(), name_), err);
    }
    return Verify(nl, want);
  }

  // The old address goes first: a second address in the same subnet would
  // be a secondary one, and removing the primary then takes the secondaries
  // with it.
  if (int err = nl.DeleteAddress(ifindex_, old); err != 0 && err != EADDRNOTAVAIL) {
    return SystemError(base::Format(kStepDeleteAddress, old.ToString(), name_), err);
  }
  base::Error err;
  if (int add = nl.AddAddress(ifindex_, want); add != 0 && add != EEXIST) {
    err = SystemError(base::Format(kStepAddAddress, want.ToString(), name_), add);
  } else {
    err = Verify(nl, want);
  }
  if (err) {
    // Leave the device as it was rather than without an address.
    (void)nl.DeleteAddress(ifindex_, want);
    if (int restore = nl.AddAddress(ifindex_, old); restore != 0 && restore != EEXIST) {
      base::log::Warn(kLogRestoreFailed,
                      {{"name", name_},
                       {"cidr", old.ToString()},
                       {"err", SystemError(base::Format(kStepAddAddress, old.ToString(), name_), restore)}});
    }
    return err;
  }
  cidr_ = want;
  base::log::Info(kLogAddressMoved, {{"name", name_}, {"from", old.ToString()}, {"to", want.ToString()}});
  SyncZeroHourOptionsINI(want.ToString());
  return {};
}

}  // namespace

bool OffloadsSegments(const Device& device) {
  const auto* frame_device = dynamic_cast<const FrameDevice*>(&device);
  if (frame_device == nullptr) return false;
  const auto* tap = dynamic_cast<const LinuxTap*>(&frame_device->Raw());
  return tap != nullptr && tap->Offloads();
}

base::Result<std::unique_ptr<Device>> OpenLinux(const Config& config) {
  TRY_ASSIGN(std::unique_ptr<FrameDevice> dev, LinuxTap::Open(config));
  return std::unique_ptr<Device>(std::move(dev));
}

base::Result<std::unique_ptr<Device>> OpenLinuxUserDevice(const Config& config,
                                                          const std::filesystem::path& helper) {
  TRY_ASSIGN(std::unique_ptr<FrameDevice> dev, LinuxTap::OpenUser(config, helper));
  return std::unique_ptr<Device>(std::move(dev));
}

}  // namespace tap
