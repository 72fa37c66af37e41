// The voice engine behind the window's voice interface.
#pragma once

#include <memory>

#include "gui/backend.h"
#include "voice/engine.h"

namespace tq_gui {

std::unique_ptr<gui::VoiceBackend> NewEngineVoice(std::shared_ptr<voice::Engine> engine);

}  // namespace tq_gui
