// The TAP-Windows6 adapter under Wine, where no such adapter exists: the
// registry search against keys the test writes, the I/O paths against a
// named pipe standing in for the device file (with the media-status call
// answered by the test), and the netsh set-up against a stand-in program
// (fake_netsh.cpp) that records its arguments and answers in English or
// Russian.
#include <winsock2.h>
// after winsock2.h, which they need
#include <iphlpapi.h>
#include <windows.h>
#include <ws2tcpip.h>
// after windows.h, which they need
#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/cancel.h"
#include "base/log.h"
#include "tap/constants.h"
#include "tap/internal/options_ini.h"
#include "tap/internal/windows.h"
#include "tap/open.h"

namespace {

namespace fs = std::filesystem;
using tap::internal::RegistryPaths;
using tap::internal::tapAdapter;
using tap::internal::wideText;

// The process id and a random number go into each name because pipe names and registry keys are
// shared between processes: two runs at once, or the remains of a crashed one, must not meet.
// "run" gives something like "run-4711-2903847561".
std::string uniqueName(const char* what) {
  std::random_device rd;
  return std::string(what) + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(rd());
}

// --- Registry ------------------------------------------------------------------

class RegistryTest : public ::testing::Test {
 protected:
  // Everything lives under a key of this run in HKEY_CURRENT_USER, which a normal user may write.
  // The class key is created empty, so that a search finds no adapters instead of failing on a
  // missing key; the connections key appears with the first adapter that has a connection name.
  void SetUp() override {
    base_ = "Software\\tq-tap-test\\" + uniqueName("run");
    paths_.root = HKEY_CURRENT_USER;
    paths_.class_key = base_ + "\\Class";
    paths_.connections_key = base_ + "\\Network";
    createKey(paths_.class_key);
  }
  // Removes this run's subtree; the parent key, which other runs may be using, stays.
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, wideText(base_).c_str()); }

  // The key is created with any missing parents, or opened if it exists, so values can be set in
  // any order. A failed ASSERT leaves this helper but not the calling test, which then goes on
  // without the value.
  static void setString(const std::string& key, const char* name, const std::string& value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, wideText(key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const std::wstring w = wideText(value);
    // The size is in bytes and counts the terminating null, as REG_SZ requires: "tap0901" has 7
    // characters, so (7 + 1) * 2 = 16 bytes.
    RegSetValueExW(k, wideText(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                   static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
  }
  static void createKey(const std::string& key) {
    HKEY k = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, wideText(key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                    nullptr);
    RegCloseKey(k);
  }
  // One adapter class subkey; an empty component or guid leaves the value out.
  void addAdapter(const char* sub, const char* component, const char* guid, const char* connection) {
    const std::string key = paths_.class_key + "\\" + sub;
    createKey(key);
    if (*component) setString(key, "ComponentId", component);
    if (guid) setString(key, "NetCfgInstanceId", guid);
    // The path is built from the guid, so a connection name may be passed only together with a
    // guid that is not null.
    if (connection) setString(paths_.connections_key + "\\" + guid + "\\Connection", "Name", connection);
  }

  std::string base_;
  RegistryPaths paths_;
};

// The eight entries differ in one respect each: component id, blanks and letter case around it,
// identifier, connection name. The subkey names fix the order in which the adapters are expected
// back.
TEST_F(RegistryTest, FindsTAPAdaptersOnly) {
  addAdapter("0000", "PCI\\VEN_8086", "{E1}", "Ethernet");
  addAdapter("0001", "tap0901", "{T1}", "Qiv LAN");
  addAdapter("0002", " ROOT\\TAP0901 ", "{T2}", nullptr);  // no connection name
  addAdapter("0003", "tap0901", "   ", "Blank");           // blank identifier
  addAdapter("0004", "tap0901", nullptr, nullptr);         // no identifier
  addAdapter("0005", "", "{T5}", "No component");
  addAdapter("0006", "Tap0901", "{T6}", "  Second LAN\t");
  addAdapter("0007", "tap0902", "{T7}", "Other driver");
  auto found = tap::internal::findTAPAdapters(paths_);
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  // Three of the eight remain. The component id matches in any letter case and with blanks around
  // it, a missing connection name gives an empty string and does not drop the adapter, and "
  // Second LAN\t" comes back trimmed.
  EXPECT_EQ(*found, (std::vector<tapAdapter>{{"{T1}", "Qiv LAN"}, {"{T2}", ""}, {"{T6}", "Second LAN"}}));
}

TEST_F(RegistryTest, OpenErrors) {
  // The third field is the MTU, where 0 asks for the default. The name "tq0" matches no
  // connection, so it expresses no preference until it is changed below.
  tap::Config cfg{"tq0", "10.88.0.5/24", 0};
  // No adapter at all.
  auto none = tap::internal::openWindows(cfg, {paths_, {}, {}});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), tap::ErrNoTAPAdapter));

  // Two adapters whose device files do not exist: the preferred one (by
  // name, in another case) is tried first, so the last failure is the other.
  addAdapter("0000", "tap0901", "{AAAA}", "First");
  addAdapter("0001", "tap0901", "{BBBB}", "Wanted");
  cfg.Name = "wANTED";
  auto failed = tap::internal::openWindows(cfg, {paths_, {}, {}});
  ASSERT_FALSE(failed.has_value());
  const std::string text(failed.error().Text());
  // The text shows which adapter was tried last. In plain registry order that would be {BBBB};
  // {AAAA} here proves that the preferred adapter was moved to the front.
  EXPECT_TRUE(text.starts_with(
      "tap: unable to open TAP-Windows6 adapter: open \\\\.\\Global\\{AAAA}.tap (\"First\"): "))
      << text;
  // Checks that a system message follows the colon without fixing its wording, which depends on
  // the system and its language.
  EXPECT_GT(text.size(),
            std::string("tap: unable to open TAP-Windows6 adapter: open \\\\.\\Global\\{AAAA}.tap "
                        "(\"First\"): ")
                .size());

  // A missing class key, and a configuration that does not validate.
  RegistryPaths missing = paths_;
  // A class key that does not exist is an error of its own, unlike the empty key at the start of
  // this test, which gave ErrNoTAPAdapter.
  missing.class_key += "\\nothing";
  auto no_key = tap::internal::findTAPAdapters(missing);
  ASSERT_FALSE(no_key.has_value());
  EXPECT_TRUE(std::string(no_key.error().Text()).starts_with("tap: open adapter class registry key: "));
  // An MTU of 100 is refused. Both adapters are still registered and cannot be opened, so getting
  // ErrMTU and not an open error shows that validation comes first.
  auto invalid = tap::internal::openWindows(tap::Config{"tq0", "10.88.0.5/24", 100}, {paths_, {}, {}});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(base::Is(invalid.error(), tap::ErrMTU));
}

// Device files stand in: {FREE} opens (a named pipe), every other adapter is
// held by another process.
class OpenTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    seams_.registry = paths_;
    seams_.open_file = [this](const std::wstring& path) {
      opened_.push_back(tap::internal::utf8Text(path));
      if (path.find(L"{FREE}") == std::wstring::npos) {
        SetLastError(refusal_);
        return INVALID_HANDLE_VALUE;
      }
      const std::wstring name = wideText("\\\\.\\pipe\\" + uniqueName("tq-open"));
      return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_MESSAGE, 1,
                              4096, 4096, 0, nullptr);
    };
    seams_.media_status = [this](HANDLE, bool connected) {
      media_.push_back(connected);
      return media_error_;
    };
    tap::internal::SetupHooks hooks;
    hooks.netsh = L"C:\\no\\such\\netsh.exe";
    hooks.sync_options = [this](std::string_view cidr) { synced_.emplace_back(cidr); };
    tap::internal::setSetupHooksForTest(hooks);
    tap::internal::resetFirewallGuardForTest();
  }
  void TearDown() override {
    tap::internal::setSetupHooksForTest({});
    RegistryTest::TearDown();
  }

  tap::internal::OpenSeams seams_;
  DWORD refusal_ = ERROR_SHARING_VIOLATION;  // what every adapter but {FREE} answers
  std::vector<std::string> opened_;
  // One entry for each media-status call, in order: true for connected, false for disconnected.
  std::vector<bool> media_;
  base::Error media_error_;
  std::vector<std::string> synced_;
  base::log::ScopedCapture logs_;
};

TEST_F(OpenTest, FirstAdapterThatOpensIsSetUp) {
  addAdapter("0000", "tap0901", "{BUSY}", "Busy LAN");
  addAdapter("0001", "tap0901", "{FREE}", "Qiv LAN");
  auto dev = tap::internal::openWindows(tap::Config{"tq0", "10.88.0.5/24", 0}, seams_);
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  // {BUSY} fails with a sharing violation and the search goes on to {FREE}; one busy adapter is
  // not fatal.
  EXPECT_EQ(opened_, (std::vector<std::string>{"\\\\.\\Global\\{BUSY}.tap", "\\\\.\\Global\\{FREE}.tap"}));
  EXPECT_EQ((*dev)->Name(), "Qiv LAN");
  // The configuration gave 0, which becomes the default of 1400.
  EXPECT_EQ((*dev)->MTU(), 1400);
  EXPECT_EQ(media_, std::vector<bool>{true});
  // The set-up ran on the friendly name (and failed, as netsh is missing here).
  const auto warn = logs_->Find("tap: configuring IPv4 address failed (continuing)");
  ASSERT_EQ(warn.size(), 1U);
  EXPECT_EQ(warn[0].Get("adapter"), "Qiv LAN");
  // The address is handed on to the options hook even though setting it has just failed.
  EXPECT_EQ(synced_, std::vector<std::string>{"10.88.0.5/24"});
  ASSERT_TRUE((*dev)->Close().ok());
  // Closing reports the medium as disconnected, once.
  EXPECT_EQ(media_, (std::vector<bool>{true, false}));
}

TEST_F(OpenTest, AdapterWithoutConnectionNameSkipsTheSetUp) {
  addAdapter("0000", "tap0901", "{FREE}", nullptr);
  auto dev = tap::internal::openWindows(tap::Config{"tq0", "10.88.0.5/24", 1300}, seams_);
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  // Without a connection name the device takes the name from the configuration.
  EXPECT_EQ((*dev)->Name(), "tq0");
  EXPECT_EQ((*dev)->MTU(), 1300);
  const auto warn =
      logs_->Find("tap: adapter has no friendly name in registry; skipping netsh IP/MTU configuration");
  ASSERT_EQ(warn.size(), 1U);
  EXPECT_EQ(warn[0].Get("guid"), "{FREE}");
  // This warning would appear if netsh had been tried, because the program is missing here; its
  // absence shows that the step was skipped.
  EXPECT_EQ(logs_->Count("tap: configuring IPv4 address failed (continuing)"), 0U);
  EXPECT_TRUE(synced_.empty());
}

TEST_F(OpenTest, EveryAdapterHeldByAnotherProcess) {
  addAdapter("0000", "tap0901", "{BUSY1}", "One");
  addAdapter("0001", "tap0901", "{BUSY2}", "Two");
  auto dev = tap::internal::openWindows(tap::Config{"tq0", "10.88.0.5/24", 0}, seams_);
  ASSERT_FALSE(dev.has_value());
  const std::string want =
      "tap: unable to open TAP-Windows6 adapter: open \\\\.\\Global\\{BUSY2}.tap (\"Two\"): " +
      std::string(tap::internal::systemError(ERROR_SHARING_VIOLATION).Text());
  EXPECT_EQ(dev.error().Text(), want);
  EXPECT_FALSE(base::Is(dev.error(), tap::ErrPermission));
  EXPECT_TRUE(media_.empty());
}

// Refused for want of rights: the error says so by identity, whatever
// language the system's own text is in.
TEST_F(OpenTest, AnAdapterRefusedForWantOfRightsIsAPermissionError) {
  addAdapter("0000", "tap0901", "{DENIED}", "Denied");
  refusal_ = ERROR_ACCESS_DENIED;
  auto dev = tap::internal::openWindows(tap::Config{"tq0", "10.88.0.5/24", 0}, seams_);
  ASSERT_FALSE(dev.has_value());
  EXPECT_TRUE(base::Is(dev.error(), tap::ErrPermission)) << dev.error().Text();
  const std::string system_text(tap::internal::systemError(ERROR_ACCESS_DENIED).Text());
  EXPECT_TRUE(std::string(dev.error().Text()).ends_with(": " + system_text)) << dev.error().Text();
}

TEST_F(OpenTest, MediaStatusFailureClosesTheDeviceFile) {
  addAdapter("0000", "tap0901", "{FREE}", "Qiv LAN");
  media_error_ = tap::internal::systemError(ERROR_GEN_FAILURE);
  auto dev = tap::internal::openWindows(tap::Config{"tq0", "10.88.0.5/24", 0}, seams_);
  ASSERT_FALSE(dev.has_value());
  // The adapter did open, so the error speaks of the media status and not of being unable to open
  // an adapter.
  EXPECT_EQ(dev.error().Text(),
            "tap: set media status up on \"Qiv LAN\" ({FREE}): " + std::string(media_error_.Text()));
  // The failed "connected" call is not followed by a "disconnected" one.
  EXPECT_EQ(media_, std::vector<bool>{true});
  EXPECT_EQ(logs_->Count("tap: configuring IPv4 address failed (continuing)"), 0U);
}

// --- Device I/O against a named pipe ---------------------------------------------------

// The device end is the pipe's server end, opened for overlapped I/O as the
// adapter's file is; the test holds the client end. Message mode keeps each
// frame whole; the small buffer lets a write block.
class PipeDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    // The device may be null, if opening failed or a test reset it, or closed already, as a second
    // Close is allowed. It owns the server end of the pipe, so the fixture closes just the client
    // end.
    if (dev_) (void)dev_->Close();
    if (client_ != INVALID_HANDLE_VALUE) CloseHandle(client_);
  }

  // The server end must exist before the client can open the name. The client connects right
  // there, so the server end is ready for I/O when the device takes it over. Without an argument,
  // the media calls are recorded in media_calls_ and succeed.
  void open(tap::internal::MediaStatusFn media = {}) {
    const std::wstring name = wideText("\\\\.\\pipe\\" + uniqueName("tq-tap"));
    server_ =
        CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server_, INVALID_HANDLE_VALUE);
    client_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client_, INVALID_HANDLE_VALUE);
    // A client handle starts in byte mode whatever the type of the pipe. Without this switch, one
    // read could return two frames run together.
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(client_, &mode, nullptr, nullptr);
    if (!media) {
      media = [this](HANDLE, bool connected) {
        media_calls_.push_back(connected);
        return base::Error();
      };
    }
    // From here the device owns server_, including on failure: the last test of this class checks
    // that the handle is closed then.
    auto dev = tap::internal::newWindowsDevice(server_, {"{GUID}", "Qiv LAN"}, "Qiv LAN", 1400, media);
    ASSERT_TRUE(dev.has_value()) << dev.error().Text();
    dev_ = std::move(*dev);
  }

  void clientWrite(const std::string& data) {
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(client_, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
  }
  std::string clientRead() {
    // Larger than 64 KiB, so that a whole frame fits. A message longer than the buffer would make
    // ReadFile fail with "more data".
    char buf[70000];
    DWORD n = 0;
    // The marker matches no expected frame, so a failed read shows up as a failed comparison in
    // the test.
    if (!ReadFile(client_, buf, sizeof buf, &n, nullptr)) return "<read failed>";
    return std::string(buf, n);
  }

  HANDLE server_ = INVALID_HANDLE_VALUE;
  HANDLE client_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<tap::Device> dev_;
  std::vector<bool> media_calls_;
};

base::ByteView view(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(PipeDeviceTest, FramesBothWays) {
  EXPECT_EQ(media_calls_, std::vector<bool>{true});
  EXPECT_EQ(dev_->Name(), "Qiv LAN");
  EXPECT_EQ(dev_->MTU(), 1400);
  clientWrite("first frame");
  // Both frames fit the pipe's 4096 bytes (11 + 1500 = 1511), so the two writes return although
  // nothing has been read yet.
  clientWrite(std::string(1500, 'x'));
  base::Token never;
  auto a = dev_->ReadFrame(never);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(text(*a), "first frame");
  auto b = dev_->ReadFrame(never);
  ASSERT_TRUE(b.has_value());
  // Exactly 1500 bytes show that the frames kept their boundaries.
  EXPECT_EQ(b->size(), 1500U);

  // A read that has to wait (pending) with a token that can fire.
  base::ScopedCancel scope;
  // The delay gives the read below time to become pending. If that thread is slow, the read finds
  // the data at once and the test still passes.
  std::thread writer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clientWrite("late");
  });
  auto c = dev_->ReadFrame(scope.token());
  writer.join();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(text(*c), "late");

  ASSERT_TRUE(dev_->WriteFrame(never, view("to the system")).ok());
  EXPECT_EQ(clientRead(), "to the system");
  EXPECT_TRUE(base::Is(dev_->WriteFrame(never, {}), tap::ErrEmptyFrame));
}

TEST_F(PipeDeviceTest, CancellationEndsABlockedRead) {
  // The canceller uses this scope by reference and is joined before the scope ends.
  base::ScopedCancel scope;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    scope.Cancel();
  });
  auto r = dev_->ReadFrame(scope.token());
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
  // The device is still usable afterwards.
  clientWrite("after");
  // Had the cancelled read been left outstanding in the system, it could have taken this frame and
  // the new read would wait for ever.
  auto next = dev_->ReadFrame(base::Token());
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_EQ(text(*next), "after");
  // A token that has fired already never touches the device.
  EXPECT_TRUE(base::Is(dev_->WriteFrame(scope.token(), view("x")), base::ErrCanceled));
}

TEST_F(PipeDeviceTest, CloseWakesABlockedReadAndABlockedWrite) {
  // Fill the pipe until a write stays pending.
  std::atomic<bool> write_blocked_done{false};
  // A plain variable shared with the writer thread. It is read after the join, or in the failure
  // message below, which is built only once the atomic flag has been seen as true, and the flag is
  // set after the last assignment.
  base::Error write_err;
  std::thread writer([&] {
    const std::string big(8192, 'w');
    // 64 writes of 8192 bytes make 524288 bytes against a 4096-byte buffer that nobody reads, so
    // one of them blocks long before the loop ends.
    for (int i = 0; i < 64; ++i) {
      write_err = dev_->WriteFrame(base::Token(), view(big));
      if (write_err) break;
    }
    write_blocked_done = true;
  });
  // Starts out as a success, so the check for an error below fails if the reader has not stored
  // its own result.
  base::Result<base::Bytes> read_result = base::Bytes{};
  std::thread reader([&] { read_result = dev_->ReadFrame(base::Token()); });
  // Gives both threads time to block, so that Close meets a pending read and a pending write.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(write_blocked_done.load()) << "the pipe took every write: " << write_err.Text();
  // Closing has to come before the joins: neither thread has a token that fires, so nothing else
  // would wake them.
  const base::Error first = dev_->Close();
  reader.join();
  writer.join();
  ASSERT_FALSE(read_result.has_value());
  EXPECT_TRUE(base::Is(read_result.error(), tap::ErrClosed)) << read_result.error().Text();
  EXPECT_TRUE(base::Is(write_err, tap::ErrClosed)) << write_err.Text();
  // The medium is reported as disconnected once, even with I/O still pending at the time of the
  // close.
  EXPECT_EQ(media_calls_, (std::vector<bool>{true, false}));
  // Twice the same result, and the device stays closed.
  EXPECT_TRUE(dev_->Close().Same(first));
  EXPECT_TRUE(base::Is(dev_->ReadFrame(base::Token()).error(), tap::ErrClosed));
  EXPECT_TRUE(base::Is(dev_->WriteFrame(base::Token(), view("x")), tap::ErrClosed));
  // Changing the address has its own interface, reached by a cast that throws if the device does
  // not implement it. It is refused after Close just as reads and writes are.
  EXPECT_TRUE(base::Is(dynamic_cast<tap::CIDRSetter&>(*dev_).SetCIDR("10.88.0.9/24"), tap::ErrClosed));
}

TEST_F(PipeDeviceTest, MediaStatusFailureUndoesTheOpen) {
  (void)dev_->Close();
  // Drops the device the fixture made, as this test needs one whose opening fails. The client
  // handle is marked invalid afterwards so that TearDown does not close it a second time.
  dev_.reset();
  CloseHandle(client_);
  client_ = INVALID_HANDLE_VALUE;
  const std::wstring name = wideText("\\\\.\\pipe\\" + uniqueName("tq-tap"));
  // No client is needed: the media-status call fails before any frame is read or written.
  HANDLE h = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_MESSAGE, 1,
                              4096, 4096, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto dev = tap::internal::newWindowsDevice(h, {"{GUID}", "Qiv LAN"}, "Qiv LAN", 1400, [](HANDLE, bool) {
    return tap::internal::systemError(ERROR_GEN_FAILURE);
  });
  ASSERT_FALSE(dev.has_value());
  EXPECT_TRUE(
      std::string(dev.error().Text()).starts_with("tap: set media status up on \"Qiv LAN\" ({GUID}): "))
      << dev.error().Text();
  // The handle has been closed.
  DWORD flags = 0;
  // The query fails for a closed handle. Windows may give the same value to the next handle
  // opened, so nothing that opens one should be placed between the failed call and this check.
  EXPECT_FALSE(GetHandleInformation(h, &flags));
}

// --- netsh set-up against the stand-in ---------------------------------------------------

struct Call {
  unsigned long long ms;
  // The arguments without the program itself, so a command starts with "interface" or
  // "advfirewall".
  std::vector<std::string> args;
};

class NetshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t exe[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    fake_ = fs::path(std::wstring(exe, n)).parent_path() / "fake_netsh.exe";
    ASSERT_TRUE(fs::exists(fake_)) << fake_.string();
    dir_ = fs::temp_directory_path() / uniqueName("tq-netsh");
    fs::create_directories(dir_);
    SetEnvironmentVariableW(L"TQ_FAKE_NETSH_DIR", dir_.wstring().c_str());
    tap::internal::SetupHooks hooks;
    hooks.netsh = fake_.wstring();
    // The blanks in this path are deliberate: a test checks that it reaches the program as one
    // argument.
    hooks.self_path = "C:\\Program Files\\Qiv Roveru\\tq-vivuro.exe";
    hooks.sync_options = [this](std::string_view cidr) { synced_.emplace_back(cidr); };
    tap::internal::setSetupHooksForTest(hooks);
    tap::internal::resetFirewallGuardForTest();
  }
  void TearDown() override {
    tap::internal::setSetupHooksForTest({});
    SetEnvironmentVariableW(L"TQ_FAKE_NETSH_DIR", nullptr);
    std::error_code ec;
    // The overload with an error code does not throw, so a file that is still in use cannot turn
    // the clean-up into a failure.
    fs::remove_all(dir_, ec);
  }

  // Sets the answers for one kind of command: "<kind>.exit" holds the exit codes and "<kind>.out"
  // the text to print. A single code serves repeated calls, while a list such as "0 0 1 0" gives
  // one code per call. Binary mode keeps the \r\n in the text as written.
  void answer(const std::string& kind, const std::string& exits, const std::string& output = "") {
    std::ofstream(dir_ / (kind + ".exit"), std::ios::binary) << exits;
    std::ofstream(dir_ / (kind + ".out"), std::ios::binary) << output;
  }
  // Reads one call per line: the time, a tab, then the arguments separated by the character 0x1f.
  // "1200\tinterface\x1fipv4" becomes ms 1200 with two arguments. If the file is missing, the
  // stream yields no lines and the result is empty, which is how tests see that nothing ran.
  std::vector<Call> calls() const {
    std::vector<Call> out;
    std::ifstream in(dir_ / "calls.txt", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      const auto tab = line.find('\t');
      Call c{std::stoull(line.substr(0, tab)), {}};
      std::string cur;
      for (char ch : line.substr(tab + 1)) {
        if (ch == '\x1f') {
          c.args.push_back(cur);
          cur.clear();
        } else {
          cur.push_back(ch);
        }
      }
      // No separator follows the last argument, so it is still in cur when the loop ends.
      c.args.push_back(cur);
      out.push_back(std::move(c));
    }
    return out;
  }
  // The third and fourth arguments name the command: "interface ipv4 set address ..." gives "set
  // address". With fewer than four arguments the result is empty.
  static std::string kind(const Call& c) { return c.args.size() > 3 ? c.args[2] + " " + c.args[3] : ""; }
  // What the stand-in could not record, and every warning logged: the code
  // ignores a failed delete, so a call missing from the record is explained
  // by one of these or by nothing.
  std::string unrecorded() const {
    std::string out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("unrecorded-")) {
        std::ifstream in(e.path(), std::ios::binary);
        out += std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return out;
  }
  std::string warnings() {
    std::string out;
    for (const auto& r : logs_->Records()) {
      if (r.level == base::log::Level::kWarn) out += r.message + base::log::FormatAttrs(r.attrs) + "\n";
    }
    return out;
  }

  fs::path fake_;
  fs::path dir_;
  std::vector<std::string> synced_;
  base::log::ScopedCapture logs_;
};

const char kShowEnglish[] =
    "\r\nConfiguration for interface \"Qiv LAN 2\"\r\n    DHCP enabled:   No\r\n"
    "    IP Address:     10.88.0.5\r\n    Subnet Prefix:  10.88.0.0/24 (mask 255.255.255.0)\r\n";
// The same listing with translated labels: the address has to be recognised without relying on the
// English words.
const char kShowRussian[] =
    "\r\nКонфигурация интерфейса \"Qiv LAN 2\"\r\n    DHCP включен:   Нет\r\n"
    "    IP-адрес:       10.88.0.5\r\n    Префикс подсети: 10.88.0.0/24 (маска 255.255.255.0)\r\n";

TEST_F(NetshTest, SetAddressSucceedsWhenTheListingShowsIt) {
  for (const char* listing : {kShowEnglish, kShowRussian}) {
    fs::remove(dir_ / "calls.txt");
    answer("set-address", "0");
    answer("show", "0", listing);
    EXPECT_TRUE(tap::internal::setWindowsIPv4Address("Qiv LAN 2", "10.88.0.5/24").ok());
    const auto got = calls();
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"interface", "ipv4", "set", "address", "name=Qiv LAN 2",
                                                     "static", "10.88.0.5", "255.255.255.0"}));
    EXPECT_EQ(got[1].args,
              (std::vector<std::string>{"interface", "ipv4", "show", "addresses", "name=Qiv LAN 2"}));
  }
}

// The adapter's address reaches the games' options files when it is set,
// and closing the device gives the player's own values back.
TEST_F(NetshTest, CloseGivesTheOptionsFilesBack) {
  const fs::path zero_hour = dir_ / "docs" / "Command and Conquer Generals Zero Hour Data" / "Options.ini";
  const fs::path generals = dir_ / "docs" / "Command and Conquer Generals Data" / "Options.ini";
  const auto write = [](const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  };
  const auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string zero_hour_before = "IPAddress = 192.168.1.5\r\nGameSpyIPAddress = 192.168.1.5\r\n";
  const std::string generals_before = "Gamma = 50\n";
  write(zero_hour, zero_hour_before);
  write(generals, generals_before);
  tap::internal::forgetOptionsINIOriginals();
  tap::internal::SetupHooks hooks;
  hooks.netsh = fake_.wstring();
  hooks.self_path = "C:\\Program Files\\Qiv Roveru\\tq-vivuro.exe";
  hooks.sync_options = [&](std::string_view cidr) {
    tap::internal::syncOptionsINIFiles({{dir_, zero_hour}, {dir_, generals}}, cidr);
  };
  tap::internal::setSetupHooksForTest(hooks);
  answer("set-address", "0");
  answer("show", "0", kShowEnglish);

  HANDLE pipe = CreateNamedPipeW(wideText("\\\\.\\pipe\\" + uniqueName("tq-close")).c_str(),
                                 PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_MESSAGE, 1, 4096, 4096,
                                 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  auto dev = tap::internal::newWindowsDevice(pipe, {"{GUID}", "Qiv LAN 2"}, "Qiv LAN 2", 1400,
                                             [](HANDLE, bool) { return base::Error(); });
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  ASSERT_TRUE(dynamic_cast<tap::CIDRSetter&>(**dev).SetCIDR("10.88.0.5/24").ok()) << warnings();
  EXPECT_EQ(read(zero_hour), "IPAddress = 10.88.0.5\r\nGameSpyIPAddress = 10.88.0.5\r\n");
  EXPECT_EQ(read(generals), "Gamma = 50\nIPAddress = 10.88.0.5\n");

  EXPECT_TRUE((*dev)->Close().ok());
  EXPECT_EQ(read(zero_hour), zero_hour_before);
  EXPECT_EQ(read(generals), generals_before);
  tap::internal::forgetOptionsINIOriginals();
}

TEST_F(NetshTest, FailedSetButTheAdapterHoldsTheAddress) {
  answer("set-address", "1", "The object already exists.\r\n");
  answer("show", "0", kShowEnglish);
  EXPECT_TRUE(tap::internal::setWindowsIPv4Address("Qiv LAN 2", "10.88.0.5/24").ok());
  // One set and one listing; no second attempt follows once the address is there.
  EXPECT_EQ(calls().size(), 2U);
  const auto warn = logs_->Find("tap: netsh set IPv4 address failed");
  ASSERT_EQ(warn.size(), 1U);
  EXPECT_EQ(warn[0].Get("attempt"), "1");
  // The line break at the end of the program's output is trimmed before logging.
  EXPECT_EQ(warn[0].Get("output"), "The object already exists.");
  EXPECT_EQ(warn[0].Get("err"), "exit status 1");
  EXPECT_EQ(logs_->Count("tap: adapter already holds requested IPv4 address"), 1U);
}

TEST_F(NetshTest, AddressThatNeverShowsUpTakesTwoAttempts250msApart) {
  answer("set-address", "0");
  answer("show", "0", kShowRussian);
  base::Error err = tap::internal::setWindowsIPv4Address("Qiv LAN 2", "10.88.0.7/24");
  EXPECT_EQ(err.Text(), "tap: adapter \"Qiv LAN 2\" does not hold IPv4 address 10.88.0.7 after netsh");
  const auto got = calls();
  // Two rounds of set and show. The third call is therefore the start of the second attempt.
  ASSERT_EQ(got.size(), 4U);
  EXPECT_EQ(kind(got[2]), "set address");
  // The second attempt starts at least 250 ms after the first one ended
  // (the clock has a resolution of about 16 ms).
  EXPECT_GE(got[2].ms - got[1].ms, 234U);
}

TEST_F(NetshTest, BothAttemptsFailing) {
  answer("set-address", "1", "Access is denied.\r\n");
  answer("show", "1", "Element not found.\r\n");
  base::Error err = tap::internal::setWindowsIPv4Address("Qiv LAN 2", "10.88.0.7/24");
  // When both the set and the listing fail, the error of the set is reported; the listing's
  // "Element not found." does not appear.
  EXPECT_EQ(err.Text(),
            "tap: netsh set address 10.88.0.7 on \"Qiv LAN 2\": exit status 1: Access is denied.");
  EXPECT_EQ(logs_->Count("tap: netsh set IPv4 address failed"), 2U);
  EXPECT_EQ(logs_->Find("tap: netsh set IPv4 address failed")[1].Get("attempt"), "2");

  // The set works but the listing fails: the verification error.
  fs::remove(dir_ / "calls.txt");
  // The listing keeps the failing answer from above, so now the verification alone goes wrong.
  answer("set-address", "0");
  err = tap::internal::setWindowsIPv4Address("Qiv LAN 2", "10.88.0.7/24");
  EXPECT_EQ(err.Text(),
            "tap: verify address 10.88.0.7 on \"Qiv LAN 2\": netsh show addresses: exit status 1: Element "
            "not found.");
}

TEST_F(NetshTest, InterfaceListFirstNetshListingAsFallBack) {
  answer("set-address", "0");
  answer("show", "0", kShowEnglish);
  tap::internal::SetupHooks hooks;
  hooks.netsh = fake_.wstring();
  hooks.sync_options = [](std::string_view) {};
  // Answers in place of the system's interface list. A list, even one without the address, settles
  // the question; an empty optional means the interface is unknown and netsh has to be asked.
  hooks.interface_addresses =
      [](std::string_view adapter) -> base::Result<std::optional<std::vector<std::string>>> {
    if (adapter == "Listed") return std::optional<std::vector<std::string>>({"169.254.1.1", "10.88.0.9/24"});
    return std::optional<std::vector<std::string>>();
  };
  // This replaces the whole set of hooks, which is why the program path is given again above.
  tap::internal::setSetupHooksForTest(hooks);
  EXPECT_TRUE(tap::internal::setWindowsIPv4Address("Listed", "10.88.0.9/24").ok());
  EXPECT_EQ(calls().size(), 1U);  // no listing needed
  EXPECT_TRUE(tap::internal::setWindowsIPv4Address("Unlisted", "10.88.0.5/24").ok());
  // The record now holds three calls: the set for "Listed", then the set and the listing for
  // "Unlisted".
  EXPECT_EQ(kind(calls().back()), "show addresses");
}

// The system's own interface list (no stand-in): an interface it has answers
// without netsh, with its address and without another.
TEST_F(NetshTest, SystemInterfaceList) {
  ULONG size = 64 * 1024;
  std::vector<unsigned char> buf(size);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
  ASSERT_EQ(GetAdaptersAddresses(AF_INET, 0, nullptr, list, &size), static_cast<ULONG>(NO_ERROR));
  std::string name;
  std::string address;
  // Takes the first interface that has an IPv4 address: a filled name ends the outer loop, and the
  // break ends the inner one.
  for (auto* a = list; a != nullptr && name.empty(); a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      name = tap::internal::utf8Text(a->FriendlyName);
      address = text;
      break;
    }
  }
  if (name.empty()) GTEST_SKIP() << "no interface with an IPv4 address";
  // The defaults are chosen against the expected answer, false here and true in the next check, so
  // an interface that is not found fails both instead of passing by chance.
  EXPECT_EQ(tap::internal::interfaceHasIPv4(name, address).value_or(false), true) << name << " " << address;
  EXPECT_EQ(tap::internal::interfaceHasIPv4(name, "10.88.0.254").value_or(true), false) << name;
  EXPECT_TRUE(calls().empty());
}

TEST_F(NetshTest, InvalidAddressesRunNothing) {
  // This is a valid CIDR of the wrong family, while the next one lacks its prefix length and
  // cannot be parsed; the two get different errors.
  EXPECT_EQ(tap::internal::setWindowsIPv4Address("Qiv LAN 2", "fd00::1/64").Text(),
            "tap: non-IPv4 cidr \"fd00::1/64\"");
  EXPECT_TRUE(tap::internal::setWindowsIPv4Address("Qiv LAN 2", "10.88.0.5")
                  .Text()
                  .starts_with("tap: invalid cidr \"10.88.0.5\": "));
  EXPECT_TRUE(calls().empty());
}

TEST_F(NetshTest, ConfigureRunsEveryStepAndTheFirewallOnce) {
  answer("set-address", "1", "Access is denied.");
  answer("show", "0", "");
  answer("mtu", "1", "Element not found.");
  answer("metric", "1", "Access is denied.");
  answer("fw-delete", "1", "No rules match the specified criteria.");
  answer("fw-add", "0 0 0 0 0 1 0");
  tap::internal::configureWindowsInterface("Qiv LAN 2", "10.88.0.5/24", 1400);
  auto got = calls();
  std::vector<std::string> kinds;
  for (const auto& c : got) kinds.push_back(kind(c));
  EXPECT_EQ(unrecorded(), "");
  EXPECT_EQ(kinds, (std::vector<std::string>{"set address", "show addresses", "set address", "show addresses",
                                             "set subinterface", "set interface", "delete rule", "add rule",
                                             "add rule", "add rule", "add rule", "add rule", "delete rule",
                                             "add rule", "delete rule", "add rule"}))
      << warnings();
  ASSERT_EQ(got.size(), 16U);
  EXPECT_EQ(got[4].args, (std::vector<std::string>{"interface", "ipv4", "set", "subinterface", "Qiv LAN 2",
                                                   "mtu=1400", "store=active"}));
  EXPECT_EQ(got[5].args, (std::vector<std::string>{"interface", "ipv4", "set", "interface", "Qiv LAN 2",
                                                   "metric=15", "store=active"}));
  EXPECT_EQ(got[7].args[6], "action=block");
  EXPECT_EQ(got[7].args[8], "localport=135,139,445,3389,5985-5986");
  EXPECT_EQ(got[10].args[7], "protocol=TCP");
  EXPECT_EQ(got[11].args[7], "protocol=icmpv4");
  // The executable path with blanks arrives as one argument.
  EXPECT_EQ(got[15].args[7], "program=C:\\Program Files\\Qiv Roveru\\tq-vivuro.exe");

  EXPECT_EQ(logs_->Count("tap: configuring IPv4 address failed (continuing)"), 1U);
  const auto mtu = logs_->Find("tap: netsh set MTU failed (continuing)");
  ASSERT_EQ(mtu.size(), 1U);
  EXPECT_EQ(mtu[0].Get("mtu"), "1400");
  EXPECT_EQ(mtu[0].Get("output"), "Element not found.");
  EXPECT_EQ(logs_->Count("tap: netsh set metric failed (continuing)"), 1U);
  // Only the failed add is logged, not the deletes.
  const auto fw = logs_->Find("tap: firewall rule setup failed (continuing)");
  ASSERT_EQ(fw.size(), 1U);
  EXPECT_EQ(fw[0].Get("rule"), "name=Qiv Roveru Virtual LAN Out");
  // The game's options follow every set-up, failed or not.
  EXPECT_EQ(synced_, std::vector<std::string>{"10.88.0.5/24"});

  // A second set-up (another room, an address change) leaves the firewall be.
  fs::remove(dir_ / "calls.txt");
  answer("set-address", "0");
  tap::internal::configureWindowsInterface("Qiv LAN 2", "10.88.0.5/24", 1400);
  for (const auto& c : calls()) EXPECT_NE(c.args[0], "advfirewall");
}

// A delete that fails because the rule is not there says nothing, but one
// whose netsh could not even start is logged like any other rule.
TEST_F(NetshTest, FirewallCommandsThatCannotStartAreLogged) {
  tap::internal::SetupHooks hooks;
  hooks.netsh = (dir_ / "missing-netsh.exe").wstring();
  hooks.self_path = "C:\\Program Files\\Qiv Roveru\\tq-vivuro.exe";
  hooks.sync_options = [](std::string_view) {};
  tap::internal::setSetupHooksForTest(hooks);
  tap::internal::ensureWindowsFirewallRules();
  const auto failed = logs_->Find("tap: firewall rule setup failed (continuing)");
  // Every delete and every add; the TCP allow is not even tried without
  // its block rule.
  ASSERT_EQ(failed.size(), 10U);
  EXPECT_EQ(failed[0].Get("rule"), "name=Qiv Roveru Virtual LAN In");
  EXPECT_TRUE(failed[0].Get("err").value_or("").starts_with("start ")) << failed[0].Get("err").value_or("");
}

}  // namespace

namespace tap::internal {
// What a failing comparison shows of an options file.
void PrintTo(const OptionsFile& f, std::ostream* os) { *os << f.path.string(); }
}  // namespace tap::internal

namespace {

// The Documents known folder first, then the profile's own "Documents"
// (USERPROFILE), which is left out where it is the same folder, however it
// is written.
TEST(OptionsFiles, DocumentsKnownFolderFirst) {
  PWSTR raw = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &raw)));
  const fs::path docs(raw);
  CoTaskMemFree(raw);
  const fs::path other = fs::temp_directory_path() / uniqueName("tq-profile");
  const auto files = [](const fs::path& folder) {
    return std::vector<tap::internal::OptionsFile>{
        {folder, folder / "Command and Conquer Generals Zero Hour Data" / "Options.ini"},
        {folder, folder / "Command and Conquer Generals Data" / "Options.ini"}};
  };
  std::wstring shouted = docs.parent_path().wstring();
  CharUpperW(shouted.data());
  const wchar_t* saved = _wgetenv(L"USERPROFILE");
  const std::wstring restore = saved != nullptr ? saved : L"";
  const struct {
    const char* what;
    std::wstring profile;  // empty: unset
    std::vector<tap::internal::OptionsFile> want;
  } cases[] = {
      {"the profile holds the known folder", docs.parent_path().wstring(), files(docs)},
      {"the same folder in capitals, with a trailing separator", shouted + L"\\", files(docs)},
      {"a profile elsewhere", other.wstring(),
       [&] {
         auto both = files(docs);
         for (auto& f : files(other / "Documents")) both.push_back(f);
         return both;
       }()},
      {"no profile", L"", files(docs)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(_wputenv_s(L"USERPROFILE", c.profile.c_str()), 0);
    EXPECT_EQ(tap::internal::optionsINIPaths(), c.want);
  }
  ASSERT_EQ(_wputenv_s(L"USERPROFILE", restore.c_str()), 0);
}

TEST(NetshPath, SystemFolder) {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // GetSystemDirectoryW returns the length without the terminating null, so the string is built
  // from exactly that many characters.
  EXPECT_EQ(tap::internal::netshPath(), std::wstring(dir, n) + L"\\netsh.exe");
}

TEST(RunHiddenCmd, StartFailure) {
  // A program that cannot be started is reported through the result's error, with the path in the
  // text, and not by an exception.
  auto r = tap::internal::runHiddenCmd(L"C:\\no\\such\\program.exe", {"x"});
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(r.err.Text().starts_with("start C:\\no\\such\\program.exe: ")) << r.err.Text();
}

}  // namespace
