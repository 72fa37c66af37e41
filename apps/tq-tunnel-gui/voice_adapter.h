// The voice engine behind the window's voice interface.
#pragma once

#include <functional>
#include <memory>

#include "gui/backend.h"
#include "voice/engine.h"

namespace tq_gui {

// `push_to_talk_available` tells whether the platform's key can work; null
// means it always can.
std::unique_ptr<gui::VoiceBackend> NewEngineVoice(std::shared_ptr<voice::Engine> engine,
                                                  std::function<bool()> push_to_talk_available = nullptr);

}  // namespace tq_gui
