// The helper's side of the user's TAP device. It runs with cap_net_admin
// for a user who may not have it, so it touches one device only, by the
// name the arguments allowed, and only when that device is a TAP device the
// same user owns or one it makes for that user right here; what it does to
// the device is the address, the MTU and the link state.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "base/format.h"
#include "tap/cidr.h"
#include "tap/constants.h"
#include "tap/internal/linux.h"
#include "tap/user_device.h"

namespace tap {
namespace {

using internal::RouteNetlink;
using internal::SystemError;
using internal::UniqueFd;

constexpr std::string_view kMsgNotOurs =
    "tap: interface %q exists but is not a TAP device of user %d; choose another name (tq1, tq2, ...) "
    "or remove it";
constexpr std::string_view kMsgTunClosed =
    "tap: open /dev/net/tun: permission denied (the device file is not open to users; a standard system "
    "has it with mode 0666)";
constexpr std::string_view kMsgCannotCheck =
    "tap: cannot tell who owns interface %q (no /sys/class/net for this network namespace)";

// One line of a sysfs attribute of `name`, when the file exists.
std::optional<std::string> SysAttribute(const std::string& name, std::string_view attribute) {
  std::ifstream in("/sys/class/net/" + name + "/" + std::string(attribute));
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// The existing interface `name` (index `ifindex`) may be used for `uid`: a
// TAP device without packet information, owned by `uid`. The sysfs view
// must be this namespace's, which its index shows.
base::Error CheckExisting(const std::string& name, unsigned ifindex, unsigned uid) {
  const auto index = SysAttribute(name, "ifindex");
  if (!index || *index != std::to_string(ifindex)) return base::Errorf(kMsgCannotCheck, name);
  const auto flags = SysAttribute(name, "tun_flags");
  const auto owner = SysAttribute(name, "owner");
  if (!flags || !owner) return base::Errorf(kMsgNotOurs, name, static_cast<int>(uid));
  const unsigned long bits = std::strtoul(flags->c_str(), nullptr, 16);
  const bool tap_without_header = (bits & IFF_TAP) != 0 && (bits & IFF_NO_PI) != 0;
  if (!tap_without_header || *owner != std::to_string(uid)) {
    return base::Errorf(kMsgNotOurs, name, static_cast<int>(uid));
  }
  return {};
}

// Makes the persistent device for `uid`. False in `*made` when a device of
// that name turned up meanwhile (it is then checked like any other).
base::Error Create(const std::string& name, unsigned uid, bool* made) {
  *made = false;
  UniqueFd tun(::open(std::string(kTunPath).c_str(), O_RDWR | O_CLOEXEC));
  // The capability opens no file: a device file closed to users stays so.
  if (!tun.valid() && errno == EACCES) return base::Error::New(std::string(kMsgTunClosed));
  if (!tun.valid()) return SystemError(kStepOpenTun, errno);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name - 1));
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (::ioctl(tun.get(), TUNSETIFF, &ifr) != 0) {
    const int err = errno;
    // EBUSY: someone holds a device of that name; EINVAL: another kind.
    if (err == EBUSY || err == EINVAL) return base::Errorf(kMsgNotOurs, name, static_cast<int>(uid));
    return SystemError(base::Format(kStepCreate, name), err);
  }
  // Attaching to a persistent device that appeared since the look-up must
  // not make it ours: a fresh device is not persistent yet.
  ifreq got{};
  if (::ioctl(tun.get(), TUNGETIFF, &got) != 0) return SystemError(base::Format(kStepCreate, name), errno);
  if ((got.ifr_flags & IFF_PERSIST) != 0) return {};
  if (::ioctl(tun.get(), TUNSETOWNER, static_cast<unsigned long>(uid)) != 0 ||
      ::ioctl(tun.get(), TUNSETPERSIST, 1UL) != 0) {
    return SystemError(base::Format(kStepCreate, name), errno);
  }
  *made = true;
  return {};
}

}  // namespace

base::Error PrepareUserDevice(const HelperRequest& request, unsigned uid) {
  TRY_ASSIGN(const IPv4CIDR want, ParseIPv4CIDR(request.CIDR));
  const std::string& name = request.Name;
  unsigned ifindex = ::if_nametoindex(name.c_str());
  if (ifindex == 0) {
    bool made = false;
    TRY(Create(name, uid, &made));
    ifindex = ::if_nametoindex(name.c_str());
    if (ifindex == 0) return SystemError(base::Format(kStepInterfaceIndex, name), errno);
    if (!made) TRY(CheckExisting(name, ifindex, uid));
  } else {
    TRY(CheckExisting(name, ifindex, uid));
  }

  TRY_ASSIGN(RouteNetlink nl, RouteNetlink::Open());
  const int index = static_cast<int>(ifindex);
  if (int err = nl.SetMTU(index, static_cast<int>(kDefaultMTU))) {
    return SystemError(base::Format(kStepSetMTU, static_cast<int>(kDefaultMTU), name), err);
  }
  std::vector<IPv4CIDR> held;
  if (int err = nl.ListAddresses(index, &held))
    return SystemError(base::Format(kStepListAddresses, name), err);
  // The one address the room gives this member; earlier ones go first, so
  // the new one becomes the primary address.
  for (const IPv4CIDR& old : held) {
    if (old == want) continue;
    if (int err = nl.DeleteAddress(index, old); err != 0 && err != EADDRNOTAVAIL) {
      return SystemError(base::Format(kStepDeleteAddress, old.ToString(), name), err);
    }
  }
  if (int err = nl.AddAddress(index, want); err != 0 && err != EEXIST) {
    return SystemError(base::Format(kStepAddAddress, want.ToString(), name), err);
  }
  if (int err = nl.SetUp(index)) return SystemError(base::Format(kStepLinkUp, name), err);
  return {};
}

}  // namespace tap
