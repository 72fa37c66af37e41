#include "program.h"

#include <utility>

namespace tq_gui {

Program::Program(const ProgramParts& parts) {
  Backends backends = parts.backends([this] { roomsChanged(); });
  voice_ = std::move(backends.voice);
  rooms_ = std::move(backends.rooms);
  settings_ = std::move(backends.settings);
  if (parts.services) services_ = parts.services(*rooms_);
  window_ = parts.window(*rooms_, *voice_, settings_.get());
}

Program::~Program() { close(); }

void Program::Run() {
  if (!window_->Show()) return;
  if (services_ != nullptr) {
    services_->Start();
    std::lock_guard lock(mu_);
    services_running_ = services_.get();
  }
  exit_ = window_->Run();
}

void Program::roomsChanged() {
  std::lock_guard lock(mu_);
  if (services_running_ != nullptr) services_running_->RoomsChanged();
}

// The reverse of building, each step for what the next one ends:
//  1. The window, so that no input starts a room or touches voice any more,
//     and the room operations it runs in the background (which call the
//     rooms manager) are over. An orderly exit has already closed its audio
//     panel, stopping the microphone preview, and removed the tray icon;
//     the close-all message leaves both, as it is meant to.
//  2. The services, while the rooms are still as the user left them: the
//     reporter's "exit" record describes them and the updater asks whether
//     a game room runs. No change notice reaches the services afterwards.
//  3. The rooms: each stops and waits for its mesh run, which uses the
//     voice engine and calls back into this owner.
//  4. The settings and the voice engine, which nothing uses any more.
void Program::close() {
  window_.reset();
  {
    std::lock_guard lock(mu_);
    services_running_ = nullptr;
  }
  if (services_ != nullptr) {
    services_->Close(exit_);
    services_.reset();
  }
  if (rooms_ != nullptr) {
    rooms_->CloseAll();
    rooms_.reset();
  }
  settings_.reset();
  voice_.reset();
}

}  // namespace tq_gui
