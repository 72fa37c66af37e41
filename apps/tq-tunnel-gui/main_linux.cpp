// Entry of the desktop program tq-tunnel-gui on Linux: prepares the
// process, lets one instance run, and hands everything else to the
// program's owner (program.h) with the GTK window behind it.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "backends.h"
#include "base/app_dirs.h"
#include "base/log.h"
#include "base/text.h"
#include "gui/autostart.h"
#include "gui/profile.h"
#include "gui/texts.h"
#include "gui/window_gtk.h"
#include "program.h"
#include "services.h"
#include "user_device.h"

namespace {

// The GTK window and the process's main loop behind the owner's interface.
class GtkProgramWindow : public tq_gui::ProgramWindow {
 public:
  GtkProgramWindow(gui::gtk::DesktopProcess& process, gui::RoomsBackend& rooms, voice::Controls& voice,
                   gui::SettingsBackend* settings, std::filesystem::path profile, std::string nickname,
                   bool in_tray)
      : process_(process),
        window_(process.app(), rooms, voice, std::move(profile), std::move(nickname)),
        in_tray_(in_tray) {
    window_.view().SetSettings(settings);
  }

  bool Show() override {
    // A start at logon stays in the tray.
    window_.Create(!in_tray_);
    if (in_tray_) window_.startInTray();
    window_.view().onStartup();
#ifdef TQ_GUI_SCENES
    tq_gui::OnSceneShown(window_);
#endif
    return true;
  }
  tq_gui::ExitKind Run() override {
    process_.Run(window_);
    return window_.orderlyExit() ? tq_gui::ExitKind::Orderly : tq_gui::ExitKind::Immediate;
  }

 private:
  gui::gtk::DesktopProcess& process_;
  gui::gtk::DesktopWindow window_;
  const bool in_tray_;
};

gui::gtk::Backends MakeAppBackends(std::function<void()> on_rooms_changed) {
#ifdef TQ_GUI_SCENES
  gui::gtk::Backends scene;
  if (tq_gui::MakeSceneBackends(&scene)) return scene;
  if (client::DeviceFactoryFunc device = tq_gui::SceneGameDevice()) {
    return tq_gui::MakeBackends(std::move(on_rooms_changed), std::move(device));
  }
#endif
  // The game room's device is a TAP device of the user's own, made by the
  // helper; the window never needs root.
  return tq_gui::MakeBackends(std::move(on_rooms_changed), tq_gui::UserDeviceFactory());
}

constexpr char kUsage[] =
    "usage: tq-tunnel-gui [--tray]\n"
    "  The Qiv Roveru desktop program: rooms of a virtual LAN for games, with\n"
    "  voice and text chat. A second start shows the window of the one that\n"
    "  runs. --tray starts it in the tray only, as the start at logon does\n"
    "  (Settings, General). Settings and rooms live in\n"
    "  $XDG_CONFIG_HOME/QivVivuro (~/.config/QivVivuro), the log in\n"
    "  $XDG_STATE_HOME/QivVivuro (~/.local/state/QivVivuro).\n";

}  // namespace

int main(int argc, char** argv) {
  // Looked at before GTK starts, so that it needs no display.
  const bool in_tray = gui::StartsInTray(argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (base::EqualFoldAscii(arg, gui::kStartInTrayFlag)) continue;
    const bool help = arg == "-h" || arg == "--help";
    std::fputs(kUsage, help ? stdout : stderr);
    if (!help) std::fprintf(stderr, "tq-tunnel-gui: unknown argument \"%s\"\n", argv[i]);
    return help ? 0 : 2;
  }
  gui::gtk::DesktopProcess process;
  if (!process.Primary()) return 0;
  const std::filesystem::path profile = gui::defaultProfilePath(base::UserConfigDir());
  const std::string nickname = gui::loadProfileNickname(profile);
  base::log::Info("start", {{"version", gui::kAppVersion}});

  tq_gui::ProgramParts parts;
  parts.backends = [&nickname](std::function<void()> on_rooms_changed) {
    gui::gtk::Backends made = MakeAppBackends(std::move(on_rooms_changed));
    if (!nickname.empty()) made.rooms->SetNickname(nickname);
    return tq_gui::Backends{std::move(made.voice), std::move(made.rooms), std::move(made.settings)};
  };
#ifndef TQ_GUI_SCENES
  // The test build neither reports usage nor looks for updates.
  parts.services = [](const gui::RoomsBackend& rooms) {
    tq_gui::ServiceHooks hooks;
    hooks.on_update_started = [] { gui::gtk::postToMainWindow(gui::gtk::msgUpdaterExit, 0); };
    hooks.voice_active = [] { return gui::gtk::voiceActive.load(); };
    return tq_gui::NewServices(rooms, std::move(hooks));
  };
#endif
  parts.window = [&](gui::RoomsBackend& rooms, voice::Controls& voice, gui::SettingsBackend* settings) {
    return std::make_unique<GtkProgramWindow>(process, rooms, voice, settings, profile, nickname, in_tray);
  };
  tq_gui::Program program(parts);
  program.Run();
  return 0;
}
