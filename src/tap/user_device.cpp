#include "tap/user_device.h"

#include "base/format.h"

namespace tap {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One octet in plain decimal: no sign, no leading zero, at most 255.
bool ParseOctet(std::string_view s, int* out) {
  if (s.empty() || s.size() > 3) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  int v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  if (v > 255) return false;
  *out = v;
  return true;
}

bool ValidName(std::string_view name) {
  if (!name.starts_with(kUserDevicePrefix)) return false;
  const std::string_view digits = name.substr(kUserDevicePrefix.size());
  if (digits.empty() || digits.size() > 2) return false;
  if (digits.size() == 2 && digits[0] == '0') return false;
  return IsDigit(digits[0]) && (digits.size() == 1 || IsDigit(digits[1]));
}

// "10.88.0.N/24", nothing more and nothing less.
bool ValidAddress(std::string_view text, int* host) {
  constexpr std::string_view kNet = "10.88.0.";
  constexpr std::string_view kBits = "/24";
  if (!text.starts_with(kNet) || !text.ends_with(kBits) || text.size() <= kNet.size() + kBits.size()) {
    return false;
  }
  const std::string_view octet = text.substr(kNet.size(), text.size() - kNet.size() - kBits.size());
  int v = 0;
  if (!ParseOctet(octet, &v) || v < 1 || v > 254) return false;
  *host = v;
  return true;
}

}  // namespace

base::Result<HelperRequest> ParseHelperArgs(std::span<const std::string_view> args) {
  for (std::string_view arg : args) {
    if (arg.starts_with("-")) return base::Error::Wrap(base::Format(kMsgHelperOption, arg), ErrHelperUsage);
  }
  if (args.size() != 2) {
    return base::Error::Wrap(base::Format(kMsgHelperCount, static_cast<int>(args.size())), ErrHelperUsage);
  }
  if (!ValidName(args[0])) return base::Error::Wrap(base::Format(kMsgHelperName, args[0]), ErrHelperUsage);
  int host = 0;
  if (!ValidAddress(args[1], &host)) {
    return base::Error::Wrap(base::Format(kMsgHelperAddress, args[1]), ErrHelperUsage);
  }
  return HelperRequest{std::string(args[0]), base::Format("10.88.0.%d/24", host)};
}

}  // namespace tap
