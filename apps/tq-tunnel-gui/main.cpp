// Entry of the desktop program tq-tunnel-gui on Windows: prepares the
// process, lets one instance run, and hands everything else to the
// program's owner (program.h) with the Win32 window behind it.
#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "backends.h"
#include "base/app_dirs.h"
#include "base/log.h"
#include "gui/profile.h"
#include "gui/texts.h"
#include "gui/window_windows.h"
#include "program.h"
#include "services.h"

namespace {

// The Win32 window and its message loop behind the owner's interface.
class Win32Window : public tq_gui::ProgramWindow {
 public:
  Win32Window(gui::RoomsBackend& rooms, voice::Controls& voice, gui::SettingsBackend* settings,
              std::filesystem::path profile, std::string nickname)
      : window_(rooms, voice, std::move(profile), std::move(nickname)) {
    window_.view().SetSettings(settings);
  }

  bool Show() override {
    // A start at logon stays in the tray.
    const bool tray = gui::win::StartInTrayRequested();
    if (!window_.Create(!tray)) return false;
    if (tray) window_.startInTray();
    window_.view().onStartup();
#ifdef TQ_GUI_SCENES
    tq_gui::OnSceneShown(window_);
#endif
    return true;
  }
  tq_gui::ExitKind Run() override {
    window_.RunMessageLoop();
    return window_.orderlyExit() ? tq_gui::ExitKind::Orderly : tq_gui::ExitKind::Immediate;
  }

 private:
  gui::win::DesktopWindow window_;
};

gui::win::Backends MakeAppBackends(std::function<void()> on_rooms_changed) {
#ifdef TQ_GUI_SCENES
  gui::win::Backends scene;
  if (tq_gui::MakeSceneBackends(&scene)) return scene;
  return tq_gui::MakeBackends(std::move(on_rooms_changed), tq_gui::SceneGameDevice());
#else
  return tq_gui::MakeBackends(std::move(on_rooms_changed));
#endif
}

// GDI+ for as long as the process draws: started before the single
// instance is settled, ended after the owner has gone.
class GdiplusScope {
 public:
  GdiplusScope() { gui::win::gdipInit(); }
  ~GdiplusScope() { gui::win::gdipShutdown(); }
  GdiplusScope(const GdiplusScope&) = delete;
  GdiplusScope& operator=(const GdiplusScope&) = delete;
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  gui::win::initDPI();
  const std::filesystem::path config = base::UserConfigDir();
  gui::win::initLogging(config);
  const GdiplusScope gdiplus;
  if (!gui::win::acquireSingleInstance()) {
    gui::win::registerTrayMessages();
    gui::win::activateExistingInstance();
    return 0;
  }
  const std::filesystem::path profile = gui::defaultProfilePath(config);
  const std::string nickname = gui::loadProfileNickname(profile);
  base::log::Info("start", {{"version", gui::kAppVersion}, {"dpi", gui::win::systemDPI()}});

  tq_gui::ProgramParts parts;
  parts.backends = [&nickname](std::function<void()> on_rooms_changed) {
    gui::win::Backends made = MakeAppBackends(std::move(on_rooms_changed));
    if (!nickname.empty()) made.rooms->SetNickname(nickname);
    gui::win::registerTrayMessages();
    return tq_gui::Backends{std::move(made.voice), std::move(made.rooms), std::move(made.settings)};
  };
#ifndef TQ_GUI_SCENES
  // The test build neither reports usage nor looks for updates.
  parts.services = [](const gui::RoomsBackend& rooms) {
    tq_gui::ServiceHooks hooks;
    hooks.on_update_started = [] { gui::win::postToMainWindow(gui::win::msgUpdaterExit, 0); };
    hooks.voice_active = [] { return gui::win::voiceActive.load(); };
    return tq_gui::NewServices(rooms, std::move(hooks));
  };
#endif
  parts.window = [&](gui::RoomsBackend& rooms, voice::Controls& voice, gui::SettingsBackend* settings) {
    return std::make_unique<Win32Window>(rooms, voice, settings, profile, nickname);
  };
  tq_gui::Program program(parts);
  program.Run();
  return 0;
}
