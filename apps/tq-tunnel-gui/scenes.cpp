// Test build only. TQ_GUI_MEMORY_DEVICE=1 gives the real rooms manager's
// game room an in-memory device instead of the adapter driver;
// TQ_TEST_DEVICE=udp:127.0.0.1:PORT puts it on the device over loopback UDP
// (tests/support/tap/udp_test_device.h), whose frames a bridge carries to a
// kernel TAP device.
// TQ_GUI_SCENE=<scene> runs the window on the scripted
// backends of tests/support/gui/fake_backend.h ("empty", "room", "novoice", "rooms8",
// "unreachable", "problem", "load") instead of the real ones, for screenshots. TQ_GUI_MEASURE=<file>
// times paints of the shown window and counts allocations and GDI objects
// across them, writes one line of figures to the file and closes the
// window. TQ_GUI_SHOW=audio opens the audio panel over the scene with a
// scripted test signal on the microphone; TQ_GUI_SHOW=server opens the
// settings panel's server page and checks the scene's server; TQ_GUI_SHOW=general opens its
// general page (start at logon on, the last room on); TQ_GUI_SHOW=traymenu opens the
// tray icon's menu at the mouse as a right click on the icon does. None of
// these variables exists in the shipped program.
// clang-format off
#include <windows.h>
#include <psapi.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "backends.h"
#include "base/log.h"
#include "gui/canvas_windows.h"
#include "support/gui/fake_backend.h"
#include "support/tap/udp_test_device.h"
#include "tap/memory_device.h"

namespace {

std::atomic<long long> g_allocations{0};
std::atomic<long long> g_live{0};

std::string Env(const wchar_t* name) {
  wchar_t buf[1024];
  const DWORD n = GetEnvironmentVariableW(name, buf, 1024);
  if (n == 0 || n >= 1024) return {};
  return gui::win::Narrow(std::wstring_view(buf, n));
}

}  // namespace

// Counting allocator of the test build.
void* operator new(std::size_t size) {
  ++g_allocations;
  ++g_live;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  --g_live;
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace tq_gui {

bool MakeSceneBackends(gui::win::Backends* out) {
  const std::string scene = Env(L"TQ_GUI_SCENE");
  if (scene.empty()) return false;
  auto rooms = std::make_unique<gui::FakeRooms>();
  if (!rooms->LoadScene(scene)) return false;
  auto voice = std::make_unique<gui::FakeVoice>();
  voice->SetRunning(true, false, 0.18);
  voice->SetSpeaking("a1b2c3d4e5f60718");
  voice->SetTestSignal(Env(L"TQ_GUI_SHOW") == "audio");
  if (scene == "novoice") {
    // No sound device: the game room's voice could not start.
    voice->SetRunning(false, false, 0);
    voice->SetSessionState(voice::StateUnavailable);
    voice->SetMicAvailable(false);
    voice->SetDevices({{voice::kDefaultDeviceID, "По умолчанию (Windows)"}},
                      {{voice::kDefaultDeviceID, "По умолчанию (Windows)"}});
  }
  out->rooms = std::move(rooms);
  out->voice = std::move(voice);
  auto settings = std::make_unique<gui::FakeSettings>();
  settings->SetStored(std::string(gui::kSceneServer));
  out->settings = std::move(settings);
  return true;
}

client::DeviceFactoryFunc SceneGameDevice() {
  if (Env(L"TQ_GUI_MEMORY_DEVICE") == "1") {
    return [](const tap::Config& cfg) -> base::Result<std::unique_ptr<tap::Device>> {
      return std::unique_ptr<tap::Device>(tap::NewMemoryDevice("qiv-game", static_cast<int>(cfg.MTU)));
    };
  }
  return tap::TestDeviceFromEnvironment();
}

namespace {

// The scene's room view and the panel or menu TQ_GUI_SHOW asks for, and the
// log line that tells the test where the client area is.
void ShowScene(gui::win::DesktopWindow& window, const std::string& scene) {
  if (!scene.empty() && scene != "empty") {
    window.view().state().addRoomMode = false;
    window.view().applyView();
  }
  // Where the client area starts on the screen, for synthetic input.
  POINT origin{0, 0};
  ClientToScreen(window.hwnd(), &origin);
  const std::string show = Env(L"TQ_GUI_SHOW");
  if (show == "audio") window.view().openAudioPanel();
  if (show == "server") {
    // The server page with the answer of a check of the scene's server.
    window.view().state().settingsTab = gui::SettingsTab::server;
    window.view().openAudioPanel();
    window.view().checkServer();
  }
  if (show == "general") {
    window.view().state().settingsTab = gui::SettingsTab::general;
    window.view().openAudioPanel();
    window.view().toggleSetting(gui::kSwitchAutostart);
    window.view().toggleSetting(gui::kSwitchLastRoom);
  }
  base::log::Info("scene shown",
                  {{"scene", scene}, {"client_x", origin.x}, {"client_y", origin.y}, {"dpi", window.dpi()}});
  // After the log line, since the menu's own loop runs until it closes.
  if (show == "traymenu") PostMessageW(window.hwnd(), gui::win::msgTrayCallback, 1, WM_RBUTTONUP);
}

// Paints the shown window TQ_GUI_MEASURE's way, appends the figures to
// `measure` and closes the window.
void MeasurePaints(gui::win::DesktopWindow& window, const std::string& scene, const std::string& measure) {
  HWND hwnd = window.hwnd();
  RECT rc{};
  GetClientRect(hwnd, &rc);
  const int w = rc.right;
  const int h = rc.bottom;
  PROCESS_MEMORY_COUNTERS_EX before_mem{};
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&before_mem),
                       sizeof before_mem);
  HDC window_dc = GetDC(hwnd);
  HDC mem = CreateCompatibleDC(window_dc);
  HBITMAP bitmap = CreateCompatibleBitmap(window_dc, w, h);
  HGDIOBJ old = SelectObject(mem, bitmap);
  auto paint = [&] {
    window.PaintInto(mem, w, h);
    BitBlt(window_dc, 0, 0, w, h, mem, 0, 0, SRCCOPY);
  };
  for (int i = 0; i < 20; ++i) paint();  // warm caches and buffers
  constexpr int kPaints = 200;
  const long long allocs0 = g_allocations.load();
  const long long live0 = g_live.load();
  const DWORD gdi0 = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  std::vector<double> ms;
  ms.reserve(kPaints);
  for (int i = 0; i < kPaints; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    paint();
    GdiFlush();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const long long allocs = g_allocations.load() - allocs0;
  const long long live = g_live.load() - live0;
  const DWORD gdi = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  SelectObject(mem, old);
  DeleteObject(bitmap);
  DeleteDC(mem);
  ReleaseDC(hwnd, window_dc);

  PROCESS_MEMORY_COUNTERS_EX mem_info{};
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem_info),
                       sizeof mem_info);
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double v : ms) sum += v;
  if (FILE* f = _wfopen(gui::win::Widen(measure).c_str(), L"a")) {
    std::fprintf(f,
                 "scene=%s dpi=%d client=%dx%d gdiplus=%d paints=%d mean_ms=%.2f median_ms=%.2f p95_ms=%.2f "
                 "max_ms=%.2f allocs_per_paint=%.1f live_alloc_growth=%lld gdi_objects_growth=%ld "
                 "working_set_kb=%llu private_kb=%llu\n",
                 scene.c_str(), window.dpi(), w, h, gui::win::gdipStarted() ? 1 : 0, kPaints, sum / kPaints,
                 sorted[kPaints / 2], sorted[kPaints * 95 / 100], sorted.back(),
                 static_cast<double>(allocs) / kPaints, live,
                 static_cast<long>(gdi) - static_cast<long>(gdi0),
                 static_cast<unsigned long long>(mem_info.WorkingSetSize / 1024),
                 static_cast<unsigned long long>(mem_info.PrivateUsage / 1024));
    std::fclose(f);
  }
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

}  // namespace

void OnSceneShown(gui::win::DesktopWindow& window) {
  const std::string scene = Env(L"TQ_GUI_SCENE");
  ShowScene(window, scene);
  const std::string measure = Env(L"TQ_GUI_MEASURE");
  if (measure.empty()) return;
  MeasurePaints(window, scene, measure);
}

}  // namespace tq_gui
