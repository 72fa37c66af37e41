// The LiveControl handle: the operations a user interface may call at any
// time, bound by an engine while it has tunnels.
#include "client/client.h"

namespace client {

LiveControl LiveControl::New() {
  LiveControl c;
  c.state_ = std::make_shared<State>();
  return c;
}

bool LiveControl::Connected() const {
  if (!state_) return false;
  std::shared_lock lock(state_->mu);
  return static_cast<bool>(state_->sendChat);
}

base::Error LiveControl::SendChat(base::ByteView chat) const {
  if (!state_) return ErrVivuroNotConnected;
  ChatFunc send;
  {
    std::shared_lock lock(state_->mu);
    send = state_->sendChat;
  }
  // Called without the lock: the engine takes its own locks to send.
  return send ? send(chat) : base::Error(ErrVivuroNotConnected);
}

base::Error LiveControl::SendRoomDelete() const {
  if (!state_) return ErrVivuroNotConnected;
  DeleteFunc send;
  {
    std::shared_lock lock(state_->mu);
    send = state_->sendDelete;
  }
  return send ? send() : base::Error(ErrVivuroNotConnected);
}

void LiveControl::SetAnnouncement(base::ByteView body) const {
  if (!state_) return;
  AnnounceFunc send;
  {
    std::unique_lock lock(state_->mu);
    state_->announcement = base::Bytes(body.begin(), body.end());
    send = state_->sendAnnouncement;
  }
  if (send) send(body);
}

std::optional<base::Bytes> LiveControl::Announcement() const {
  if (!state_) return std::nullopt;
  std::shared_lock lock(state_->mu);
  return state_->announcement;
}

void LiveControl::bind(ChatFunc chat, DeleteFunc del, AnnounceFunc announce) const {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->sendChat = std::move(chat);
  state_->sendDelete = std::move(del);
  state_->sendAnnouncement = std::move(announce);
}

void LiveControl::clear() const {
  if (!state_) return;
  ChatFunc chat;
  DeleteFunc del;
  AnnounceFunc announce;
  {
    std::unique_lock lock(state_->mu);
    chat.swap(state_->sendChat);
    del.swap(state_->sendDelete);
    announce.swap(state_->sendAnnouncement);
  }
  // The operations hold only weak references, so releasing them here,
  // after the lock, frees nothing that a lock holder could still need.
}

}  // namespace client
