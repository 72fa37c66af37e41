// The machine description and configuration folder on Linux and other
// POSIX systems: /etc/os-release, uname, /proc/cpuinfo, sysconf and the
// locale and time zone of the process.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "telemetry/constants.h"
#include "telemetry/telemetry.h"

namespace telemetry {
namespace {

std::string LookupEnv(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
  return v != nullptr ? std::string(v) : std::string();
}

// Returns the value of the first line that starts with the key and '=', or an empty string.
std::string OSReleaseValue(std::string_view text, std::string_view key) {
  for (const std::string& line : base::Split(text, '\n')) {
    // Requiring '=' right after the key keeps "VERSION" from matching "VERSION_ID=". The size test
    // comes first so that the index stays within the line.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
      std::string v = line.substr(key.size() + 1);
      // A pair of equal quotes is removed, so VERSION_ID="22.04" gives 22.04. The length test
      // keeps a lone quote from being taken for a pair.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      }
      return std::string(base::TrimSpace(v));
    }
  }
  return {};
}

// The first "model name" line is enough, since the file repeats it for each logical processor.
// Some architectures have no such line; the result is then empty and MarshalPayload omits the
// field.
std::string CPUModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) return internal::CollapseSpaces(line.substr(colon + 1));
    }
  }
  return {};
}

// "ru_RU.UTF-8" becomes "ru-RU"; "C" and "POSIX" say nothing.
std::string Locale() {
  // Follows the POSIX precedence for messages: LC_ALL overrides LC_MESSAGES, which overrides LANG.
  std::string v = LookupEnv("LC_ALL");
  if (v.empty()) v = LookupEnv("LC_MESSAGES");
  if (v.empty()) v = LookupEnv("LANG");
  v = v.substr(0, v.find_first_of(".@"));
  if (v.empty() || v == "C" || v == "POSIX") return {};
  for (char& c : v) {
    if (c == '_') c = '-';
  }
  return v;
}

// Brings uname's names to the spelling used on Windows ("amd64"). The pattern of 'i', one
// character and "86" covers i386 to i686.
std::string Arch(const std::string& machine) {
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64") return "arm64";
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "386";
  return machine;
}

}  // namespace

SysInfo CollectSysInfo() {
  SysInfo s;
  // A fallback that a non-empty PRETTY_NAME replaces.
  s.OSName = "Linux";
  if (auto rel = base::ReadFile("/etc/os-release")) {
    const std::string pretty = OSReleaseValue(*rel, "PRETTY_NAME");
    if (!pretty.empty()) s.OSName = pretty;
    s.OSVersion = OSReleaseValue(*rel, "VERSION_ID");
  }
  utsname u{};
  if (uname(&u) == 0) {
    s.OSBuild = u.release;
    s.Arch = Arch(u.machine);
  }
  s.CPUModel = CPUModel();
  s.CPUCores = static_cast<int>(std::thread::hardware_concurrency());
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 for an unknown value, which must not reach the unsigned product. The 64-bit
  // product also holds where long has 32 bits: 4194304 pages of 4096 bytes give 16384 MB.
  if (pages > 0 && page_size > 0) {
    s.RAMMB = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size)) >> 20);
  }
  s.Locale = Locale();
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm) != nullptr) {
    // tm_gmtoff counts seconds east of UTC with daylight saving included, which is the sign that
    // FormatLocalTimezone expects.
    s.Timezone = internal::FormatLocalTimezone(tm.tm_zone != nullptr ? tm.tm_zone : "",
                                               static_cast<int>(tm.tm_gmtoff));
  }
  return s;
}

}  // namespace telemetry
