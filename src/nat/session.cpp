#include "nat/session.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "nat/constants.h"
#include "wire/envelope.h"

namespace nat {

// Shortens a room label to its prefix and six more characters: "qiv-0123456789" becomes
// "qiv-012345…". A label of ten characters or fewer, or with another prefix, comes back whole.
std::string LabelForLog(std::string_view label) {
  constexpr std::size_t kShownDigits = 6;
  if (label.substr(0, 4) == "qiv-" && label.size() > 4 + kShownDigits) {
    return std::string(label.substr(0, 4 + kShownDigits)) + "…";
  }
  return std::string(label);
}

namespace internal {

// Sends the request once and waits for the first datagram that wire::Open accepts under the key.
// Resending is left to the callers. It does not match the answer's type to the request, so callers
// must check type themselves.
base::Result<Reply> exchange(const base::Token& token, net::UDPConn& conn, const crypto::HmacSha256Key& key,
                             base::ByteView request, base::Duration wait) {
  TRY(conn.Write(request));
  // Fixed once for the whole wait, so a stream of unusable datagrams cannot prolong it.
  const base::TimePoint deadline = base::Now() + wait;
  base::Bytes buf(wire::kReceiveBufferSize);
  while (base::Now() < deadline) {
    if (base::Error err = token.Err()) return err;
    TRY(conn.SetReadDeadline(deadline));
    auto n = conn.Read(buf, token);
    if (!n) {
      if (base::Is(n.error(), net::ErrTimeout)) break;
      // A read ended by cancellation reports the token's error, not that of the socket.
      if (token.Cancelled()) return token.Err();
      return n.error();
    }
    auto msg = wire::Open(wire::kServiceBootstrap, base::ByteView(buf.data(), *n), key);
    if (!msg) continue;
    return Reply{msg->type, base::Bytes(msg->payload.begin(), msg->payload.end())};
  }
  return ErrBootstrapTimeout;
}

}  // namespace internal

namespace {

base::Result<base::Bytes> SealBootstrap(std::uint8_t type, base::ByteView body,
                                        const crypto::HmacSha256Key& key) {
  return wire::Seal(wire::kServiceBootstrap, type, {body}, key);
}

}  // namespace

namespace internal {

// Tries until it gets a roster, a final refusal or a cancelled token; timeout limits a single
// attempt, not the whole call. Join mode only joins and create mode only creates. Any other mode
// starts with create, turns to join when the room exists, and can turn back if joining does not
// work.
base::Result<Registration> registerMember(const base::Token& token, net::UDPConn& conn,
                                          const std::string& label, const crypto::HmacSha256Key& key,
                                          base::Duration timeout, const wire::PublicKey& pub,
                                          std::string_view mode) {
  // A timeout of 300 ms is used as it is; 2000 ms is cut to 700 ms, and zero or less also gives
  // 700 ms.
  const base::Duration wait = timeout > base::Duration::zero() && timeout < kMaxAttemptWait
                                  ? timeout
                                  : base::Duration(kMaxAttemptWait);
  bool join = mode == kModeJoin;
  base::Error last;
  const std::string room_for_log = LabelForLog(label);
  for (int attempt = 0;; ++attempt) {
    // The one exit for a cancelled token; it adds the last real failure, if there was one, to the
    // token's error.
    if (base::Error err = token.Err()) {
      if (last) return base::Errorf(kFormatRegistrationLast, err, last);
      return base::Errorf(kFormatRegistration, err);
    }
    const std::string_view via = join ? kViaJoin : kViaCreate;
    base::Bytes body;
    if (join) {
      body = wire::JoinPayload(label, pub);
    } else {
      TRY_ASSIGN(body, wire::CreatePayload(label, pub));
    }
    const std::uint8_t type = join ? wire::kMsgJoin : wire::kMsgCreate;
    const std::uint8_t expected = join ? wire::kMsgJoined : wire::kMsgCreated;
    TRY_ASSIGN(base::Bytes request, SealBootstrap(type, body, key));

    const base::TimePoint sent_at = base::Now();
    auto reply = internal::exchange(token, conn, key, request, wait);
    // An exchange cut short by the caller's token says nothing about the
    // server; the last real failure stays the one worth reporting.
    if (!reply && token.Cancelled()) continue;
    if (!reply) {
      // A send that fails at once (no route, a firewall refusing it) must not
      // turn the retries into a busy loop: every attempt takes its full wait.
      base::SleepFor(token, wait - (base::Now() - sent_at));
      last = reply.error();
      // True for attempts 3, 7 and 11, counted from zero.
      if (attempt % kRetryLogEvery == kRetryLogEvery - 1) {
        base::log::Warn("bootstrap registration retry",
                        {{"via", via}, {"room", room_for_log}, {"err", last}});
      }
      // In automatic mode an unanswered join goes back to create after an odd attempt. If create
      // is refused at attempt 0 and the join at attempt 1 gets no answer, attempt 2 creates again,
      // which helps when the room has vanished meanwhile.
      if (mode != kModeJoin && join && attempt % 2 == 1) join = false;
      continue;
    }
    if (reply->type == expected) {
      auto roster = wire::ParseRoster(reply->body);
      if (roster) return Registration{via, std::move(*roster)};
      last = roster.error();
    } else if (reply->type == wire::kMsgReject) {
      // A rejection without a body counts as reason 0 instead of reading past its end.
      const std::uint8_t reason = reply->body.empty() ? 0 : reply->body[0];
      const std::string text = wire::ErrorText(reason);
      last = base::Errorf(kFormatRejected, via, text);
      base::log::Info("bootstrap registration rejected",
                      {{"via", via}, {"room", room_for_log}, {"reason", text}});
      if (reason == wire::kReasonRoomFull) return ErrRoomFull;
      if (reason == wire::kReasonTooManyRooms) return ErrTooManyRooms;
      if (!join && reason == wire::kReasonRoomExists) {
        if (mode == kModeCreate) return ErrRoomExists;
        // The server has just answered, so the join follows at once, without the pause below.
        join = true;
        continue;
      }
    } else {
      last = base::Errorf(kFormatUnexpectedType, reply->type);
    }
    if (reply->type != wire::kMsgReject) {
      base::log::Warn("bootstrap registration reply unusable",
                      {{"via", via}, {"room", room_for_log}, {"err", last}});
    }
    // A rejection that is not final, a roster that does not parse and a
    // reply of the wrong type are all taken alike: a broken or hostile
    // server must not turn the retries into a flood of requests.
    if (mode != kModeJoin) join = false;
    base::SleepFor(token, kRejectPause);
  }
}

}  // namespace internal

namespace {

// The room's creator as the server names it, shown as peers are in the
// engine's records (the first bytes of the key); empty when it names nobody.
std::string CreatorForLog(const wire::Roster& roster) {
  if (!roster.Creator) return {};
  return base::HexEncode(base::ByteView(roster.Creator->data(), kCreatorLogBytes));
}

// Waits for no answer. The message goes out twice, 15 ms apart, since a datagram may be lost.
void SendLeave(net::UDPConn& conn, const std::string& label, const wire::Identifier& self,
               const crypto::HmacSha256Key& key) {
  auto request = SealBootstrap(wire::kMsgLeave, wire::PeerPayload(label, self), key);
  if (!request) return;
  for (int i = 0; i < kLeaveCopies; ++i) {
    if (i > 0) std::this_thread::sleep_for(kLeaveGap);
    (void)conn.Write(*request);
  }
}

}  // namespace

base::Result<internal::Registration> RoomSession::registerOnNodes(const base::Token& token,
                                                                  const SessionOptions& o,
                                                                  const wire::PublicKey& pub) {
  multiNode_ = true;
  const std::vector<Node> ranked = RankNodes(o.Nodes, wire::RoomID(room_));
  // The order to try: the room's ranking, with a node just lost put last.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    if (ranked[i].Bootstrap != o.AvoidNode) order.push_back(i);
  }
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    if (ranked[i].Bootstrap == o.AvoidNode) order.push_back(i);
  }
  base::Error last;
  for (;;) {
    for (std::size_t i : order) {
      if (base::Error err = token.Err()) {
        if (last) return base::Errorf(kFormatRegistrationLast, err, last);
        return base::Errorf(kFormatRegistration, err);
      }
      const Node& node = ranked[i];
      std::unique_ptr<net::UDPConn> conn;
      if (auto addr = net::ResolveUDP4(node.Bootstrap, token); !addr) {
        last = base::Errorf(kFormatResolve, addr.error());
      } else if (auto dialed = net::UDPConn::Dial(*addr); !dialed) {
        last = base::Errorf(kFormatDial, dialed.error());
      } else {
        conn = std::move(*dialed);
      }
      if (!conn) {
        // A node whose name does not resolve is skipped too, at the pace of
        // a registration attempt.
        base::SleepFor(token, kMaxAttemptWait);
        continue;
      }
      // The node's share of the wait: a node that answers nothing in it is
      // skipped, as every member of the room skips it.
      auto reg = internal::registerMember(token.WithTimeout(kNodeWait), *conn, room_, *mac_,
                                          o.BootstrapTimeout, pub, o.Mode);
      if (reg) {
        boot_ = std::move(conn);
        node_ = node;
        better_.assign(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(i));
        return reg;
      }
      if (token.Cancelled()) continue;  // reported at the top of the loop
      // A room that exists or is full there is the room's answer; a node
      // with no room left for a new one is as good as absent.
      if (base::Is(reg.error(), ErrRoomFull) || base::Is(reg.error(), ErrRoomExists)) return reg.error();
      last = reg.error();
      base::log::Warn(kLogNodeSkipped,
                      {{"room", LabelForLog(room_)}, {"node", node.Bootstrap}, {"err", last}});
    }
  }
}

base::Result<std::unique_ptr<RoomSession>> OpenRoomSession(const base::Token& token, SessionOptions o) {
  if (o.StaticPublic.size() != wire::kKeySize) return ErrBadStaticKey;
  if (o.Nodes.size() <= 1 &&
      (o.Nodes.empty() ? o.BootstrapAddr.empty() || o.RelayAddr.empty()
                       : o.Nodes.front().Bootstrap.empty() || o.Nodes.front().Relay.empty())) {
    return ErrAddressesRequired;
  }
  wire::PublicKey pub;
  std::copy(o.StaticPublic.begin(), o.StaticPublic.end(), pub.begin());

  std::unique_ptr<RoomSession> s(new RoomSession());
  s->room_ = wire::ServerRoom(o.RoomKey);
  s->roomKey_ = base::ToBytes(s->room_);
  s->mac_ = std::make_unique<crypto::HmacSha256Key>(s->roomKey_);

  internal::Registration reg;
  if (o.Nodes.size() > 1) {
    TRY_ASSIGN(reg, s->registerOnNodes(token, o, pub));
  } else {
    s->node_ = o.Nodes.empty() ? Node{o.BootstrapAddr, o.RelayAddr} : o.Nodes.front();
    auto boot_addr = net::ResolveUDP4(s->node_.Bootstrap, token);
    if (!boot_addr) return base::Errorf(kFormatResolve, boot_addr.error());
    auto boot = net::UDPConn::Dial(*boot_addr);
    if (!boot) return base::Errorf(kFormatDial, boot.error());
    s->boot_ = std::move(*boot);  // closed by the session's destructor on every failure below
    TRY_ASSIGN(
        reg, internal::registerMember(token, *s->boot_, s->room_, *s->mac_, o.BootstrapTimeout, pub, o.Mode));
  }
  s->self_ = reg.roster.Self;

  auto relay = relay::Client::Dial(s->node_.Relay, s->roomKey_);
  if (!relay) {
    SendLeave(*s->boot_, s->room_, s->self_, *s->mac_);
    return relay.error();
  }
  s->relay_ = std::move(*relay);
  auto bound = s->relay_->Bind(token.WithTimeout(kBindTimeout), reg.roster.Token);
  if (!bound) {
    (void)s->relay_->Close();
    SendLeave(*s->boot_, s->room_, s->self_, *s->mac_);
    return bound.error();
  }

  s->external_ = bound->Addr.valid() ? bound->Addr.ToString() : "";
  s->created_ = reg.via == kViaCreate;
  if (s->multiNode_) {
    base::log::Info("room session open", {{"via", reg.via},
                                          {"room", LabelForLog(s->room_)},
                                          {"self", base::HexEncode(s->self_)},
                                          {"observed", s->external_},
                                          {"peers", reg.roster.Peers.size()},
                                          {"creator", CreatorForLog(reg.roster)},
                                          {"node", s->node_.Bootstrap}});
  } else {
    base::log::Info("room session open", {{"via", reg.via},
                                          {"room", LabelForLog(s->room_)},
                                          {"self", base::HexEncode(s->self_)},
                                          {"observed", s->external_},
                                          {"peers", reg.roster.Peers.size()},
                                          {"creator", CreatorForLog(reg.roster)}});
  }
  s->initialRoster_ = std::move(reg.roster);
  s->onRoster_ = std::move(o.OnRoster);
  s->onHeartbeatLost_ = std::move(o.OnHeartbeatLost);
  s->onRegisteredAgain_ = std::move(o.OnRegisteredAgain);
  s->onRegistrationRefused_ = std::move(o.OnRegistrationRefused);
  s->pub_ = pub;
  s->recheck_ = o.NodeRecheckInterval > base::Duration::zero() ? o.NodeRecheckInterval
                                                               : base::Duration(kNodeRecheckInterval);
  s->bootstrapTimeout_ = o.BootstrapTimeout;
  s->lostAfter_ = o.RegistrationLostAfter > base::Duration::zero() ? o.RegistrationLostAfter
                  : s->multiNode_                                  ? base::Duration(kNodeLostAfter)
                                  : base::Duration(kDefaultRegistrationLostAfter);
  const base::Duration interval =
      o.SyncInterval > base::Duration::zero() ? o.SyncInterval : base::Duration(kDefaultSyncInterval);
  const base::Duration period =
      o.FullSyncPeriod > base::Duration::zero() ? o.FullSyncPeriod : base::Duration(kDefaultFullSyncPeriod);
  RoomSession* raw = s.get();
  s->sync_ = std::jthread(
      [raw, interval, period](const std::stop_token& st) { raw->syncLoop(st, interval, period); });
  return s;
}

void RoomSession::RequestSync() {
  {
    std::lock_guard lock(syncMu_);
    // Set under the lock so that the loop cannot miss it between testing the flag and going to
    // sleep. Several requests before the next exchange merge into one.
    syncSoon_ = true;
  }
  syncWake_.notify_one();
}

void RoomSession::syncLoop(const std::stop_token& stop, base::Duration interval, base::Duration full_period) {
  const base::Token stopped = base::Token::FromStopToken(stop);
  base::TimePoint last_full = base::Now();
  base::TimePoint last_exchange = base::Now();
  base::TimePoint last_roster = base::Now();
  base::TimePoint next = base::Now() + interval;
  base::TimePoint next_recheck = base::Now() + recheck_;
  base::Bytes body = wire::PeerPayload(room_, self_);
  for (;;) {
    bool early = false;
    {
      std::unique_lock lock(syncMu_);
      early = syncWake_.wait_until(lock, stop, next, [&] { return syncSoon_; });
      if (stop.stop_requested()) break;
      if (early) {
        // Too soon after the last exchange: the request is kept and the
        // wait goes on until the gap has passed.
        const base::TimePoint soonest = last_exchange + kEarlySyncGap;
        if (base::Now() < soonest) {
          syncWake_.wait_until(lock, stop, soonest, [] { return false; });
          if (stop.stop_requested()) break;
        }
        syncSoon_ = false;
      }
    }
    const base::TimePoint now = base::Now();
    if (!early || now >= next) {
      // Missed ticks are skipped, not run in a burst.
      next += interval;
      if (next <= now) next = now + interval;
    }
    last_exchange = now;

    std::uint8_t type = wire::kMsgHeartbeat;
    if (now - last_full >= full_period) {
      type = wire::kMsgSync;
      last_full = now;
    }
    auto request = SealBootstrap(type, body, *mac_);
    if (!request) continue;
    auto reply = internal::exchange(stopped.WithTimeout(kSyncWait), *boot_, *mac_, *request, kSyncWait);
    if (stopped.Cancelled()) break;
    if (reply && (reply->type == wire::kMsgSyncRoster || reply->type == wire::kMsgHeartbeatRoster)) {
      if (auto roster = wire::ParseRoster(reply->body)) {
        last_roster = base::Now();
        relay_->SetToken(roster->Token);
        if (onRoster_) onRoster_(*roster);
        if (!better_.empty() && base::Now() >= next_recheck) {
          next_recheck = base::Now() + recheck_;
          if (betterNodeAnswers(stopped)) {
            if (onRegistrationRefused_) onRegistrationRefused_(base::Error(ErrBetterNodeBack));
            break;
          }
        }
        continue;
      }
    }
    // The server says it does not know this member (it restarted, or expired
    // us): no point waiting. Anything else counts only once nothing has
    // worked for a long while, since single exchanges get lost on bad links.
    const bool unknown = reply && reply->type == wire::kMsgReject && !reply->body.empty() &&
                         reply->body[0] == wire::kReasonUnknownMember;
    if (!unknown && base::Now() - last_roster < lostAfter_) continue;
    base::log::Warn(kLogRegistrationLost, {{"room", LabelForLog(room_)},
                                           {"reason", unknown ? "unknown member" : "no answer"},
                                           {"silent", base::Now() - last_roster}});
    if (onHeartbeatLost_) onHeartbeatLost_();
    if (!registerAgain(stopped)) break;
    body = wire::PeerPayload(room_, self_);
    last_roster = last_full = last_exchange = base::Now();
    next = last_exchange + interval;
  }
}

bool RoomSession::registerAgain(const base::Token& stopped) {
  // With several nodes the room does not wait for this one for long: its
  // members meet again on the next.
  const base::Token limit = multiNode_ ? stopped.WithTimeout(kNodeWait) : stopped;
  auto reg = internal::registerMember(limit, *boot_, room_, *mac_, bootstrapTimeout_, pub_, kModeReregister);
  if (!reg) {
    if (stopped.Cancelled()) return false;
    if (multiNode_ && !base::Is(reg.error(), ErrRoomFull)) {
      base::log::Warn(kLogNodeSkipped,
                      {{"room", LabelForLog(room_)}, {"node", node_.Bootstrap}, {"err", reg.error()}});
      if (onRegistrationRefused_) onRegistrationRefused_(base::Error(ErrNodeLost));
      return false;
    }
    // Only a final refusal ends the registration loop without the token.
    base::log::Error(kLogRegistrationRefused, {{"room", LabelForLog(room_)}, {"err", reg.error()}});
    if (onRegistrationRefused_) onRegistrationRefused_(reg.error());
    return false;
  }
  const bool changed = reg->roster.Self != self_;
  self_ = reg->roster.Self;
  // The relay learns the registration's address from a bind with its token;
  // the answer goes to whoever receives on the relay client (the engine).
  relay_->SetToken(reg->roster.Token);
  (void)relay_->Ping();
  base::log::Info(kLogRegisteredAgain, {{"via", reg->via},
                                        {"room", LabelForLog(room_)},
                                        {"self", base::HexEncode(self_)},
                                        {"self_changed", changed},
                                        {"peers", reg->roster.Peers.size()},
                                        {"creator", CreatorForLog(reg->roster)}});
  if (onRegisteredAgain_) onRegisteredAgain_(reg->roster, changed);
  return true;
}

void RoomSession::Close() {
  // A second call, such as the destructor's after an explicit Close, does nothing.
  std::call_once(closeOnce_, [this] {
    if (sync_.joinable()) {
      // The stop request ends the loop's waits, and the expired deadline ends a pending read, so
      // the join does not have to sit out a full exchange.
      sync_.request_stop();
      (void)boot_->SetReadDeadline(base::Now());
      sync_.join();
      (void)boot_->SetReadDeadline(std::nullopt);
    }
    // Sent after the join, when the sync thread can no longer replace self_ or use the socket.
    SendLeave(*boot_, room_, self_, *mac_);
    if (relay_) (void)relay_->Close();
    (void)boot_->Close();
  });
}

RoomSession::~RoomSession() {
  if (relay_) {
    Close();
  } else if (boot_) {
    (void)boot_->Close();  // never opened: nothing to leave
  }
}

namespace internal {

bool probe(const base::Token& token, std::string_view addr, base::Duration timeout, bool need_room) {
  if (addr.empty()) return false;
  auto resolved = net::ResolveUDP4(addr, token);
  if (!resolved) return false;
  auto conn = net::UDPConn::Dial(*resolved);
  if (!conn) return false;

  std::uint8_t label_bytes[8];
  wire::PublicKey key;
  if (base::CryptoRandom(label_bytes) || base::CryptoRandom(key)) return false;
  const std::string label = std::string(kProbeLabelPrefix) + base::HexEncode(label_bytes);
  const crypto::HmacSha256Key mac_key(base::AsBytes(label));

  if (timeout <= base::Duration::zero()) timeout = kDefaultProbeTimeout;
  const base::Token limited = token.WithTimeout(timeout);
  const base::Duration half = timeout / 2;
  const base::Duration wait = half >= kMinProbeAttemptWait ? half : timeout;

  auto body = wire::CreatePayload(label, key);
  if (!body) return false;
  auto request = SealBootstrap(wire::kMsgCreate, *body, mac_key);
  if (!request) return false;
  for (int i = 0; i < kProbeAttempts; ++i) {
    if (limited.Cancelled()) return false;
    auto reply = internal::exchange(limited, **conn, mac_key, *request, wait);
    if (!reply) continue;
    if (reply->type == wire::kMsgCreated) {
      if (auto roster = wire::ParseRoster(reply->body)) SendLeave(**conn, label, roster->Self, mac_key);
      return true;
    }
    if (reply->type == wire::kMsgReject) return !need_room;
  }
  return false;
}

}  // namespace internal

bool ProbeServer(const base::Token& token, std::string_view addr, base::Duration timeout) {
  return internal::probe(token, addr, timeout, false);
}

bool RoomSession::betterNodeAnswers(const base::Token& stopped) {
  for (const Node& node : better_) {
    // Only a node that makes rooms again is worth moving to: one that
    // refuses them (too many rooms) would send the room straight back.
    if (internal::probe(stopped, node.Bootstrap, kNodeProbeTimeout, true)) {
      base::log::Info(kLogNodeBetter,
                      {{"room", LabelForLog(room_)}, {"from", node_.Bootstrap}, {"to", node.Bootstrap}});
      return true;
    }
  }
  return false;
}

}  // namespace nat
