// The adapter's address, MTU, metric and firewall rules, set with the
// system's netsh run hidden, and the address checked in the system's
// interface list. Every step is best effort except the address change a
// running device is asked for: failures are logged and the tunnel goes on.
//
// netsh is started by its full path in the system folder, with an argument
// vector quoted by the Windows command-line rules: the program runs
// elevated, so neither a planted netsh.exe nor an adapter name with blanks
// or quotes may change what runs.
#include <winsock2.h>
// after winsock2.h, which they need
#include <iphlpapi.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "net/address.h"
#include "tap/cidr.h"
#include "tap/internal/windows.h"
#include "tap/options_ini.h"

namespace tap::internal {

namespace {

std::mutex g_hooks_mu;  // guards g_hooks
// Built on first use. It hands out a reference to the shared object, so the caller must hold
// g_hooks_mu for as long as it uses it.
SetupHooks& hooks() {
  static SetupHooks h;
  return h;
}
// Returns a copy, so the hooks run without g_hooks_mu held. A hook may therefore take that lock
// itself, and a replacement made meanwhile shows from the next call on.
SetupHooks currentHooks() {
  std::lock_guard lock(g_hooks_mu);
  return hooks();
}

// Children inherit every inheritable handle that exists while they are
// created: one child at a time, so that no child holds another's pipe open
// (its reader would wait for the end of output until that child ended).
std::mutex g_spawn_mu;

// Held for the whole first run, so concurrent first callers wait for it.
std::mutex g_firewall_mu;  // guards g_firewall_done
bool g_firewall_done = false;

// Owns one Win32 handle. Null and INVALID_HANDLE_VALUE both count as empty, since CreateFileW
// reports failure with the latter.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // For calls that fill in a handle. Whatever is held already is not closed first, so use it on an
  // empty Handle.
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

// netsh writes in the console's OEM code page.
std::string oemToUtf8(const std::string& bytes) {
  // MultiByteToWideChar rejects a length of zero, so empty output has to leave here.
  if (bytes.empty()) return {};
  // With no buffer the call returns the number of wide characters needed; the second call then
  // fills exactly that many.
  const int n = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return base::ToValidUtf8(bytes);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), n);
  return utf8Text(w);
}

std::wstring netshProgram() {
  std::wstring p = currentHooks().netsh;
  return p.empty() ? netshPath() : p;
}

CommandResult runNetsh(const std::vector<std::string>& args) { return runHiddenCmd(netshProgram(), args); }

std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

// The IPv4 addresses of the interface with this friendly name, or nothing.
base::Result<std::optional<std::vector<std::string>>> systemInterfaceAddresses(std::string_view adapter) {
  const std::wstring want = wideText(adapter);
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between two calls. Each overflow stores the needed size in `size`, and the
  // next round allocates that much; after four overflows the error is returned.
  for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC,
                              GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::optional<std::vector<std::string>>();
  if (rc != NO_ERROR) return base::Errorf("list interfaces: %w", systemError(rc));
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    if (a->FriendlyName == nullptr || want != a->FriendlyName) continue;
    std::vector<std::string> out;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      out.push_back(net::IP::V4(b).ToString());
    }
    // An interface without IPv4 gives an empty list, not nothing: interfaceHasIPv4 then answers
    // false without asking netsh.
    return std::optional<std::vector<std::string>>(std::move(out));
  }
  return std::optional<std::vector<std::string>>();
}

}  // namespace

void setSetupHooksForTest(SetupHooks h) {
  std::lock_guard lock(g_hooks_mu);
  hooks() = std::move(h);
}

void resetFirewallGuardForTest() {
  // Waits for a rule run in progress, because ensureWindowsFirewallRules holds this lock until its
  // commands are done.
  std::lock_guard lock(g_firewall_mu);
  g_firewall_done = false;
}

std::wstring netshPath() {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // When the buffer is too small the call returns the size it needs and `dir` holds no path. The
  // fallback is a full path too, so the search path stays out of play.
  if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32\\" + wideText(kNetshExe);
  return std::wstring(dir, n) + L"\\" + wideText(kNetshExe);
}

CommandResult runHiddenCmd(const std::wstring& program, const std::vector<std::string>& args) {
  CommandResult result;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end;
  Handle write_end;
  if (!CreatePipe(read_end.out(), write_end.out(), &sa, 0)) {
    result.err = base::Errorf("create pipe: %w", systemError(GetLastError()));
    return result;
  }
  // The pipe was created with both ends inheritable, but the child needs just the write end.
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  // A child that reads its standard input gets end of file at once instead of waiting for input
  // nobody gives.
  Handle nul(
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nul.get() == INVALID_HANDLE_VALUE ? nullptr : nul.get();
  si.hStdOutput = write_end.get();
  si.hStdError = write_end.get();
  // CreateProcessW may write into the command line, so it needs a buffer of its own that can be
  // changed.
  std::wstring cmdline = wideText(windowsCommandLine(utf8Text(program), args));
  PROCESS_INFORMATION pi{};
  {
    std::lock_guard lock(g_spawn_mu);
    // Naming the program in the first argument keeps the system from searching for it. Inheritance
    // must be on for the child to receive the standard handles.
    const BOOL ok = CreateProcessW(program.c_str(), cmdline.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   nullptr, &si, &pi);
    // Taken before the handles are closed, as CloseHandle may overwrite the last error.
    const DWORD err = ok ? 0 : GetLastError();
    // While this process keeps its own write end open, the read loop below would not see the end
    // of the output.
    write_end.reset();
    nul.reset();
    if (!ok) {
      result.err = base::Errorf("start %s: %w", utf8Text(program), systemError(err));
      return result;
    }
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  std::string bytes;
  char buf[4096];
  // Output is drained before the wait: a child that fills the pipe blocks until somebody reads, so
  // waiting first could hang both. ReadFile fails once the last write end is closed, which ends
  // the loop.
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(read_end.get(), buf, sizeof buf, &n, nullptr) || n == 0) break;
    bytes.append(buf, n);
  }
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    result.err = base::Errorf("wait for %s: %w", utf8Text(program), systemError(GetLastError()));
  } else {
    // Set for a non-zero status as well, so that applyFirewallCommands can tell a delete that
    // found no rule from a netsh that did not start.
    result.ran = true;
    if (code != 0) result.err = base::Errorf(kMsgExitStatus, static_cast<long long>(code));
  }
  // Decoded in one piece, so a multi-byte character split between two 4096-byte reads stays whole.
  result.output = oemToUtf8(bytes);
  return result;
}

base::Result<bool> netshShowsIPv4(std::string_view adapter, std::string_view address) {
  CommandResult r = runNetsh(netshShowAddressesArgs(adapter));
  if (r.err) return base::Errorf(kMsgNetshShow, r.err, trimmed(r.output));
  return netshOutputShowsIPv4(r.output, address);
}

base::Result<bool> interfaceHasIPv4(std::string_view adapter, std::string_view address) {
  const SetupHooks h = currentHooks();
  auto listed = h.interface_addresses ? h.interface_addresses(adapter) : systemInterfaceAddresses(adapter);
  // Both a failed listing and an unknown interface name fall back to netsh's own listing; a
  // listing that was found is final.
  if (!listed || !listed->has_value()) return netshShowsIPv4(adapter, address);
  auto want = net::ParseIP(address);
  if (!want || !want->Is4In6OrV4()) return false;
  for (const auto& text : **listed) {
    auto ip = net::ParseIP(text);
    if (!ip) {
      auto prefix = net::ParsePrefix(text);
      if (!prefix) continue;
      ip = prefix->ip;
    }
    if (ip->Is4In6OrV4() && ip->Unmap() == want->Unmap()) return true;
  }
  return false;
}

// Success is decided by what the interface holds afterwards, not by netsh's exit status: a failed
// command counts as success if the address is there, and a successful one is retried if it is not.
base::Error setWindowsIPv4Address(std::string_view adapter, std::string_view cidr) {
  TRY_ASSIGN(const IPv4CIDR parsed, ParseIPv4CIDR(cidr));
  const std::string ip = parsed.AddressText();
  const std::string mask = FormatIPv4(parsed.Mask());
  base::Error err;
  for (int attempt = 1; attempt <= kSetAddressAttempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(kSetAddressRetryDelay);
    CommandResult set = runNetsh(netshSetAddressArgs(adapter, ip, mask));
    if (set.err) {
      err = base::Errorf(kMsgNetshSetAddress, ip, adapter, set.err, trimmed(set.output));
      base::log::Warn(kLogSetAddressFailed, {{"adapter", adapter},
                                             {"ip", ip},
                                             {"attempt", attempt},
                                             {"err", set.err},
                                             {"output", trimmed(set.output)}});
    } else {
      // Drops the error of an earlier attempt, so that the one returned describes the last
      // attempt.
      err = {};
    }
    auto holds = interfaceHasIPv4(adapter, ip);
    // If netsh failed too, its error is kept, as it says more than the failed check.
    if (!holds && !err) err = base::Errorf(kMsgVerify, ip, adapter, holds.error());
    if (holds && *holds) {
      if (set.err) base::log::Info(kLogAlreadyHoldsAddress, {{"adapter", adapter}, {"ip", ip}});
      return {};
    }
    // What remains below is the case where netsh reported success and the check worked, yet the
    // address is absent.
    if (err) continue;
    err = base::Errorf(kMsgAdapterNotHeld, adapter, ip);
  }
  return err;
}

void ensureWindowsFirewallRules() {
  std::lock_guard lock(g_firewall_mu);
  if (g_firewall_done) return;
  // Spent even when every rule fails: a later address change does not retry.
  g_firewall_done = true;
  std::string self;
  // If neither the hook nor the system gives a path, `self` stays empty and firewallCommands
  // leaves the program rule out.
  if (auto hooked = currentHooks().self_path) {
    self = *hooked;
  } else if (auto exe = base::internal::ExecutablePath()) {
    self = base::PathText(*exe);
  }
  applyFirewallCommands(self, [](const std::vector<std::string>& cmd) {
    CommandResult r = runNetsh(cmd);
    return FirewallRun{r.ran, std::move(r.err), std::move(r.output)};
  });
}

void configureWindowsInterface(std::string_view adapter, std::string_view cidr, std::int64_t mtu) {
  // The later steps do not depend on this one: MTU, metric, firewall rules and game options are
  // still attempted after a failure.
  if (base::Error err = setWindowsIPv4Address(adapter, cidr)) {
    base::log::Warn(kLogConfigureAddressFailed, {{"adapter", adapter}, {"cidr", cidr}, {"err", err}});
  }
  CommandResult r = runNetsh(netshSetMTUArgs(adapter, mtu));
  if (r.err) {
    base::log::Warn(kLogSetMTUFailed,
                    {{"adapter", adapter}, {"mtu", mtu}, {"err", r.err}, {"output", trimmed(r.output)}});
  }
  r = runNetsh(netshSetMetricArgs(adapter));
  if (r.err) {
    base::log::Warn(kLogSetMetricFailed,
                    {{"adapter", adapter}, {"err", r.err}, {"output", trimmed(r.output)}});
  }
  ensureWindowsFirewallRules();
  syncGameOptions(cidr);
}

// Works on a copy of the hook, so g_hooks_mu is free while the sync runs.
void syncGameOptions(std::string_view cidr) {
  if (auto sync = currentHooks().sync_options) {
    sync(cidr);
  } else {
    SyncZeroHourOptionsINI(cidr);
  }
}

}  // namespace tap::internal
