// The engine's life: construction, the three tasks and their first result,
// teardown, the maintenance tick, voice, and the slot announcements that
// ride in the handshakes. The peer table is in peers.cpp, the data path in
// pump.cpp.
#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "client/internal/engine.h"

namespace client {

namespace {

Key32 keyOf(base::ByteView b) {
  Key32 k{};
  std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
  return k;
}

std::size_t hashBytes(const std::uint8_t* p, std::size_t n) {
  // FNV-1a: keys are random already; this only has to spread them.
  std::uint64_t h = 1469598103934665603ULL;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ULL;
  }
  return static_cast<std::size_t>(h);
}

}  // namespace

std::size_t KeyHash::operator()(const Key32& k) const noexcept { return hashBytes(k.data(), k.size()); }
std::size_t IdentifierHash::operator()(const wire::Identifier& id) const noexcept {
  return hashBytes(id.data(), id.size());
}

bool HandshakeLimiter::Allow(const wire::Identifier& sender, base::TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(sender);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxHandshakeSenders) {
      // Forget senders whose buckets have refilled: they are owed nothing.
      const auto full = std::chrono::duration<double>(kHandshakeBurst / kHandshakePerSecond);
      std::erase_if(buckets_, [&](const auto& e) { return now - e.second.last >= full; });
      if (buckets_.size() >= kMaxHandshakeSenders) return false;
    }
    it = buckets_.emplace(sender, Bucket{kHandshakeBurst, now}).first;
  }
  Bucket& b = it->second;
  const double elapsed = std::chrono::duration<double>(now - b.last).count();
  b.tokens = std::min(kHandshakeBurst, b.tokens + elapsed * kHandshakePerSecond);
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

meshEngine::meshEngine(EngineSetup s)
    : ctx_(s.parent.Child()),
      cfg_(std::move(s.cfg)),
      opts_(std::move(s.opts)),
      transport_(std::move(s.transport)),
      roomKey_(std::move(s.roomKey)),
      localKey_(std::move(s.localKey)),
      localPub_(keyOf(localKey_.Public)),
      psk_(std::move(s.psk)),
      pinned_(s.pinned),
      dev_(std::move(s.dev)),
      filtered_(std::move(s.filtered)),
      frames_(std::move(s.frames)),
      isCreator_(s.isCreator),
      probeKey_(roomKey_),
      eagerHandshake_(s.eagerHandshake),
      creatorKey_(s.creator),
      localSlot_(s.slot),
      fixedSlot_(cfg_.AutoRole ? 0 : fixedAddressSlot(cfg_.TAP.CIDR)),
      // The session bound to the relay just before the engine was built.
      lastBind_(base::Now().time_since_epoch().count()),
      warnLimiter_(s.warnInterval),
      gatherWrites_(transport_->SignalsBatchEnd() && filtered_ && filtered_->GathersWrites()) {}

meshEngine::~meshEngine() { close(); }

base::Error meshEngine::run() {
  // Each task reports exactly once; the latch keeps the first report and
  // never blocks a later one, so teardown cannot hang on a full queue.
  loops_.emplace_back([this] { relayReceiver(); });
  loops_.emplace_back([this] { framePump(); });
  loops_.emplace_back([this] { maintenanceLoop(); });
  base::Error first;
  {
    std::unique_lock lock(resultMu_);
    resultCv_.wait(lock, [&] { return hasResult_; });
    first = result_;
  }
  if (roomDeleted_.load()) return ErrRoomDeletedByCreator;
  return first;
}

void meshEngine::endWith(base::Error err) {
  {
    std::lock_guard lock(resultMu_);
    if (hasResult_) return;
    hasResult_ = true;
    result_ = std::move(err);
  }
  resultCv_.notify_all();
}

void meshEngine::close() {
  std::lock_guard lock(closeMu_);
  if (closed_) return;
  closed_ = true;
  // The order matters, and each step relies on the ones before it:
  // 1. The tasks end first (and nothing may start the ping or voice any
  //    more), so that nothing re-binds the LiveControl handle, restarts
  //    the ping or voice, or publishes a peer list behind the steps below.
  // 2. The ping's round-trip hook leaves the transport, which the room
  //    session still owns and may call until it is closed.
  // 3. So does the direct-packet hook; removing it waits for a call in
  //    progress, so no datagram reaches the engine afterwards.
  // 4. Voice stops and is waited for: its capture task sends through the
  //    engine until then.
  // 5. Only now, with every thread that publishes a peer list gone, the
  //    empty list is the last one a user interface sees.
  // 6. The LiveControl handle is let go last: until here a user interface
  //    could still reach the engine, which answers "not connected" once
  //    its tunnels are gone.
  // The room session itself belongs to the run, which closes it after this.
  shutdown();
  stopPing();
  transport_->SetDirectHandler(nullptr);
  if (gatherWrites_) transport_->SetBatchEndHandler(nullptr);
  stopVoice();
  if (opts_.OnPeers) opts_.OnPeers({});
  opts_.Control.clear();
}

void meshEngine::shutdown() {
  // A short task that was about to start the ping or voice finds the door
  // shut; the ones already running end with the token.
  {
    std::lock_guard lock(pingMu_);
    pingClosed_ = true;
  }
  {
    std::lock_guard lock(voiceMu_);
    voiceDone_ = true;
  }
  ctx_.Cancel();
  for (std::jthread& t : loops_) {
    if (t.joinable()) t.join();
  }
  loops_.clear();
  std::vector<ShortTask> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasksClosed_ = true;
    tasks.swap(tasks_);
  }
  for (ShortTask& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void meshEngine::attachDirectHandler() {
  std::weak_ptr<meshEngine> weak = weak_from_this();
  transport_->SetDirectHandler([weak](const net::UDPAddr& from, base::ByteView data) {
    if (auto self = weak.lock()) self->handleDirectPacket(from, data);
  });
  if (gatherWrites_) {
    transport_->SetBatchEndHandler([weak] {
      if (auto self = weak.lock()) self->writeGathered();
    });
  }
}

void meshEngine::post(Notice notice) {
  std::lock_guard lock(noticeMu_);
  notices_.push_back(std::move(notice));
}

void meshEngine::deliverNotices() {
  std::unique_lock lock(noticeMu_);
  if (delivering_) return;
  delivering_ = true;
  while (!notices_.empty()) {
    Notice n = std::move(notices_.front());
    notices_.pop_front();
    lock.unlock();
    switch (n.kind) {
      case Notice::Kind::kStatus:
        if (opts_.OnStatus) opts_.OnStatus(n.status);
        break;
      case Notice::Kind::kPeerLost:
        if (opts_.OnPeerLost) opts_.OnPeerLost();
        break;
      case Notice::Kind::kTransport:
        if (opts_.OnPeerTransport) opts_.OnPeerTransport(n.peer, n.direct);
        break;
      case Notice::Kind::kPeerJoined:
        if (opts_.OnPeerJoined) opts_.OnPeerJoined(n.peer);
        break;
      case Notice::Kind::kPeerLeft:
        if (opts_.OnPeerLeft) opts_.OnPeerLeft(n.peer);
        break;
    }
    lock.lock();
  }
  delivering_ = false;
}

meshEngine::Notice meshEngine::transportNotice(const meshPeer& peer, bool direct) {
  Notice n;
  n.kind = Notice::Kind::kTransport;
  n.peer = peer.pubHex;
  n.direct = direct;
  return n;
}

void meshEngine::spawn(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  if (tasksClosed_) return;
  // Finished tasks are reaped here, so a long session with many tunnel
  // changes does not keep a thread per change. Their function has
  // returned, so joining them is immediate.
  std::erase_if(tasks_, [](ShortTask& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(ShortTask{done, std::jthread([fn = std::move(fn), done] {
                               fn();
                               done->store(true);
                             })});
}

void meshEngine::relayReceiver() {
  for (;;) {
    auto packet = transport_->RecvPacket(ctx_);
    if (!packet) {
      endWith(ctx_.Cancelled() ? ctx_.Err() : packet.error());
      return;
    }
    handleRelayPayload(packet->Data, packet->Sender);
  }
}

void meshEngine::framePump() {
  // While this task waits, the reader sends what it reads itself, on its
  // own thread, with a batch of its own; the sink is gone before this
  // returns, so nothing of the reader's reaches the engine afterwards.
  outBatch readerBatch;
  FrameQueue::Sink sink = [this, &readerBatch](std::span<base::Bytes> frames) {
    switchOutboundTAPFrames(frames, readerBatch);
  };
  frames_->Attach(&sink);
  // Whatever the reader queued meanwhile (while this task sent, or before
  // the engine ran) is taken and sent as one batch: one lock, one wake-up
  // of the reader and as few sends as the transport allows.
  std::vector<base::Bytes> frames;
  frames.reserve(kPumpBatch);
  outBatch batch;
  base::Error result;
  for (bool running = true; running;) {
    switch (frames_->TakeUpTo(&frames, kPumpBatch, ctx_)) {
      case FrameQueue::Pop::kFrame:
        switchOutboundTAPFrames(frames, batch);
        break;
      case FrameQueue::Pop::kClosed:
        result = ErrTAPReaderClosed;
        running = false;
        break;
      case FrameQueue::Pop::kCancelled:
        result = ctx_.Err();
        running = false;
        break;
    }
  }
  frames_->Detach();
  endWith(result);
}

void meshEngine::maintenanceLoop() {
  base::TimePoint next = base::Now() + kMaintenancePeriod;
  while (!ctx_.WaitUntil(next)) {
    // Missed ticks are skipped, not run in a burst.
    const base::TimePoint now = base::Now();
    next += kMaintenancePeriod;
    if (next <= now) next = now + kMaintenancePeriod;
    maintenanceTick();
  }
  endWith(ctx_.Err());
}

void meshEngine::maintenanceTick(base::TimePoint now) {
  std::vector<std::pair<std::shared_ptr<meshPeer>, std::shared_ptr<const InitiatorHandshake>>> retransmit;
  std::vector<std::shared_ptr<meshPeer>> probe;
  std::vector<std::shared_ptr<meshPeer>> announce;
  {
    std::unique_lock lock(mu_);
    std::vector<Key32> expired;
    for (const auto& [key, peer] : peers_) {
      std::lock_guard peer_lock(peer->mu);
      if (!peer->inRoster && now - peer->lastSeen > kPeerExpiry) {
        // Records that a datagram naming a made-up key created go without
        // a word, or anyone could write a line per key they make up.
        if (peer->vouched) base::log::Info(kLogPeerExpired, {{"peer", peer->pubHex}});
        expired.push_back(key);
        continue;
      }
      // A first message is kept only while this node waits for its
      // answer, whichever side's turn it was to send one.
      if (peer->handshake == HandshakeState::kInitiated && now - peer->hsLastSend >= kHandshakeRetransmit) {
        peer->hsLastSend = now;
        retransmit.emplace_back(peer, peer->hs);
      }
      if (peer->connected()) {
        if (peer->direct == DirectState::kDirect && now - peer->lastDirectRecv >= kDirectFreshness) {
          moveDirect(*peer, DirectMove::kTickStale, now);
        }
        if (!peer->probeSent || now - *peer->probeSent >= kProbeInterval) probe.push_back(peer);
        if (now - peer->announcedAt >= kAnnouncementRefresh) announce.push_back(peer);
      }
    }
    // Expiry needs the roster to have let the peer go: it left the room.
    for (const Key32& key : expired) removePeerLocked(key, /*left=*/true);
  }
  deliverNotices();
  for (const auto& [peer, started] : retransmit) {
    wire::Identifier id{};
    {
      std::lock_guard peer_lock(peer->mu);
      id = peer->peerID;
    }
    sendRelayEnvelope(kMeshHandshake1, started->msg1, id);
  }
  for (const auto& peer : probe) sendDirectProbe(peer);
  for (const auto& peer : announce) sendAnnouncement(peer, now);
  // The relay forgets a member whose address it has not heard from, and so
  // does the member's own address translation; while tunnels are up the
  // ping's binds do this, otherwise a keepalive bind.
  const base::TimePoint last_bind{base::Duration(lastBind_.load())};
  if (now - last_bind >= kRelayKeepalive) {
    (void)transport_->PingRelay();
    noteRelayBind(now);
  }
  emitPeers();
}

void meshEngine::startVoice() {
  if (!opts_.Voice) return;
  std::lock_guard lock(voiceMu_);
  if (voiceStop_ || voiceDone_) return;
  const base::Token voice_token = ctx_.Child();
  voiceStop_ = voice_token;
  std::weak_ptr<meshEngine> weak = weak_from_this();
  VoiceEngine::SendFunc send = [weak](base::ByteView packet) -> base::Error {
    auto self = weak.lock();
    if (!self) return ErrVivuroNotConnected;
    return self->broadcastFrame(kPayloadVoice, self->nextSeq(), unixNanos(), packet);
  };
  voiceWait_ = opts_.Voice->Start(voice_token, std::move(send), opts_.OnVoiceState);
}

void meshEngine::stopVoice() {
  std::optional<base::Token> stop;
  VoiceEngine::StopFunc wait;
  {
    std::lock_guard lock(voiceMu_);
    voiceDone_ = true;
    stop.swap(voiceStop_);
    wait.swap(voiceWait_);
  }
  if (stop) stop->Cancel();
  if (wait) wait();
}

bool meshEngine::established() {
  if (isCreator_) return true;
  std::shared_lock lock(mu_);
  return wasConnected_;
}

std::array<std::uint8_t, kSlotPayloadSize> meshEngine::slotPayload() { return slotPayload(established()); }

std::array<std::uint8_t, kSlotPayloadSize> meshEngine::slotPayload(bool established) {
  // A member with a configured address holds it whatever it announces, so
  // it announces that address's slot; members that take slots keep clear.
  if (fixedSlot_ != 0) return client::fixedSlotPayload(fixedSlot_);
  return client::slotPayload(localSlot_.load(), established);
}

void meshEngine::applyPeerSlot(const std::shared_ptr<meshPeer>& peer, base::ByteView announcement,
                               bool local_established) {
  if (announcement.size() < kSlotPayloadSize) return;
  const int slot = announcement[0];
  const bool peer_established = announcement[1] != 0;
  const bool peer_fixed = announcement[1] == kSlotFixedFlag;
  if (slot < kMinSlot || slot > kMaxSlot) return;
  if (!cfg_.AutoRole) {
    // A member with a configured address never moves, so it is the one to
    // hear that its address is taken: by a member that will not move off
    // it either (one that is established, or configured as well).
    if (fixedSlot_ != 0 && slot == fixedSlot_ && peer_established) reportClash(*peer, slot, {});
    return;
  }
  bool changed = false;
  {
    std::lock_guard lock(peer->mu);
    changed =
        peer->remoteSlot != slot || peer->remoteEst != peer_established || peer->remoteFixed != peer_fixed;
    peer->remoteSlot = slot;
    peer->remoteEst = peer_established;
    peer->remoteFixed = peer_fixed;
    peer->claimLocalEst = local_established;
    peer->claimPending = true;
  }
  if (changed) emitPeers();
  judgeSlotClaim(peer);
}

void meshEngine::judgeSlotClaim(const std::shared_ptr<meshPeer>& peer) {
  std::unique_lock slot_lock(slotMu_);
  int claimed = 0;
  bool peer_established = false;
  bool peer_fixed = false;
  bool local_established = false;
  bool listed = false;
  {
    std::lock_guard lock(peer->mu);
    if (!peer->claimPending) return;
    claimed = peer->remoteSlot;
    peer_established = peer->remoteEst;
    peer_fixed = peer->remoteFixed;
    local_established = peer->claimLocalEst;
    listed = peer->listed;
  }
  const int current = localSlot_.load();
  if (claimed != current) {
    std::lock_guard lock(peer->mu);
    peer->claimPending = false;
    return;
  }

  int free_slot = 0;
  std::string_view refused;
  {
    std::unique_lock lock(mu_);
    const bool self_creator = isCreator_ || (creatorKey_ && *creatorKey_ == localPub_);
    const bool peer_creator = creatorKey_ && *creatorKey_ == peer->staticPub;
    const bool sorts_after = localPub_ > peer->staticPub;
    // Whether the flags the two exchanged make this node the one to move
    // (the other side judges the same with the roles swapped). The room's
    // creator never moves, so whoever meets it does; so does whoever meets
    // a configured address, unless it is established itself.
    const bool by_flags =
        local_established ? (peer_established && sorts_after) : (peer_established || sorts_after);
    const bool mine = peer_creator || peer_fixed || by_flags;
    if (mine) {
      if (self_creator) {
        refused = kClashCreator;
      } else if (peer_fixed && local_established && !peer_creator) {
        refused = kClashConfigured;
      } else if (movedFor_.contains(peer->staticPub)) {
        // Otherwise a member could move us again and again with each
        // handshake, rewriting the game's options file mid-match.
        refused = kClashMovedBefore;
      }
    }
    if (mine && refused.empty() && !listed) {
      // A key that only datagrams name may be made up by the dozen: its
      // claim waits for the roster that lists it (applyRoster judges it
      // then), or it could move us once per key made up.
      return;
    }
    {
      std::lock_guard peer_lock(peer->mu);
      peer->claimPending = false;
    }
    if (!mine) return;  // the peer moves
    if (refused.empty()) {
      std::set<int> taken;
      for (const auto& [key, other] : peers_) {
        std::lock_guard other_lock(other->mu);
        if (other->remoteSlot >= kMinSlot && other->remoteSlot <= kMaxSlot) taken.insert(other->remoteSlot);
      }
      // Slot 1 is the creator's. A joiner meets the creator's announcement
      // only when their own handshake is done, which may be after this one;
      // moving to 1 meanwhile would only make the next conflict.
      for (int s = self_creator ? kMinSlot : kMinJoinerSlot; s <= kMaxSlot; ++s) {
        if (!taken.contains(s)) {
          free_slot = s;
          break;
        }
      }
      if (free_slot != 0 && free_slot != current) movedFor_.insert(peer->staticPub);
    }
  }
  if (!refused.empty()) {
    slot_lock.unlock();
    reportClash(*peer, current, refused);
    return;
  }
  if (free_slot == 0 || free_slot == current) return;
  const std::string cidr = slotCIDR(cfg_.TAP.CIDR, free_slot);
  if (base::Error err = tap::SetCIDR(*dev_, cidr)) {
    base::log::Warn(kLogSlotMoveFailed, {{"from", current}, {"to", free_slot}, {"err", err}});
    std::unique_lock lock(mu_);
    movedFor_.erase(peer->staticPub);  // nothing moved: the claim may be judged again
    return;
  }
  localSlot_.store(free_slot);
  slot_lock.unlock();
  base::log::Info(kLogSlotMoved, {{"from", current}, {"to", free_slot}, {"cidr", cidr}});
  if (opts_.OnRole) opts_.OnRole(free_slot, cidr);
  if (opts_.Voice) opts_.Voice->SetLocalPlayer(free_slot);
  // The others learn where this node went now, not at their next
  // handshake with it; the one that moved it as well.
  const auto announcement = slotPayload();
  (void)broadcastFrame(kPayloadSlot, nextSeq(), unixNanos(), announcement);
}

void meshEngine::reportClash(const meshPeer& peer, int slot, std::string_view reason) {
  {
    std::unique_lock lock(mu_);
    if (!clashShown_.insert(slot).second) return;
  }
  const std::string cidr = cfg_.AutoRole ? slotCIDR(cfg_.TAP.CIDR, slot) : cfg_.TAP.CIDR;
  if (!cfg_.AutoRole) {
    base::log::Warn(kLogConfiguredClash, {{"cidr", cidr}, {"peer", peer.pubHex}});
    return;
  }
  base::log::Warn(kLogAddressClash, {{"cidr", cidr}, {"peer", peer.pubHex}, {"reason", reason}});
  if (opts_.OnAddressClash) opts_.OnAddressClash(peer.pubHex, cidr.substr(0, cidr.find('/')));
}

void meshEngine::onRoomDelete(const std::shared_ptr<meshPeer>& peer) {
  std::optional<Key32> creator = creatorKey();
  // The creator's own client never leaves its room for a signal; anyone
  // else's signal is honoured only when nobody can tell who the creator is.
  if (isCreator_ || (creator && *creator == localPub_) || (creator && *creator != peer->staticPub)) {
    warnLimited(kLogDeleteRefused, peer->pubHex, {});
    return;
  }
  if (roomDeleted_.exchange(true)) return;
  const bool confirmed = creator.has_value();
  base::log::Info(kLogRoomDeleted, {{"peer", peer->pubHex}, {"confirmed", confirmed}});
  if (opts_.OnRoomDeleted) opts_.OnRoomDeleted(peer->pubHex, confirmed);
  endWith(ErrRoomDeletedByCreator);
  ctx_.Cancel();
}

std::optional<Key32> meshEngine::creatorKey() {
  std::shared_lock lock(mu_);
  return creatorKey_;
}

base::Error meshEngine::sendChat(base::ByteView chat) {
  return broadcastFrame(kPayloadChat, nextSeq(), unixNanos(), chat);
}

base::Error meshEngine::sendDelete() {
  return broadcastFrame(kPayloadRoomDelete, nextSeq(), unixNanos(), base::AsBytes(kRoomDeleteBody));
}

void meshEngine::sendAnnouncement(const std::shared_ptr<meshPeer>& peer, base::TimePoint now) {
  const std::optional<base::Bytes> body = opts_.Control.Announcement();
  if (!body) return;
  {
    std::lock_guard lock(peer->mu);
    peer->announcedAt = now;
  }
  (void)sendEncryptedToPeer(peer, kPayloadNickname, nextSeq(), unixNanos(), *body);
}

void meshEngine::warnLimited(std::string_view message, const std::string& peer,
                             std::initializer_list<base::log::Attr> attrs) {
  // Keyed by the kind alone: a key per claimed peer would let anyone write
  // a line per made-up key.
  std::uint64_t held = 0;
  if (!warnLimiter_.Allow(message, &held)) return;
  std::vector<base::log::Attr> all{{"peer", peer}};
  all.insert(all.end(), attrs.begin(), attrs.end());
  if (held > 0) all.emplace_back("suppressed", held);
  base::log::Log(base::log::Level::kWarn, message, std::move(all));
}

std::shared_ptr<meshPeer> meshEngine::findPeer(const Key32& key) {
  std::shared_lock lock(mu_);
  auto it = peers_.find(key);
  return it == peers_.end() ? nullptr : it->second;
}

std::size_t meshEngine::peerCount() {
  std::shared_lock lock(mu_);
  return peers_.size();
}

std::size_t meshEngine::macCount() {
  std::shared_lock lock(mu_);
  return macTable_.size();
}

bool meshEngine::engineLockFree() {
  std::unique_lock lock(mu_, std::try_to_lock);
  return lock.owns_lock();
}

int meshEngine::connectedCount() {
  std::shared_lock lock(mu_);
  return connectedCount_;
}

}  // namespace client
