/*
 * Builds the voice engine, the settings and the rooms backend, and wires their callbacks to the
 * window. The engine comes first because the rooms backend shares it with the window. State and
 * room changes reach the window as posted messages, a refresh request and a shared flag. The
 * telemetry switch is a pair of functions, one reading the stored choice and one writing it.
 */
#include "backends.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/app_dirs.h"
#include "base/cancel.h"
#include "gui/settings.h"
#include "manager_adapter.h"
#include "nat/session.h"
#include "services.h"
#include "telemetry/telemetry.h"
#include "voice/engine.h"
#if defined(_WIN32)
#include "gui/autostart_windows.h"
#elif defined(__linux__)
#include "gui/autostart_linux.h"
#include "gui/ptt_linux.h"
#endif

namespace tq_gui {
namespace {

// "host" of "https://host[:port]/path".
std::string EndpointHost(std::string_view endpoint) {
  std::string_view rest = endpoint;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  return std::string(rest.substr(0, rest.find_first_of(":/")));
}

}  // namespace

shell::Backends MakeBackends(std::function<void()> on_rooms_changed, client::DeviceFactoryFunc game_device) {
  shell::Backends b;
  voice::EngineOptions options;
#if defined(__linux__)
  // X11's raw input or the desktop portal; the audio panel asks the engine
  // whether either is there.
  options.Key = gui::gtk::NewDesktopPushToTalk();
#endif
  auto engine = std::make_shared<voice::Engine>(std::move(options));
  engine->SetOnPeersChanged(
      [](const std::vector<voice::PeerVolumeState>&) { shell::postToMainWindow(shell::msgVoicePeers, 0); });
  b.voice = engine;  // the window speaks to the engine's own face
  // The lambdas below capture their own copies of this path, since they are called after this
  // function has returned.
  const std::filesystem::path app_dir = base::AppConfigDir();
  auto settings = std::make_unique<gui::FileSettings>(
      app_dir, [](std::string_view bootstrap, std::chrono::milliseconds timeout) {
        return nat::ProbeServer(base::Token::Root().WithTimeout(timeout), bootstrap, timeout);
      });
  // The reporter's own switch, read and written as the reporter does.
  settings->SetTelemetrySwitch({[app_dir] {
                                  // Read anew on each call. The environment's veto and the stored
                                  // switch are reported separately, so "on" can be true while
                                  // envOff is too.
                                  gui::TelemetryChoice choice;
                                  const std::string_view endpoint = telemetry::DefaultEndpoint();
                                  choice.built = !endpoint.empty();
                                  choice.envOff =
                                      telemetry::EnvDisablesTelemetry(telemetry::EnvSwitchValue());
                                  choice.on = !telemetry::TelemetryDisabledInSettings(app_dir);
                                  choice.host = EndpointHost(endpoint);
                                  return choice;
                                },
                                [app_dir](bool on) {
                                  base::Error err = telemetry::WriteTelemetrySetting(app_dir, on);
                                  // Only a successful write is announced; after a failed one the
                                  // caller gets the error and no notice goes out.
                                  if (!err) NotifyTelemetrySwitched();
                                  return err;
                                }});
#if defined(_WIN32)
  settings->SetAutostart(gui::win::NewLogonTask());
#elif defined(__linux__)
  settings->SetAutostart(gui::NewUserXdgAutostart());
#endif
  b.settings = std::move(settings);
  b.rooms = NewManagerBackend(
      app_dir,
      [on_rooms_changed = std::move(on_rooms_changed)] {
        shell::requestRefresh();
        if (on_rooms_changed) on_rooms_changed();
      },
      engine,
      [](int state) {
        // The flag is set before the message is posted, so whoever handles the message already
        // reads the new value. State 0 clears it and any other sets it, while the message carries
        // the exact number.
        shell::voiceActive.store(state != 0);
        shell::postToMainWindow(shell::msgVoiceState, static_cast<std::uintptr_t>(state));
      },
      std::move(game_device));
  return b;
}

}  // namespace tq_gui
