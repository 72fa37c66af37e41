// Pure parts of the machine description; the platform files read the
// sources and hand the raw values here.
#include <algorithm>
#include <cstdlib>

#include "base/bytes.h"
#include "base/format.h"
#include "base/text.h"
#include "telemetry/telemetry.h"

namespace telemetry::internal {
namespace {
// In bytes; a longer abbreviation is left out and the offset stands alone.
constexpr std::size_t kMaxAbbreviation = 16;
// These two bits have the values of the Windows display device flags, written out here so that the
// code builds without the Windows headers.
constexpr std::uint32_t kAttachedToDesktop = 0x1;
constexpr std::uint32_t kMirroringDriver = 0x8;
constexpr int kWindows11FirstBuild = 22000;
constexpr std::string_view kWindows10 = "Windows 10";
constexpr std::string_view kWindows11 = "Windows 11";
}  // namespace

// 10800 seconds with "MSK" gives "MSK (UTC+3)", and 19800 without an abbreviation gives
// "UTC+5:30".
std::string FormatLocalTimezone(std::string_view abbreviation, int offset_seconds) {
  const char* sign = offset_seconds >= 0 ? "+" : "-";
  // The sign is taken off before the division, so -12600 splits into 3 and 30 and reads
  // "UTC-3:30".
  const int s = std::abs(offset_seconds);
  const int hours = s / 3600;
  const int minutes = (s % 3600) / 60;
  std::string offset = minutes != 0 ? base::Format("UTC%s%d:%02d", sign, hours, minutes)
                                    : base::Format("UTC%s%d", sign, hours);
  if (abbreviation.empty() || abbreviation == "UTC" || abbreviation.size() > kMaxAbbreviation) return offset;
  return base::Format("%s (%s)", abbreviation, offset);
}

// Windows 11 still calls itself "Windows 10" in the registry's product name, so the build number
// decides: "Windows 10 Pro" with build 22631 becomes "Windows 11 Pro". If the build is not a
// number, or the name starts differently, the name stays unchanged.
std::string WindowsProductName(std::string_view product, std::string_view build) {
  std::int64_t number = 0;
  std::string name(product);
  if (base::ParseInt64(base::TrimSpace(build), &number) && number >= kWindows11FirstBuild &&
      name.starts_with(kWindows10)) {
    name.replace(0, kWindows10.size(), kWindows11);
  }
  return name;
}

// Build "22631" with revision 4037 gives "22631.4037"; a missing or zero revision leaves the build
// alone.
std::string FormatOSBuild(std::string_view build, bool has_ubr, std::uint32_t ubr) {
  const std::string_view b = base::TrimSpace(build);
  if (b.empty()) return {};
  if (has_ubr && ubr != 0) return base::Format("%s.%d", b, ubr);
  return std::string(b);
}

std::string CollapseSpaces(std::string_view s) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 1;
    const char32_t c = base::DecodeRune(s, i, &n);
    if (base::IsSpace(c)) {
      // A gap is only remembered here and written before the next visible character, which is why
      // leading and trailing spaces leave no trace.
      gap = true;
    } else {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// One card may be listed once per output, so equal names are merged. Devices attached to the
// desktop take precedence, and the others are used when none is attached. Two different cards are
// joined as "A + B".
std::string SelectGPUName(const std::vector<DisplayDevice>& devices) {
  std::vector<std::string> attached;
  std::vector<std::string> others;
  auto add = [](std::vector<std::string>& list, const std::string& name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  };
  for (const DisplayDevice& d : devices) {
    if ((d.state_flags & kMirroringDriver) != 0) continue;
    const std::string name(base::TrimSpace(d.description));
    if (name.empty()) continue;
    add((d.state_flags & kAttachedToDesktop) != 0 ? attached : others, name);
  }
  const std::vector<std::string>& list = attached.empty() ? others : attached;
  if (list.empty()) return {};
  std::vector<std::string> real;
  for (const std::string& name : list) {
    if (base::EqualFoldAscii(name, "Microsoft Basic Render Driver") ||
        base::EqualFoldAscii(name, "Microsoft Basic Display Adapter")) {
      continue;
    }
    real.push_back(name);
  }
  // Microsoft's basic drivers are hidden behind a real card but kept when there is nothing else to
  // name.
  return base::Join(real.empty() ? list : real, " + ");
}

std::string NewUUIDv4() {
  std::uint8_t b[16] = {0};
  // The system's random source does not fail in practice; if it did, the
  // bytes stay zero and the identifier is merely not unique.
  const base::Error err = base::CryptoRandom(base::MutableByteView(b, sizeof(b)));
  (void)err;
  // Sets the version (4) and variant bits of a random UUID, leaving 122 random bits: 0xab becomes
  // 0x4b here, and the byte below ends up between 0x80 and 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = base::HexEncode(base::ByteView(b, sizeof(b)));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace telemetry::internal
