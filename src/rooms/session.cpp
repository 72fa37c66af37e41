// A room's session task and the mesh run's callbacks: each callback turns
// what the run reports into an event of the room's phase machine, or into a
// chat line, for the start it was made for.
#include "nat/session.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "client/constants.h"
#include "config/server.h"
#include "rooms/constants.h"
#include "rooms/internal/run_control.h"
#include "rooms/manager.h"
#include "tap/memory_device.h"

namespace rooms {
namespace {

using internal::Life;
using internal::Moved;

// After a join timed out: whether the server answers tells a wrong name or
// password (a join) from a server that cannot be reached.
Problem joinTimedOut(const std::string& bootstrap, std::string_view mode) {
  // The probe's answer picks the text, while the class also depends on the mode: only a join that
  // timed out against an answering server becomes kRoomNotFound. The other cases are
  // kServerUnreachable and carry the server's label.
  const base::Token probe = base::Token::Root().WithTimeout(kProbeTimeout);
  const bool answered = nat::ProbeServer(probe, bootstrap, kProbeTimeout);
  std::string text(answered ? kTextJoinTimeoutAnswered : kTextJoinTimeoutSilent);
  if (answered && mode == kModeJoin) return MakeProblem(ErrorClass::kRoomNotFound, std::move(text), {});
  return MakeProblem(ErrorClass::kServerUnreachable, std::move(text), config::ServerLabel(bootstrap));
}

}  // namespace

// Prepares one start of a room and hands it to the room's own thread. A game room gets the
// configured device factory and voice; a chat room gets an in-memory device, so it needs no
// adapter, and its voice options stay unset.
void Manager::launch(const RoomPtr& room, std::uint64_t gen, bool game, config::Config cfg,
                     const std::string& mode, const std::shared_ptr<internal::runControl>& run) {
  client::RunOptions opts = optionsFor(room, gen, run);
  if (game) {
    opts.DeviceFactory = cfg_.GameDeviceFactory;
    opts.Voice = cfg_.Voice;
    opts.OnVoiceState = cfg_.OnVoiceState;
  } else {
    // Copied into the factory by value, because the factory runs later on the room's thread.
    const std::string device = std::string(kChatDevicePrefix) + room->id_;
    opts.DeviceFactory = [device](const tap::Config& c) -> base::Result<std::unique_ptr<tap::Device>> {
      return std::unique_ptr<tap::Device>(tap::NewMemoryDevice(device, static_cast<int>(c.MTU)));
    };
  }
  // Started before the thread, so the time limit covers the whole join. OnStatus stops it at the
  // first status other than connecting, and runRoom stops it when the run ends.
  run->startTimer(cfg_.JoinTimeout);
  // The task reaches its room by a plain pointer: the room owns the task
  // and joins it before it goes.
  room->task_ = std::jthread([this, self = room.get(), gen, cfg = std::move(cfg), mode, run,
                              opts = std::move(opts)] { runRoom(*self, gen, cfg, mode, run, opts); });
}

void Manager::runRoom(rooms::Room& room, std::uint64_t gen, const config::Config& cfg,
                      const std::string& mode, const std::shared_ptr<internal::runControl>& run,
                      const client::RunOptions& opts) {
  // Blocks for the whole session; what follows turns its result into the room's last event for
  // this start.
  const base::Error result = client::RunWithOptions(run->token(), cfg, opts);
  run->stopTimer();
  const bool by_delete = base::Is(result, client::ErrRoomDeletedByCreator);
  Problem problem;
  if (!by_delete) {
    // The timeout is asked about before the result, so it is explained by a probe whatever error
    // the run returned. An error that comes once the token is cancelled without a timeout is not a
    // problem: the class stays kNone and nothing is logged.
    if (run->timedOut()) {
      problem = joinTimedOut(cfg.Bootstrap.Address, mode);
    } else if (result && !run->token().Cancelled()) {
      problem = Classify(result, config::ServerLabel(cfg.Bootstrap.Address));
    }
  }
  // Logged before the move below, which takes the problem's text away.
  if (problem.Class != ErrorClass::kNone) {
    base::log::Warn(kLogRoomStopped,
                    {{"room", room.ID()}, {"class", ErrorClassName(problem.Class)}, {"err", problem.Text}});
  }
  move(room, gen, [&](Life& life) { return life.End(by_delete, std::move(problem)); });
}

client::RunOptions Manager::optionsFor(const RoomPtr& room, std::uint64_t gen,
                                       const std::shared_ptr<internal::runControl>& run) {
  client::RunOptions o;
  // The room owns its task, the task owns these options, and the options own the callbacks; a
  // shared pointer here would close that circle and keep the room alive for good. Each callback
  // that needs the room locks the pointer first and does nothing, or answers false, when the room
  // is gone.
  std::weak_ptr<rooms::Room> weak = room;
  o.OnStatus = [this, weak, gen, run](client::Status s) {
    auto r = weak.lock();
    if (!r) return;
    // Any status past connecting means the join got through, so its time limit no longer applies.
    if (s != client::StatusConnecting) run->stopTimer();
    move(r, gen, [s](Life& life) { return life.Status(s); });
  };
  o.OnPing = [this, weak, gen](base::Duration rtt) {
    if (auto r = weak.lock())
      move(r, gen, [rtt](Life& life) { return internal::Changed(life.SetPing(rtt)); });
  };
  o.Control = room->ctrl_;
  o.OnChat = [this, weak](const std::string& peer, base::ByteView frame) {
    if (auto r = weak.lock()) receiveChat(*r, peer, frame);
  };
  // The flag separates a delete the service confirmed as the creator's from one it could not tell
  // from a member's.
  o.OnRoomDeleted = [this, weak, gen](const std::string&, bool confirmed) {
    if (auto r = weak.lock()) move(r, gen, [confirmed](Life& life) { return life.Delete(confirmed); });
  };
  o.OnAddressClash = [this, weak, gen](const std::string&, const std::string& address) {
    auto r = weak.lock();
    if (!r) return;
    move(r, gen, [&address](Life& life) {
      Moved moved;
      // A chat line is added only when NoteClash returns true; the line travels back in Moved
      // instead of being appended here.
      if (life.NoteClash(address)) moved.lines.push_back(base::Format(kLineAddressClash, address));
      return moved;
    });
  };
  o.OnRole = [this, weak, gen](int slot, const std::string& cidr) {
    auto r = weak.lock();
    if (!r) return;
    // Set inside the function given to move. It starts false so that the player's own name changes
    // only if the function ran and the role was accepted.
    bool kept = false;
    move(r, gen, [&](Life& life) {
      kept = life.SetRole(slot, cidr);
      return internal::Changed(kept);
    });
    if (kept) r->chat_->SetOwnName(ownName(slot));
  };
  o.OnPeerLost = [this, weak, gen] {
    if (auto r = weak.lock()) move(r, gen, [](Life& life) { return life.Lost(); });
  };
  o.OnConnectionLost = o.OnPeerLost;
  // Reads the flag under the room's lock at each call, so a later change is seen without new
  // options.
  o.IsCreator = [weak] {
    auto r = weak.lock();
    if (!r) return false;
    std::lock_guard rl(r->mu_);
    return r->isCreator_;
  };
  o.OnPeers = [this, weak, gen](const std::vector<client::PeerSnapshot>& list) {
    auto r = weak.lock();
    if (!r) return;
    // The new list goes in before the overdue arrivals are told, since memberName takes labels
    // from it for players who announced no name.
    move(r, gen, [&list](Life& life) { return internal::Changed(life.SetPeers(list)); });
    // The engine refreshes the list on every maintenance tick: the clock
    // of arrivals that wait for a name.
    overdueArrivals(r, gen);
  };
  o.OnNickname = [this, weak](const std::string& peer, base::ByteView body) {
    if (auto r = weak.lock()) receiveNickname(*r, peer, body);
  };
  o.OnPeerJoined = [this, weak, gen](const std::string& peer) {
    if (auto r = weak.lock()) memberArrived(r, gen, peer);
  };
  o.OnPeerLeft = [this, weak, gen](const std::string& peer) {
    if (auto r = weak.lock()) memberLeft(r, gen, peer);
  };
  return o;
}

// Picks the name for a join or leave line: the announced name as the chat shows it, else the label
// in the current peer list, else the anonymous name. It takes room.mu_ for the list, and callers
// build their line before they enter move.
std::string Manager::memberName(rooms::Room& room, const std::string& peer, bool named,
                                const std::string& name) {
  if (named) return room.chat_->ShownName(peer, name);
  std::lock_guard rl(room.mu_);
  for (const client::PeerSnapshot& p : room.life_.peers()) {
    if (p.ID == peer && !p.Label.empty()) return p.Label;
  }
  return std::string(kSenderAnonymous);
}

// Handles a nickname announcement. If it completes an arrival that was waiting for a name, the
// join line is written now; otherwise a name worth showing only triggers a notification.
void Manager::receiveNickname(rooms::Room& room, const std::string& peer, base::ByteView body) {
  const internal::memberNames::Heard heard = room.members_.Announce(peer, body, now());
  if (!heard.changed) return;
  // Recorded before memberName below asks the same chat for the shown form.
  if (!heard.name.empty()) room.chat_->NoteName(peer, heard.name);
  std::uint64_t unlogged = 0;
  // The limit is kept per room and peer, so one busy peer does not use up another's log records;
  // the count reports what was held back.
  if (nameLog_.Allow(room.ID() + "/" + peer, &unlogged)) {
    base::log::Info(kLogNickname,
                    {{"room", room.ID()}, {"peer", peer}, {"nickname", heard.name}, {"unlogged", unlogged}});
  }
  if (heard.arrived) {
    room.chat_->AppendSystem(
        base::Format(kLinePlayerJoined, memberName(room, peer, !heard.name.empty(), heard.name)));
  } else if (heard.show) {
    notify();
  }
}

void Manager::memberArrived(const RoomPtr& room, std::uint64_t gen, const std::string& peer) {
  const internal::memberNames::Arrival arrival = room->members_.Arrive(peer, now());
  // An arrival that is not told now waits for a name: receiveNickname writes its line when the
  // name comes, or overdueArrivals once kArrivalNameWait has passed.
  if (!arrival.now) return;
  const std::string line =
      base::Format(kLinePlayerJoined, memberName(*room, peer, arrival.named, arrival.name));
  move(room, gen, [&line](Life&) {
    Moved moved;
    moved.lines.push_back(line);
    return moved;
  });
}

void Manager::overdueArrivals(const RoomPtr& room, std::uint64_t gen) {
  for (const std::string& peer : room->members_.Overdue(now(), kArrivalNameWait)) {
    // No name came in time, so the line falls back to the peer's label or the anonymous name.
    const std::string line = base::Format(kLinePlayerJoined, memberName(*room, peer, false, {}));
    move(room, gen, [&line](Life&) {
      Moved moved;
      moved.lines.push_back(line);
      return moved;
    });
  }
}

void Manager::memberLeft(const RoomPtr& room, std::uint64_t gen, const std::string& peer) {
  // Leave hands back the name it held for the peer, so the line can still use it after the peer is
  // removed.
  const internal::memberNames::Gone gone = room->members_.Leave(peer);
  if (!gone.told) return;
  const std::string line = base::Format(kLinePlayerLeft, memberName(*room, peer, gone.named, gone.name));
  move(room, gen, [&line](Life&) {
    Moved moved;
    moved.lines.push_back(line);
    return moved;
  });
}

// Passes a frame through the flood guard first, with three outcomes: deliver it, announce once in
// the chat that the sender is muted, or drop it.
void Manager::receiveChat(rooms::Room& room, const std::string& peer, base::ByteView frame) {
  const chat::FloodGuard::Verdict verdict = room.flood_.Admit(peer, now());
  // Logged ahead of the checks below, so the count of dropped frames is recorded whatever happens
  // to this one.
  if (verdict.heldInEpisode > 0) {
    base::log::Info(kLogFloodEnded,
                    {{"room", room.ID()}, {"peer", peer}, {"dropped", verdict.heldInEpisode}});
  }
  // Dropped before decoding, so a flood costs no decoding work.
  if (!verdict.deliver && !verdict.muted) return;
  auto decoded = chat::DecodeMessage(frame);
  if (verdict.muted) {
    // TrimSpace gives a view into the temporary sanitized text, so the copy has to be made within
    // this same expression. A frame that does not decode still gets its notice, under the
    // anonymous name.
    std::string name =
        decoded ? std::string(base::TrimSpace(chat::SanitizeForDisplay(decoded->first))) : std::string();
    if (name.empty()) name = std::string(kSenderAnonymous);
    // The start of the peer's ID is added because a sender picks the name freely and two players
    // may share one.
    const std::string who = base::Format(chat::kFormatTagged, name, peer.substr(0, chat::kMinTagChars));
    base::log::Warn(kLogFloodMuted, {{"room", room.ID()}, {"peer", peer}});
    room.chat_->AppendSystem(base::Format(kLineFloodMuted, who));
    return;
  }
  if (!decoded) return;
  std::string sender = decoded->first.empty() ? std::string(kSenderAnonymous) : std::move(decoded->first);
  std::uint64_t unlogged = 0;
  // Only the size is logged, not the message, and this happens before the text is moved into the
  // chat below.
  if (chatLog_.Allow(room.ID() + "/" + peer, &unlogged)) {
    base::log::Info(kLogChatReceived, {{"room", room.ID()},
                                       {"peer", peer},
                                       {"sender", sender},
                                       {"bytes", decoded->second.size()},
                                       {"unlogged", unlogged}});
  }
  room.chat_->AppendFrom(peer, std::move(sender), std::move(decoded->second));
}

}  // namespace rooms
