// The data path: frames from the device are switched to the one peer behind
// their destination or flooded to all, every payload is sealed per peer and
// sent through the relay or, while the direct path is fresh, straight to the
// peer, and every relayed datagram is dispatched by its type byte. Sealing, opening
// and sending happen with no engine or peer lock held.
#include <algorithm>

#include "base/log.h"
#include "client/internal/engine.h"
#include "client/internal/mss.h"
#include "crypto/constants.h"

namespace client {

namespace {

bool allZero(const wire::Identifier& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

MAC macAt(base::ByteView frame, std::size_t offset) {
  MAC m{};
  std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(offset), kEthernetAddrSize, m.begin());
  return m;
}

// Bit 0 of the first byte marks group (broadcast and multicast) addresses.
bool isUnicast(std::uint8_t first) { return (first & 1) == 0; }

}  // namespace

void meshEngine::switchOutboundTAPFrame(base::ByteView frame) {
  base::Bytes own(frame.begin(), frame.end());
  outBatch batch;
  switchOutboundTAPFrames(std::span(&own, 1), batch);
}

void meshEngine::switchOutboundTAPFrames(std::span<base::Bytes> frames, outBatch& batch) {
  // The clock, the engine lock and each peer's lock once for the batch,
  // not once per frame: a batch is the frames of a few microseconds.
  const std::int64_t time = unixNanos();
  batch.routed = true;
  batch.now = base::Now();
  batch.routes.clear();
  batch.owners.assign(frames.size(), nullptr);
  {
    std::shared_lock lock(mu_);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const base::Bytes& frame = frames[i];
      if (frame.size() < kEthernetHeaderSize || !isUnicast(frame[0])) continue;
      if (auto key = macTable_.Lookup(macAt(frame, 0))) {
        if (auto it = peers_.find(*key); it != peers_.end()) batch.owners[i] = it->second;
      }
    }
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    base::Bytes& frame = frames[i];
    (void)clampMSS(frame);
    noteLocalSource(frame);
    switchFrame(frame, batch.owners[i], time, batch);
  }
  (void)flushBatch(batch);
  batch.routed = false;
  batch.routes.clear();
  batch.owners.clear();
}

void meshEngine::switchFrame(base::ByteView frame, const std::shared_ptr<meshPeer>& owner, std::int64_t time,
                             outBatch& batch) {
  if (frame.size() < kEthernetHeaderSize) return;
  const std::uint32_t seq = nextSeq();
  if (isUnicast(frame[0])) {
    if (owner && !queueToPeer(batch, owner, kPayloadFrame, seq, time, frame)) {
      outBatch::Item& item = batch.items[batch.size - 1];
      item.floodOnFailure = true;
      item.frame = frame;
      item.seq = seq;
      item.time = time;
      return;
    }
  }
  // Group address, unknown destination, owner gone or its send failed.
  // Peers still in their handshake get it when their tunnel is up.
  std::vector<std::shared_ptr<meshPeer>> waiting;
  for (const auto& peer : connectedPeers(&waiting))
    (void)queueToPeer(batch, peer, kPayloadFrame, seq, time, frame);
  if (waiting.empty()) return;
  for (const auto& peer : holdForHandshake(waiting, frame)) {
    (void)queueToPeer(batch, peer, kPayloadFrame, seq, time, frame);
  }
}

std::vector<std::shared_ptr<meshPeer>> meshEngine::connectedPeers() {
  std::vector<std::shared_ptr<meshPeer>> out;
  std::shared_lock lock(mu_);
  out.reserve(peers_.size());
  for (const auto& [key, peer] : peers_) {
    std::lock_guard peer_lock(peer->mu);
    if (peer->connected()) out.push_back(peer);
  }
  return out;
}

base::Error meshEngine::broadcastFrame(std::uint8_t type, std::uint32_t seq, std::int64_t time,
                                       base::ByteView body) {
  const auto peers = connectedPeers();
  if (peers.empty()) return ErrVivuroNotConnected;
  outBatch batch;
  base::Error last;
  for (const auto& peer : peers) {
    if (base::Error err = queueToPeer(batch, peer, type, seq, time, body)) last = std::move(err);
  }
  const bool sent = flushBatch(batch);
  for (const outBatch::Item& item : batch.items) {
    if (item.err) last = item.err;
  }
  return sent || !last ? base::Error() : last;
}

base::Error meshEngine::sendEncryptedToPeer(const std::shared_ptr<meshPeer>& peer, std::uint8_t type,
                                            std::uint32_t seq, std::int64_t time, base::ByteView body) {
  outBatch batch;
  TRY(queueToPeer(batch, peer, type, seq, time, body));
  (void)flushBatch(batch);
  return batch.items.front().err;
}

base::Error meshEngine::queueToPeer(outBatch& batch, const std::shared_ptr<meshPeer>& peer, std::uint8_t type,
                                    std::uint32_t seq, std::int64_t time, base::ByteView body) {
  outBatch::Route* route = nullptr;
  if (batch.routed) {
    for (outBatch::Route& r : batch.routes) {
      if (r.peer == peer.get()) route = &r;
    }
  }
  // A tunnel may come up while the batch is switched: a peer found without
  // a session is asked again.
  const bool ask = route == nullptr || !route->session;
  outBatch::Route fresh;
  if (ask) {
    bool fell_back = false;
    {
      std::lock_guard lock(peer->mu);
      fresh.peer = peer.get();
      fresh.dest = peer->peerID;
      fresh.session = peer->sess;
      const base::TimePoint now = batch.routed ? batch.now : base::Now();
      if (peer->directFresh(now)) {
        fresh.direct = peer->directAddr;
      } else if (peer->direct == DirectState::kDirect) {
        moveDirect(*peer, DirectMove::kSendStale, now);
        fell_back = true;
      }
    }
    if (fell_back) deliverNotices();
    if (route != nullptr) {
      *route = std::move(fresh);
    } else if (batch.routed) {
      batch.routes.push_back(std::move(fresh));
      route = &batch.routes.back();
    } else {
      route = &fresh;
    }
  }
  const wire::Identifier& dest = route->dest;
  const std::shared_ptr<crypto::Session>& session = route->session;
  const std::optional<net::UDPAddr>& direct = route->direct;
  if (!session) return ErrVivuroNotConnected;

  if (batch.size == batch.out.size()) {
    batch.out.emplace_back();
    batch.items.emplace_back();
  }
  relay::Outgoing& out = batch.out[batch.size];
  const auto header = frameHeader(type, seq, time);
  out.Reserve(kMeshHeaderSize + crypto::Session::SealedSize(header.size() + body.size()));
  // The mesh header in front of the sealed datagram; which of the two
  // kinds it is can still change if the direct send fails.
  const std::span<std::uint8_t> room = out.room();
  room[0] = direct ? kDirectEncrypted : kMeshEncrypted;
  std::copy(localPub_.begin(), localPub_.end(), room.begin() + 1);
  base::Result<std::size_t> sealed = base::Error(crypto::ErrDecryptFailed);
  {
    std::lock_guard seal_lock(peer->sendMu);
    sealed = session->SealDatagramInto(room.subspan(kMeshHeaderSize), {header, body});
  }
  if (!sealed) return sealed.error();
  out.len = kMeshHeaderSize + *sealed;
  out.direct = direct;
  out.dest = dest;
  outBatch::Item& item = batch.items[batch.size];
  item = outBatch::Item();
  item.peer = peer;
  ++batch.size;
  return {};
}

bool meshEngine::flushBatch(outBatch& batch) {
  bool any = false;
  std::size_t i = 0;
  while (i < batch.size) {
    auto sent = transport_->SendBatch(ctx_, std::span(batch.out).subspan(i, batch.size - i));
    if (sent && *sent > 0) {
      i += *sent;
      any = true;
      continue;
    }
    base::Error err = sent ? base::Error(net::ErrClosed) : sent.error();
    relay::Outgoing& out = batch.out[i];
    outBatch::Item& item = batch.items[i];
    if (out.direct) {
      // The path is given up at once; the next probe reply or direct
      // datagram brings it back. Whoever was told it went direct is told
      // it no longer does. The same sealed datagram goes through the relay.
      bool moved = false;
      {
        std::lock_guard lock(item.peer->mu);
        moved = moveDirect(*item.peer, DirectMove::kSendFailed, base::Now());
      }
      if (moved) deliverNotices();
      out.direct.reset();
      out.room()[0] = kMeshEncrypted;
      auto relayed = transport_->SendBatch(ctx_, std::span(&out, 1));
      err = relayed && *relayed == 1 ? base::Error()
                                     : (relayed ? base::Error(net::ErrClosed) : relayed.error());
    }
    if (err) {
      item.err = err;
      if (item.floodOnFailure) any = !broadcastFrame(kPayloadFrame, item.seq, item.time, item.frame) || any;
    } else {
      any = true;
    }
    ++i;
  }
  // The peers are let go now; the buffers are kept for the next pass.
  for (std::size_t k = 0; k < batch.size; ++k) batch.items[k].peer.reset();
  batch.size = 0;
  return any;
}

void meshEngine::writeGathered() {
  if (!gatheredFrames_.empty()) (void)filtered_->WriteFrames(ctx_, gatheredFrames_);
  gatheredFrames_.clear();
  gatheredUsed_ = 0;
}

void meshEngine::handleRelayPayload(base::ByteView payload, const wire::Identifier& sender) {
  if (payload.size() < kMeshHeaderSize) return;
  const std::uint8_t type = payload[0];
  Key32 key{};
  std::copy_n(payload.begin() + 1, kKeySize, key.begin());
  if (key == localPub_) return;
  if (pinned_ && key != *pinned_) return;
  auto peer = ensurePeer(key);
  if (!peer) return;
  const base::ByteView rest = payload.subspan(kMeshHeaderSize);
  switch (type) {
    case kMeshHandshake1:
      handleHS1(peer, rest, sender);
      break;
    case kMeshHandshake2:
      handleHS2(peer, rest, sender);
      break;
    case kMeshEncrypted:
      handleEncryptedData(peer, rest, false, std::nullopt, &sender);
      break;
    default:
      break;
  }
}

void meshEngine::handleEncryptedData(const std::shared_ptr<meshPeer>& peer, base::ByteView sealed,
                                     bool direct, const std::optional<net::UDPAddr>& from,
                                     const wire::Identifier* sender) {
  std::shared_ptr<crypto::Session> current;
  std::shared_ptr<crypto::Session> pending;
  {
    std::lock_guard lock(peer->mu);
    current = peer->sess;
    pending = peer->pendingSess;
  }
  if (!current && !pending) return;

  // Opened into a buffer of the receiving thread, kept for its life: the
  // plaintext is needed only until the frame is written or handed on. A
  // receiver that gathers frames opens them where they wait for the batch's
  // write instead, which spares a copy.
  thread_local base::Bytes own;
  std::span<std::uint8_t> opened;
  const bool gather = gatherWrites_ && sealed.size() <= kGatherBufferSize;
  if (gather) {
    if (!gathered_) gathered_ = std::make_unique_for_overwrite<std::uint8_t[]>(kGatherBufferSize);
    if (kGatherBufferSize - gatheredUsed_ < sealed.size()) writeGathered();
    opened = std::span(gathered_.get() + gatheredUsed_, kGatherBufferSize - gatheredUsed_);
  } else {
    if (own.size() < sealed.size()) own.resize(std::max(sealed.size(), kOpenBufferSize));
    opened = own;
  }
  base::Result<std::size_t> size = base::Error(crypto::ErrDecryptFailed);
  bool under_pending = false;
  {
    std::lock_guard open_lock(peer->recvMu);
    if (current) size = current->OpenDatagramInto(sealed, opened);
    if (!size && pending) {
      size = pending->OpenDatagramInto(sealed, opened);
      under_pending = size.has_value();
    }
  }
  if (!size) return;  // forged, replayed or malformed: dropped without a word
  const base::ByteView plain(opened.data(), *size);

  auto frame = unmarshalFrame(plain);
  bool news = under_pending;
  {
    const base::TimePoint now = base::Now();
    std::unique_lock engine_lock(mu_, std::defer_lock);
    // Taken only for a promotion, which moves the tunnel count; the common
    // case needs the peer's lock alone.
    if (under_pending) engine_lock.lock();
    std::lock_guard lock(peer->mu);
    peer->lastSeen = now;
    if (under_pending && peer->handshake == HandshakeState::kConfirming && peer->pendingSess == pending) {
      HandshakeStep step;
      step.to = HandshakeState::kEstablished;
      moveHandshakeLocked(*peer, std::move(step), now);
    }
    if (sender != nullptr && !allZero(*sender)) peer->peerID = *sender;
    if (direct && from) {
      // The answer to an echo request of ours carries our send time back:
      // a round trip of the direct path that nobody else could have made up.
      if (frame && frame->type == kPayloadEchoReply) {
        // The time is the peer's word: anything but a past instant of ours
        // is ignored rather than subtracted, which could overflow.
        const std::int64_t now_ns = unixNanos();
        if (frame->time > 0 && frame->time < now_ns) {
          peer->directRTT = std::chrono::nanoseconds(now_ns - frame->time);
        }
      }
      // An authentic sealed datagram is the only proof of the path there
      // is: it confirms the address it came from, and keeps it fresh.
      news = moveDirect(*peer, DirectMove::kConfirmed, now, &*from) || news;
    }
  }
  if (news) deliverNotices();
  if (!frame) return;
  switch (frame->type) {
    case kPayloadFrame: {
      const base::ByteView body = frame->body;
      if (body.size() >= kEthernetHeaderSize && isUnicast(body[kEthernetAddrSize])) {
        const MAC source = macAt(body, kEthernetAddrSize);
        bool known = false;
        {
          std::shared_lock lock(mu_);
          known = macTable_.Lookup(source) == peer->staticPub;
        }
        if (!known) {
          std::unique_lock lock(mu_);
          macTable_.Learn(source, peer->staticPub);
        }
      }
      // Lowered here too, so that a peer that does not clamp its own
      // segments still gets ours, and our stack sends it segments that fit.
      (void)clampMSS(base::MutableByteView(opened.data() + (body.data() - opened.data()), body.size()));
      if (gather) {
        // Kept where it was opened until the batch's write.
        gatheredFrames_.push_back(body);
        gatheredUsed_ = static_cast<std::size_t>(body.data() + body.size() - gathered_.get());
      } else {
        (void)filtered_->WriteFrame(ctx_, body);
      }
      break;
    }
    case kPayloadEchoRequest:
      (void)sendEncryptedToPeer(peer, kPayloadEchoReply, frame->seq, frame->time, {});
      break;
    case kPayloadEchoReply:
      break;
    case kPayloadVoice:
      if (opts_.Voice) opts_.Voice->DeliverFrom(peer->pubHex, frame->body);
      break;
    case kPayloadChat:
      if (opts_.OnChat) opts_.OnChat(peer->pubHex, frame->body);
      break;
    case kPayloadRoomDelete:
      if (base::AsText(frame->body) == kRoomDeleteBody) onRoomDelete(peer);
      break;
    case kPayloadNickname:
      if (opts_.OnNickname) opts_.OnNickname(peer->pubHex, frame->body);
      break;
    case kPayloadSlot: {
      // Copied out of this thread's open buffer before anything else runs.
      std::array<std::uint8_t, kSlotPayloadSize> announcement{};
      if (frame->body.size() < announcement.size()) break;
      std::copy_n(frame->body.begin(), announcement.size(), announcement.begin());
      applyPeerSlot(peer, announcement, established());
      break;
    }
    default:
      break;
  }
}

}  // namespace client
