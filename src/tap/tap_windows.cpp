// The TAP-Windows6 adapter: found in the registry, its device file opened
// for overlapped I/O, media status set to connected, one whole Ethernet frame
// per read and write. This file does only the raw calls; FrameDevice keeps
// the device contract around them. A pending read or write waits on its own
// event together with the device's close event, and a token that can fire
// cancels exactly that operation, so neither closing nor cancelling waits
// for traffic and nothing polls.
#include <windows.h>

#include <memory>

#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "tap/frame_device.h"
#include "tap/internal/windows.h"
#include "tap/open.h"
#include "tap/options_ini.h"

namespace tap {

namespace internal {

// Asks for the length first, then converts into a string of exactly that size. The source length
// is passed explicitly, so n counts no terminator. Empty input must return early because
// MultiByteToWideChar rejects a length of 0; a failed conversion also gives an empty string.
std::wstring wideText(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The reverse of wideText, with the same measure-then-fill steps and the same empty result on
// empty input or failure.
std::string utf8Text(std::wstring_view s) {
  if (s.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

base::Error systemError(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = std::string(base::TrimSpace(utf8Text(std::wstring_view(buf, n))));
  if (buf != nullptr) LocalFree(buf);
  if (text.empty()) text = base::Format("system error %d", static_cast<long long>(code));
  if (code == ERROR_ACCESS_DENIED) return base::Error::Wrap(std::move(text), ErrPermission);
  return base::Error::New(std::move(text));
}

namespace {

// Closes its key on scope exit, which lets the registry functions return early. It cannot be
// copied, since two owners would close one key twice. Call Open once per object: it writes key_
// without closing a key already held there.
class RegKey {
 public:
  RegKey() = default;
  ~RegKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  LSTATUS Open(HKEY parent, const std::wstring& path, REGSAM access) {
    return RegOpenKeyExW(parent, path.c_str(), 0, access, &key_);
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// A string value, trimmed; nothing when missing or not a string.
std::optional<std::string> readString(HKEY key, std::string_view name) {
  const std::wstring wname = wideText(name);
  DWORD type = 0;
  DWORD size = 0;
  // The first query fetches only the type and the size in bytes.
  if (RegQueryValueExW(key, wname.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  // An expandable string is returned as stored, with its %NAME% parts left unexpanded.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  // Stored strings need not end in a terminator, so there is room for one extra character: a size
  // of 10 bytes gives 10 / 2 + 1 = 6 characters, offered to the second query as 12 bytes. A value
  // that has outgrown this in the meantime fails that query and counts as missing.
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &got) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  // got is in bytes: "tap0" with its terminator is 10 bytes, so 5 characters, and the loop below
  // then drops the terminator to leave 4.
  value.resize(got / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return std::string(base::TrimSpace(utf8Text(value)));
}

}  // namespace

// A missing key, a missing value and an empty value all give an empty string, which openWindows
// takes to mean that the adapter has no friendly name.
std::string readAdapterFriendlyName(std::string_view guid, const RegistryPaths& paths) {
  RegKey key;
  const std::string path = base::Format(kConnectionKeyFormat, paths.connections_key, guid);
  if (key.Open(paths.root, wideText(path), KEY_QUERY_VALUE) != ERROR_SUCCESS) return {};
  return readString(key.get(), kValueConnectionName).value_or("");
}

// Lists the class key's subkeys first, then keeps those with a TAP component id and a non-empty
// instance id. Failing to open or enumerate the class key is an error, but finding no adapter is
// not: the result is then an empty vector.
base::Result<std::vector<tapAdapter>> findTAPAdapters(const RegistryPaths& paths) {
  RegKey cls;
  if (LSTATUS rc =
          cls.Open(paths.root, wideText(paths.class_key), KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE)) {
    return base::Errorf(kMsgOpenClassKey, systemError(static_cast<DWORD>(rc)));
  }
  std::vector<std::wstring> subkeys;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    // In and out parameter: the buffer size going in, the name's length without terminator coming
    // out. It must be set again on each pass, or a short name would shrink the room for the next
    // one.
    DWORD len = 256;
    const LSTATUS rc = RegEnumKeyExW(cls.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return base::Errorf(kMsgEnumerateClassKey, systemError(static_cast<DWORD>(rc)));
    subkeys.emplace_back(name, len);
  }
  std::vector<tapAdapter> out;
  for (const auto& sub : subkeys) {
    std::string guid;
    {
      RegKey key;
      // A subkey that cannot be opened is skipped, so that one protected entry does not hide the
      // remaining adapters.
      if (key.Open(cls.get(), sub, KEY_QUERY_VALUE) != ERROR_SUCCESS) continue;
      auto component = readString(key.get(), kValueComponentId);
      if (!component || !isTAPComponentId(*component)) continue;
      auto id = readString(key.get(), kValueInstanceId);
      if (!id || id->empty()) continue;
      guid = *id;
    }
    out.push_back({guid, readAdapterFriendlyName(guid, paths)});
  }
  return out;
}

// Makes an overlapped control request behave synchronously. It returns only once the request has
// finished, because in, out and ov live on this stack frame and the driver may use them until
// then.
base::Error setMediaStatus(HANDLE handle, bool connected) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return systemError(GetLastError());
  OVERLAPPED ov{};
  ov.hEvent = event;
  ULONG in = connected ? 1 : 0;
  ULONG out = 0;
  DWORD n = 0;
  base::Error err;
  if (!DeviceIoControl(handle, kTAPIoctlSetMediaStatus, &in, sizeof in, &out, sizeof out, &n, &ov)) {
    DWORD code = GetLastError();
    // Pending is not a failure: wait for the request to end and replace the code with its outcome,
    // 0 for success.
    if (code == ERROR_IO_PENDING) code = GetOverlappedResult(handle, &ov, &n, TRUE) ? 0 : GetLastError();
    if (code != 0) err = systemError(code);
  }
  CloseHandle(event);
  return err;
}

namespace {

// The raw calls on the adapter's device file.
class WindowsTap final : public RawDevice {
 public:
  WindowsTap(HANDLE handle, HANDLE read_event, HANDLE write_event, HANDLE close_event, std::string name,
             MediaStatusFn media_status)
      : handle_(handle),
        read_event_(read_event),
        write_event_(write_event),
        close_event_(close_event),
        name_(std::move(name)),
        media_status_(std::move(media_status)),
        read_buf_(std::make_unique<std::uint8_t[]>(kReadBufferSize)) {}
  WindowsTap(const WindowsTap&) = delete;
  WindowsTap& operator=(const WindowsTap&) = delete;

  base::Result<std::size_t> Read(const base::Token& token, std::vector<base::Bytes>& frames) override;
  base::Error Write(const base::Token& token, base::ByteView frame) override;
  void Wake() override;
  base::Error Release() override;
  base::Error SetCIDR(std::string_view cidr) override;

 private:
  // Waits for a pending operation: its byte count, and the system's error
  // code in `code` (0 for success). When the close event woke the wait the
  // operation is cancelled and reported as aborted.
  DWORD waitOverlapped(const base::Token& token, HANDLE event, OVERLAPPED* ov, DWORD* code);

  // Handles live until Release.
  const HANDLE handle_;
  const HANDLE read_event_;   // used by reads only, as is read_buf_
  const HANDLE write_event_;  // used by writes only
  const HANDLE close_event_;
  const std::string name_;
  const MediaStatusFn media_status_;
  std::unique_ptr<std::uint8_t[]> read_buf_;
};

DWORD WindowsTap::waitOverlapped(const base::Token& token, HANDLE event, OVERLAPPED* ov, DWORD* code) {
  *code = 0;
  DWORD wait = 0;
  DWORD wait_err = 0;
  {
    // Cancels exactly this operation when the token fires first; gone (and
    // not running) before the operation's result is looked at.
    base::CancelCallback watcher;
    if (token.stop_token().stop_possible()) {
      watcher = token.OnCancel([this, ov] { CancelIoEx(handle_, ov); });
    }
    const HANDLE events[2] = {event, close_event_};
    wait = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (wait == WAIT_FAILED) wait_err = GetLastError();
  }
  DWORD n = 0;
  if (wait == WAIT_FAILED || wait == WAIT_OBJECT_0 + 1) {
    CancelIoEx(handle_, ov);
    GetOverlappedResult(handle_, ov, &n, TRUE);
    *code = wait == WAIT_FAILED ? wait_err : ERROR_OPERATION_ABORTED;
    return 0;
  }
  if (!GetOverlappedResult(handle_, ov, &n, TRUE)) *code = GetLastError();
  return n;
}

base::Result<std::size_t> WindowsTap::Read(const base::Token& token, std::vector<base::Bytes>& frames) {
  if (!ResetEvent(read_event_)) return base::Errorf(kMsgResetReadEvent, systemError(GetLastError()));
  OVERLAPPED ov{};
  ov.hEvent = read_event_;
  DWORD n = 0;
  DWORD code = 0;
  if (ReadFile(handle_, read_buf_.get(), static_cast<DWORD>(kReadBufferSize), nullptr, &ov)) {
    if (!GetOverlappedResult(handle_, &ov, &n, TRUE)) code = GetLastError();
  } else if ((code = GetLastError()) == ERROR_IO_PENDING) {
    n = waitOverlapped(token, read_event_, &ov, &code);
  }
  if (code != 0) return base::Errorf(kMsgRead, systemError(code));
  if (frames.empty()) frames.emplace_back();
  frames[0].assign(read_buf_.get(), read_buf_.get() + n);
  return 1;
}

base::Error WindowsTap::Write(const base::Token& token, base::ByteView frame) {
  if (!ResetEvent(write_event_)) return base::Errorf(kMsgResetWriteEvent, systemError(GetLastError()));
  OVERLAPPED ov{};
  ov.hEvent = write_event_;
  DWORD n = 0;
  DWORD code = 0;
  // The caller's bytes go to the driver as they are.
  if (WriteFile(handle_, frame.data(), static_cast<DWORD>(frame.size()), nullptr, &ov)) {
    if (!GetOverlappedResult(handle_, &ov, &n, TRUE)) code = GetLastError();
  } else if ((code = GetLastError()) == ERROR_IO_PENDING) {
    n = waitOverlapped(token, write_event_, &ov, &code);
  }
  if (code != 0) return base::Errorf(kMsgWrite, systemError(code));
  return {};
}

void WindowsTap::Wake() {
  SetEvent(close_event_);
  CancelIoEx(handle_, nullptr);
}

base::Error WindowsTap::Release() {
  base::Error err;
  if (media_status_) (void)media_status_(handle_, false);
  CloseHandle(read_event_);
  CloseHandle(write_event_);
  CloseHandle(close_event_);
  if (!CloseHandle(handle_)) err = base::Errorf(kMsgClose, systemError(GetLastError()));
  // The adapter is down: the game gets its own address back.
  RestoreZeroHourOptionsINI();
  return err;
}

base::Error WindowsTap::SetCIDR(std::string_view cidr) {
  if (name_.empty()) return ErrNoFriendlyName;
  TRY(setWindowsIPv4Address(name_, cidr));
  ensureWindowsFirewallRules();
  syncGameOptions(cidr);
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Device>> newWindowsDevice(HANDLE handle, const tapAdapter& adapter,
                                                       std::string name, int mtu,
                                                       MediaStatusFn media_status) {
  if (base::Error err = media_status(handle, true)) {
    CloseHandle(handle);
    return base::Errorf(kMsgMediaStatus, adapter.friendlyName, adapter.guid, err);
  }
  HANDLE events[3] = {nullptr, nullptr, nullptr};
  const std::string_view formats[3] = {kMsgCreateReadEvent, kMsgCreateWriteEvent, kMsgCreateCloseEvent};
  for (int i = 0; i < 3; ++i) {
    events[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (events[i] != nullptr) continue;
    base::Error err = base::Errorf(formats[i], systemError(GetLastError()));
    for (int j = 0; j < i; ++j) CloseHandle(events[j]);
    (void)media_status(handle, false);
    CloseHandle(handle);
    return err;
  }
  auto raw =
      std::make_unique<WindowsTap>(handle, events[0], events[1], events[2], name, std::move(media_status));
  return std::unique_ptr<Device>(std::make_unique<FrameDevice>(std::move(raw), std::move(name), mtu));
}

base::Result<std::unique_ptr<Device>> openWindows(const Config& config, const OpenSeams& seams) {
  Config cfg = config;
  cfg.MTU = cfg.EffectiveMTU();
  TRY(cfg.Validate());
  TRY_ASSIGN(const std::vector<tapAdapter> found, findTAPAdapters(seams.registry));
  if (found.empty()) return ErrNoTAPAdapter;

  HANDLE handle = INVALID_HANDLE_VALUE;
  tapAdapter chosen;
  base::Error last;
  // The first adapter that opens is used. The share mode of 0 makes the open exclusive, so an
  // adapter held by another program fails here and the next one is tried. If none opens, only the
  // last failure is reported.
  for (const auto& a : orderAdapters(found, cfg.Name)) {
    const std::string path = base::Format(kTAPDevicePathFormat, a.guid);
    const std::wstring wpath = wideText(path);
    handle = seams.open_file ? seams.open_file(wpath)
                             : CreateFileW(wpath.c_str(), kTAPDesiredAccess, 0, nullptr, OPEN_EXISTING,
                                           kTAPFileAttributes, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      chosen = a;
      break;
    }
    last = base::Errorf(kMsgOpenAdapter, path, a.friendlyName, systemError(GetLastError()));
  }
  if (handle == INVALID_HANDLE_VALUE) return base::Errorf(kMsgUnableToOpen, last);

  std::string name = chosen.friendlyName.empty() ? cfg.Name : chosen.friendlyName;
  TRY_ASSIGN(std::unique_ptr<Device> dev,
             newWindowsDevice(handle, chosen, std::move(name), static_cast<int>(cfg.MTU),
                              seams.media_status ? seams.media_status : MediaStatusFn(setMediaStatus)));
  // Only the adapter's own friendly name is used to configure the interface, not the configured
  // name that may stand in for it in the device. Without one, the device is still returned, with a
  // warning and no address set here.
  if (!chosen.friendlyName.empty()) {
    configureWindowsInterface(chosen.friendlyName, cfg.CIDR, cfg.MTU);
  } else {
    base::log::Warn(kLogNoFriendlyName, {{"guid", chosen.guid}});
  }
  return dev;
}

}  // namespace internal

// Uses default seams; openWindows falls back to CreateFileW and setMediaStatus for hooks that are
// not set.
base::Result<std::unique_ptr<Device>> OpenWindows(const Config& config) {
  return internal::openWindows(config, internal::OpenSeams{});
}

}  // namespace tap
