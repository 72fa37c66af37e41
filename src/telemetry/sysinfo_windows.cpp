// The machine description and configuration folder on Windows: the
// registry's version and processor keys, memory status, display devices,
// screen metrics, the user's locale and the time zone.
#include <windows.h>

#include <thread>

#include "base/file.h"
#include "base/text.h"
#include "telemetry/constants.h"
#include "telemetry/telemetry.h"

namespace telemetry {
namespace {

// Windows reads the structure's size from its first field to learn which layout the caller uses,
// so this and the next value must equal the sizes of MEMORYSTATUSEX and DISPLAY_DEVICEW.
constexpr DWORD kMemoryStatusLength = 64;
constexpr DWORD kDisplayDeviceSize = 840;
// An upper bound for the enumeration, which normally ends earlier.
constexpr DWORD kMaxDisplayDevices = 32;
constexpr int kLocaleUnits = 85;

// Converts in two calls, the first of which measures the UTF-8 length. Empty input returns early
// because the system call treats a length of zero as an error. A failed measurement gives length 0
// and so an empty string.
std::string Narrow(const wchar_t* s, std::size_t n) {
  if (n == 0) return {};
  const int len = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}
std::string Narrow(const wchar_t* s) { return Narrow(s, wcslen(s)); }

// On failure *out stays untouched, so callers start with an empty string and may ignore the
// result.
bool ReadString(HKEY key, const wchar_t* name, std::string* out) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return false;
  }
  // Sizes are in bytes, and registry strings need not end in a null, hence one spare zero unit.
  // "22631" stored with its null takes 12 bytes and gets 7 units.
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  // Cuts the text at its first null, which drops the terminator and the spare unit.
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  *out = Narrow(buf.c_str(), buf.size());
  return true;
}

bool ReadDword(HKEY key, const wchar_t* name, DWORD* out) {
  DWORD type = 0;
  DWORD size = sizeof(*out);
  return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &size) == ERROR_SUCCESS &&
         type == REG_DWORD;
}

// Each value is optional: what cannot be read leaves the caller's default for the name or an empty
// field. The 64-bit view is asked for so that a 32-bit process would read the same key.
void readWindowsOS(SysInfo* s) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                    KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return;
  }
  std::string product;
  std::string display;
  std::string build;
  ReadString(key, L"ProductName", &product);
  ReadString(key, L"DisplayVersion", &display);
  // Older releases of Windows 10 have no DisplayVersion and keep their version in ReleaseId.
  if (display.empty()) ReadString(key, L"ReleaseId", &display);
  ReadString(key, L"CurrentBuildNumber", &build);
  DWORD ubr = 0;
  const bool has_ubr = ReadDword(key, L"UBR", &ubr);
  RegCloseKey(key);

  const std::string name(base::TrimSpace(internal::WindowsProductName(product, build)));
  if (!name.empty()) s->OSName = name;
  s->OSVersion = std::string(base::TrimSpace(display));
  const std::string b = internal::FormatOSBuild(build, has_ubr, ubr);
  if (!b.empty()) s->OSBuild = b;
}

std::string readCPUModel() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0,
                    KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return {};
  }
  std::string v;
  ReadString(key, L"ProcessorNameString", &v);
  RegCloseKey(key);
  // Processor names are often padded with runs of spaces.
  return internal::CollapseSpaces(v);
}

// Whole mebibytes of physical memory. A failure gives 0, which MarshalPayload leaves out.
std::int64_t readTotalRAMMB() {
  MEMORYSTATUSEX m{};
  m.dwLength = kMemoryStatusLength;
  if (!GlobalMemoryStatusEx(&m)) return 0;
  return static_cast<std::int64_t>(m.ullTotalPhys >> 20);
}

std::string readGPUName() {
  std::vector<internal::DisplayDevice> devices;
  for (DWORD i = 0; i < kMaxDisplayDevices; ++i) {
    DISPLAY_DEVICEW d{};
    d.cb = kDisplayDeviceSize;
    // The call fails past the last device, which is the normal end of the loop. The size field
    // must be set before it.
    if (!EnumDisplayDevicesW(nullptr, i, &d, 0)) break;
    devices.push_back({Narrow(d.DeviceString, wcsnlen(d.DeviceString, 128)), d.StateFlags});
  }
  return internal::SelectGPUName(devices);
}

// The size of the primary monitor, for example "1920x1080"; a zero from either call means failure.
std::string readScreenRes() {
  const int w = GetSystemMetrics(SM_CXSCREEN);
  const int h = GetSystemMetrics(SM_CYSCREEN);
  if (w == 0 || h == 0) return {};
  return std::to_string(w) + "x" + std::to_string(h);
}

std::string readUserLocale() {
  wchar_t buf[kLocaleUnits] = {0};
  const int n = GetUserDefaultLocaleName(buf, kLocaleUnits);
  if (n <= 0) return {};
  return std::string(base::TrimSpace(Narrow(buf)));
}

// Windows names zones by long names ("Russian Standard Time"); the common
// zones of this program's users get their usual abbreviation, the others
// only their offset.
std::string ZoneAbbreviation(const std::wstring& key, bool daylight) {
  // The key is the registry name of the zone, which does not change with the system language.
  // Zones without daylight saving repeat their abbreviation.
  struct Known {
    const wchar_t* key;
    const char* standard;
    const char* summer;
  };
  static constexpr Known kKnown[] = {
      {L"Russian Standard Time", "MSK", "MSK"},
      {L"Kaliningrad Standard Time", "EET", "EET"},
      {L"FLE Standard Time", "EET", "EEST"},
      {L"GTB Standard Time", "EET", "EEST"},
      {L"E. Europe Standard Time", "EET", "EEST"},
      {L"W. Europe Standard Time", "CET", "CEST"},
      {L"Central Europe Standard Time", "CET", "CEST"},
      {L"GMT Standard Time", "GMT", "BST"},
      {L"UTC", "UTC", "UTC"},
  };
  for (const Known& k : kKnown) {
    if (key == k.key) return daylight ? k.summer : k.standard;
  }
  return {};
}

std::string formatTimezone() {
  DYNAMIC_TIME_ZONE_INFORMATION tz{};
  const DWORD mode = GetDynamicTimeZoneInformation(&tz);
  if (mode == TIME_ZONE_ID_INVALID) return {};
  // Windows defines UTC as local time plus bias, in minutes, the reverse of the usual offset.
  // Central Europe in summer has -60 and a further -60, so -120 turns into 7200 seconds and "CEST
  // (UTC+2)".
  LONG bias = tz.Bias;
  if (mode == TIME_ZONE_ID_DAYLIGHT) {
    bias += tz.DaylightBias;
  } else {
    bias += tz.StandardBias;
  }
  const std::wstring key(tz.TimeZoneKeyName, wcsnlen(tz.TimeZoneKeyName, 128));
  return internal::FormatLocalTimezone(ZoneAbbreviation(key, mode == TIME_ZONE_ID_DAYLIGHT),
                                       static_cast<int>(-bias) * 60);
}

}  // namespace

SysInfo CollectSysInfo() {
  SysInfo s;
  // Set before readWindowsOS, which replaces the name when the registry has one.
  s.OSName = "Windows";
  s.Arch = "amd64";
  s.CPUCores = static_cast<int>(std::thread::hardware_concurrency());
  s.Timezone = formatTimezone();
  readWindowsOS(&s);
  s.CPUModel = readCPUModel();
  s.RAMMB = readTotalRAMMB();
  s.GPUName = readGPUName();
  s.ScreenRes = readScreenRes();
  s.Locale = readUserLocale();
  return s;
}

}  // namespace telemetry
