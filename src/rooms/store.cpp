// The manager's side of the saved-rooms file: the rooms it restores at
// start, and what it writes back after each change.
#include "base/log.h"
#include "base/text.h"
#include "rooms/constants.h"
#include "rooms/history.h"
#include "rooms/manager.h"
#include "rooms/saved.h"

namespace rooms {

void Manager::loadSavedRooms() {
  auto loaded = LoadSavedRooms(PathFromUtf8(cfg_.StorePath), protector_.get());
  std::vector<SavedRoom> saved_rooms;
  if (loaded) {
    saved_rooms = std::move(*loaded);
  } else {
    base::log::Warn(kLogLoadFailed, {{"err", loaded.error()}});
  }
  bool plain = false;
  std::lock_guard lock(mu_);
  for (SavedRoom& saved : saved_rooms) {
    const std::string name(base::TrimSpace(saved.Name));
    if (name.empty() || rooms_.contains(name)) continue;
    RoomPtr room = newRoomLocked(name, std::move(saved.Password), saved.IsCreator, /*restore=*/true);
    if (!saved.SealedPassword.empty()) {
      std::lock_guard rl(room->mu_);
      room->sealedPassword_ = std::move(saved.SealedPassword);
      (void)room->life_.Refuse(
          MakeProblem(ErrorClass::kPasswordUnreadable, saved.PasswordError.String(), {}));
    }
    plain = plain || saved.WasPlain;
  }
  if (!order_.empty()) selectedID_ = order_.front();
  // Chat kept for rooms that are saved no more goes; not when the saved
  // rooms could not be read, which would take every room's chat with them.
  if (loaded) PruneHistory(history_->dir(), order_);
  // A password found in plain text does not stay so until the next change.
  if (plain) persistLocked();
}

void Manager::persistLocked() {
  if (cfg_.StorePath.empty()) return;
  std::vector<SavedRoom> list;
  for (const std::string& id : order_) {
    const RoomPtr& room = rooms_.at(id);
    std::lock_guard rl(room->mu_);
    if (room->life_.forgotten()) continue;
    SavedRoom s;
    s.Name = room->displayName_;
    s.Password = room->password_;
    s.SealedPassword = room->sealedPassword_;
    s.IsCreator = room->isCreator_;
    list.push_back(std::move(s));
  }
  if (base::Error err = SaveSavedRooms(PathFromUtf8(cfg_.StorePath), list, protector_.get())) {
    base::log::Warn(kLogSaveFailed, {{"err", err}});
  }
}

}  // namespace rooms
