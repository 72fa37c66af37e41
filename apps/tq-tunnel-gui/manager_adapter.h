// The rooms manager behind the window's rooms interface: copies of its
// snapshots and chat logs, its operations unchanged, its errors mapped to
// the identities the reason texts single out.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "client/client.h"
#include "gui/backend.h"

namespace tq_gui {

// A manager built with the program's settings (those in `app_dir` name the
// server of every room start); `on_change` runs on any thread after every
// visible change, `on_voice_state` with each state of the game room's
// voice. `voice` may be null; a null `game_device` means the real adapter.
std::unique_ptr<gui::RoomsBackend> NewManagerBackend(std::filesystem::path app_dir,
                                                     std::function<void()> on_change,
                                                     std::shared_ptr<client::VoiceEngine> voice,
                                                     client::VoiceEngine::StateFunc on_voice_state,
                                                     client::DeviceFactoryFunc game_device);

}  // namespace tq_gui
