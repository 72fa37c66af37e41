// How system error numbers of the Linux device read: privilege refusals say
// what to do and keep ErrPermission reachable; other errors carry the
// system's own text in lower case.
#include <gtest/gtest.h>

#include <cerrno>

#include "tap/constants.h"
#include "tap/internal/linux.h"

namespace {

TEST(LinuxErrors, PrivilegeRefusalsSayWhatToDo) {
  for (int err : {EPERM, EACCES}) {
    const base::Error e = tap::internal::SystemError("open /dev/net/tun", err);
    EXPECT_EQ(e.Text(), "tap: open /dev/net/tun: permission denied (run as root or grant CAP_NET_ADMIN)")
        << err;
    EXPECT_TRUE(base::Is(e, tap::ErrPermission)) << err;
  }
}

TEST(LinuxErrors, OtherErrorsCarryTheSystemText) {
  const std::pair<int, std::string> rows[] = {
      {ENOENT, "tap: create device \"tq0\": no such file or directory"},
      {EBUSY, "tap: create device \"tq0\": device or resource busy"},
      {EIO, "tap: create device \"tq0\": input/output error"},
  };
  for (const auto& [err, want] : rows) {
    const base::Error e = tap::internal::SystemError("create device \"tq0\"", err);
    EXPECT_EQ(e.Text(), want);
    EXPECT_FALSE(base::Is(e, tap::ErrPermission));
  }
  EXPECT_EQ(tap::internal::ErrnoError(EAGAIN).Text(), "resource temporarily unavailable");
}

}  // namespace
