// Test build only, as scenes.cpp is on Windows: TQ_GUI_SCENE=<scene> runs
// the window on the scripted backends of tests/support/gui/fake_backend.h ("empty",
// "room", "novoice", "rooms8", "unreachable", "problem", "load"); TQ_GUI_MEMORY_DEVICE=1 gives
// the real rooms manager's game room an in-memory device; TQ_GUI_MEASURE=
// <file> times paints of the shown window and counts allocations across
// them, appends one line of figures to the file and closes the window;
// TQ_GUI_SHOW=audio opens the audio panel with a scripted test signal,
// TQ_GUI_SHOW=server the settings panel's server page with the answer of
// a check of the scene's server, TQ_GUI_SHOW=general its general page
// (start at logon on, the last room on), TQ_GUI_SHOW=traymenu opens the tray's menu at the mouse. None of
// these variables exists in the shipped program.
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "backends.h"
#include "base/log.h"
#include "support/gui/fake_backend.h"
#include "tap/memory_device.h"
#include "voice/constants.h"

namespace {

std::atomic<long long> g_allocations{0};
std::atomic<long long> g_live{0};

std::string Env(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before any thread starts
  return v != nullptr ? v : "";
}

// VmRSS or VmHWM of this process in kB, 0 when unknown.
long long StatusKB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

}  // namespace

// Counting allocator of the test build. GCC takes the free below for one of
// memory that came from new, which here is exactly what malloc returned.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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
#pragma GCC diagnostic pop

namespace tq_gui {

bool MakeSceneBackends(shell::Backends* out) {
  const std::string scene = Env("TQ_GUI_SCENE");
  if (scene.empty()) return false;
  auto rooms = std::make_unique<gui::FakeRooms>();
  if (!rooms->LoadScene(scene)) return false;
  auto voice = std::make_unique<gui::FakeVoice>();
  voice->SetRunning(true, false, 0.18);
  voice->SetSpeaking("a1b2c3d4e5f60718");
  voice->SetTestSignal(Env("TQ_GUI_SHOW") == "audio");
  if (scene == "novoice") {
    // No sound device: the game room's voice could not start.
    voice->SetRunning(false, false, 0);
    voice->SetSessionState(voice::StateUnavailable);
    voice->SetMicAvailable(false);
    voice->SetDevices({{voice::kDefaultDeviceID, std::string(voice::kDefaultDeviceName)}},
                      {{voice::kDefaultDeviceID, std::string(voice::kDefaultDeviceName)}});
  }
  out->rooms = std::move(rooms);
  out->voice = std::move(voice);
  auto settings = std::make_unique<gui::FakeSettings>();
  settings->SetStored(std::string(gui::kSceneServer));
  out->settings = std::move(settings);
  return true;
}

client::DeviceFactoryFunc SceneGameDevice() {
  if (Env("TQ_GUI_MEMORY_DEVICE") != "1") return nullptr;
  return [](const tap::Config& cfg) -> base::Result<std::unique_ptr<tap::Device>> {
    return std::unique_ptr<tap::Device>(tap::NewMemoryDevice("qiv-game", static_cast<int>(cfg.MTU)));
  };
}

namespace {

void Measure(shell::DesktopWindow& window, const std::string& scene, const std::string& path) {
  GtkWidget* area = window.surface();
  const int s = window.scale();
  const int w = gtk_widget_get_allocated_width(area) * s;
  const int h = gtk_widget_get_allocated_height(area) * s;
  // As a frame reaches the screen: painted into an image, then copied into
  // a surface of the window's kind (on X11 one the server holds).
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  // The window's surface is sized in logical pixels and carries the scale.
  cairo_surface_t* target = gdk_window_create_similar_surface(gtk_widget_get_window(window.window()),
                                                              CAIRO_CONTENT_COLOR, w / s, h / s);
  cairo_t* cr = cairo_create(image);
  cairo_t* blit = cairo_create(target);
  cairo_scale(blit, 1.0 / s, 1.0 / s);
  auto paint = [&] {
    window.PaintInto(cr, w, h);
    cairo_surface_flush(image);
    cairo_set_source_surface(blit, image, 0, 0);
    cairo_paint(blit);
    cairo_surface_flush(target);
  };
  for (int i = 0; i < 20; ++i) paint();  // warm caches and buffers
  gdk_display_sync(gdk_display_get_default());
  constexpr int kPaints = 200;
  const long long allocs0 = g_allocations.load();
  const long long live0 = g_live.load();
  std::vector<double> ms;
  ms.reserve(kPaints);
  for (int i = 0; i < kPaints; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    paint();
    // The server has drawn the copy, as GdiFlush waits for GDI.
    gdk_display_sync(gdk_display_get_default());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const long long allocs = g_allocations.load() - allocs0;
  const long long live = g_live.load() - live0;
  cairo_destroy(blit);
  cairo_destroy(cr);
  cairo_surface_destroy(target);
  cairo_surface_destroy(image);
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double v : ms) sum += v;
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f,
                 "scene=%s dpi=%d scale=%d client=%dx%d paints=%d mean_ms=%.2f median_ms=%.2f p95_ms=%.2f "
                 "max_ms=%.2f allocs_per_paint=%.1f live_alloc_growth=%lld rss_kb=%lld peak_rss_kb=%lld\n",
                 scene.c_str(), window.dpi(), s, w, h, kPaints, sum / kPaints, sorted[kPaints / 2],
                 sorted[kPaints * 95 / 100], sorted.back(), static_cast<double>(allocs) / kPaints, live,
                 StatusKB("VmRSS"), StatusKB("VmHWM"));
    std::fclose(f);
  }
  gtk_window_close(GTK_WINDOW(window.window()));
}

}  // namespace

void OnSceneShown(shell::DesktopWindow& window) {
  const std::string scene = Env("TQ_GUI_SCENE");
  if (!scene.empty() && scene != "empty") {
    window.view().state().addRoomMode = false;
    window.view().applyView();
  }
  const std::string show = Env("TQ_GUI_SHOW");
  if (show == "audio") window.view().openAudioPanel();
  if (show == "server") {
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
  // Let the window map and take its size before it says where it is.
  struct Shown {
    shell::DesktopWindow* window;
    std::string scene;
    std::string show;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 300,
      [](gpointer data) -> gboolean {
        const auto* shown = static_cast<Shown*>(data);
        int x = 0;
        int y = 0;
        shown->window->ClientOrigin(&x, &y);
        base::log::Info(
            "scene shown",
            {{"scene", shown->scene}, {"client_x", x}, {"client_y", y}, {"dpi", shown->window->dpi()}});
        if (shown->show == "traymenu") shown->window->popupTrayMenuAtPointer();
        const std::string measure = Env("TQ_GUI_MEASURE");
        if (!measure.empty()) Measure(*shown->window, shown->scene, measure);
        return G_SOURCE_REMOVE;
      },
      new Shown{&window, scene, show}, [](gpointer data) { delete static_cast<Shown*>(data); });
}

}  // namespace tq_gui
