// Windows-only internals of the TAP-Windows6 adapter and its netsh set-up,
// with the seams the tests use: the registry keys to search, a device over
// any overlapped handle with a stand-in for the driver's media-status call,
// and the program that stands in for netsh. The shipped programs never set
// a seam; nothing here is taken from the environment.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tap/constants.h"
#include "tap/device.h"
#include "tap/internal/windows_setup.h"

namespace tap::internal {

std::wstring wideText(std::string_view s);
std::string utf8Text(std::wstring_view s);
// The system's own text for an error code, as an error to wrap with "%w".
// An access-denied code also wraps ErrPermission, so that callers tell it
// by identity whatever language the system wrote its text in.
base::Error systemError(DWORD code);

// --- Registry ----------------------------------------------------------------

struct RegistryPaths {
  HKEY root = HKEY_LOCAL_MACHINE;
  std::string class_key = std::string(kAdapterClassKey);
  std::string connections_key = std::string(kNetworkConnectionsKey);
};

[[nodiscard]] base::Result<std::vector<tapAdapter>> findTAPAdapters(const RegistryPaths& paths = {});
std::string readAdapterFriendlyName(std::string_view guid, const RegistryPaths& paths = {});

// --- Device ------------------------------------------------------------------

using MediaStatusFn = std::function<base::Error(HANDLE handle, bool connected)>;
[[nodiscard]] base::Error setMediaStatus(HANDLE handle, bool connected);

// Steps 4, 5 and 7 of opening: media status up, the three events, the
// device. On failure everything done is undone and `handle` is closed.
[[nodiscard]] base::Result<std::unique_ptr<Device>> newWindowsDevice(HANDLE handle, const tapAdapter& adapter,
                                                                     std::string name, int mtu,
                                                                     MediaStatusFn media_status);

// What Open reaches of the system, for tests to stand in for.
struct OpenSeams {
  RegistryPaths registry;
  // Opens a device file as the adapter's is opened (read and write, no
  // sharing, system file and overlapped); INVALID_HANDLE_VALUE with the
  // system's error code set on failure. Unset: CreateFileW.
  std::function<HANDLE(const std::wstring& path)> open_file;
  // Unset: setMediaStatus.
  MediaStatusFn media_status;
};

// Steps 1 to 7.
[[nodiscard]] base::Result<std::unique_ptr<Device>> openWindows(const Config& config, const OpenSeams& seams);

// --- Set-up --------------------------------------------------------------------

struct CommandResult {
  std::string output;  // standard output and standard error together
  base::Error err;     // start failure or "exit status %d"
  bool ran = false;    // the program started and its exit status is known
};
// Starts `program` (a full path; the search path is never used) hidden with
// these arguments and waits for it.
CommandResult runHiddenCmd(const std::wstring& program, const std::vector<std::string>& args);
// GetSystemDirectoryW + "\netsh.exe": the program runs elevated, so a
// netsh.exe in the working folder or on the search path must never be the
// one started.
std::wstring netshPath();

void configureWindowsInterface(std::string_view adapter, std::string_view cidr, std::int64_t mtu);
[[nodiscard]] base::Error setWindowsIPv4Address(std::string_view adapter, std::string_view cidr);
[[nodiscard]] base::Result<bool> interfaceHasIPv4(std::string_view adapter, std::string_view address);
[[nodiscard]] base::Result<bool> netshShowsIPv4(std::string_view adapter, std::string_view address);
void ensureWindowsFirewallRules();
// SyncZeroHourOptionsINI, or the test's stand-in.
void syncGameOptions(std::string_view cidr);

// Test seams of the set-up.
struct SetupHooks {
  // Program started instead of netsh; empty: netshPath().
  std::wstring netsh;
  // The addresses of the interface with this friendly name in the system's
  // list, or nothing when there is no such interface; unset: the system's
  // list.
  std::function<base::Result<std::optional<std::vector<std::string>>>(std::string_view adapter)>
      interface_addresses;
  // The program path of the "program=" rule; unset: the running executable.
  std::optional<std::string> self_path;
  // Called instead of SyncZeroHourOptionsINI, so that tests leave the
  // user's own options files alone; unset: the real sync.
  std::function<void(std::string_view cidr)> sync_options;
};
void setSetupHooksForTest(SetupHooks hooks);
// Makes the next ensureWindowsFirewallRules run its body again.
void resetFirewallGuardForTest();

}  // namespace tap::internal
