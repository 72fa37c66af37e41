// tq-tap-helper: makes (or takes) the calling user's TAP device for the
// desktop program and gives it its address. Installed with the
// cap_net_admin file capability, so it trusts nothing it is given: the two
// arguments are checked strictly before anything else happens, and the
// environment is never read.
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "tap/constants.h"
#include "tap/user_device.h"

namespace {

constexpr std::string_view kNoCapability =
    "tq-tap-helper: it needs the cap_net_admin capability, which its package sets; run "
    "'sudo setcap cap_net_admin=ep %s' or reinstall the package\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(std::string(tap::kHelperUsage).c_str(), stdout);
    return 0;
  }
  auto request = tap::ParseHelperArgs(args);
  if (!request) {
    std::fprintf(stderr, "%s\n%s", request.error().String().c_str(), std::string(tap::kHelperUsage).c_str());
    return 2;
  }
  if (base::Error err = tap::PrepareUserDevice(*request, static_cast<unsigned>(::getuid()))) {
    std::fprintf(stderr, "%s\n", err.String().c_str());
    if (base::Is(err, tap::ErrPermission)) {
      const std::string hint =
          base::Format(kNoCapability, std::string_view(argc > 0 ? argv[0] : "tq-tap-helper"));
      std::fputs(hint.c_str(), stderr);
    }
    return 1;
  }
  return 0;
}
