// The outer loop of a mesh run: keys, the device and its reader, then one
// room session and one engine per connection attempt, with growing delays
// between failed attempts. The device lives for the whole run; sessions and
// engines come and go.
#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "client/client.h"
#include "client/internal/device.h"
#include "client/internal/engine.h"
#include "nat/constants.h"
#include "nat/nodes.h"
#include "nat/session.h"
#include "tap/filter.h"

namespace client {

namespace {

void report(const RunOptions& opts, Status s) {
  if (opts.OnStatus) opts.OnStatus(s);
}

// True when the delay passed, false when the token ended it.
bool wait(const base::Token& token, base::Duration d) { return base::SleepFor(token, d); }

// The bootstrap server's refusals that no retry can change.
bool isFinalRefusal(const base::Error& err) {
  return base::Is(err, nat::ErrRoomExists) || base::Is(err, nat::ErrRoomFull) ||
         base::Is(err, nat::ErrTooManyRooms);
}

// Where the room session's callbacks find the engine of their session. A
// roster that arrives before the engine exists is dropped (the initial
// roster is applied when it starts); an ending (a final refusal while
// registering again) is remembered, so an engine stored afterwards ends at
// once.
class EngineHolder {
 public:
  std::shared_ptr<meshEngine> get() {
    std::lock_guard lock(mu_);
    return engine_;
  }
  void set(const std::shared_ptr<meshEngine>& engine) {
    base::Error ended;
    {
      std::lock_guard lock(mu_);
      engine_ = engine;
      ended = ended_;
    }
    if (engine && ended) engine->endWith(ended);
  }
  void end(const base::Error& err) {
    std::shared_ptr<meshEngine> engine;
    {
      std::lock_guard lock(mu_);
      ended_ = err;
      engine = engine_;
    }
    if (engine) engine->endWith(err);
  }

 private:
  std::mutex mu_;  // guards engine_ and ended_; never nested with another lock
  std::shared_ptr<meshEngine> engine_;
  base::Error ended_;
};

void readTAP(tap::Device& filtered, FrameQueue& frames, const base::Token& token) {
  // Kept for the run: the frames' buffers are reused from batch to batch
  // whenever the engine sends them on this thread.
  std::vector<base::Bytes> batch;
  for (;;) {
    auto n = filtered.ReadFrames(token, batch);
    if (!n || !frames.Deliver(std::span(batch.data(), *n), token)) {
      frames.Close();
      return;
    }
  }
}

// The device and its reader, torn down in the reverse order of building:
// closing the device ends a blocked read, closing the queue ends a reader
// blocked on a full queue, and only then is the reader joined.
struct DeviceSide {
  std::shared_ptr<tap::Device> dev;
  std::shared_ptr<tap::Device> filtered;
  std::shared_ptr<FrameQueue> frames = std::make_shared<FrameQueue>();
  base::CancelCallback closer;
  std::thread reader;

  void startReader(const base::Token& token) {
    if (reader.joinable()) return;
    reader = std::thread([f = filtered, q = frames, token] { readTAP(*f, *q, token); });
  }
  ~DeviceSide() {
    closer = base::CancelCallback();
    if (dev) (void)dev->Close();
    frames->Close();
    if (reader.joinable()) reader.join();
  }
};

base::Error runMesh(const base::Token& token, const config::Config& cfg, const RunOptions& opts) {
  TRY_ASSIGN(config::Key psk, cfg.PSK());
  TRY_ASSIGN(crypto::KeyPair local, LoadStatic(cfg));
  TRY_ASSIGN(std::optional<config::Key> pinned_key, cfg.PeerStatic());
  std::optional<Key32> pinned;
  if (pinned_key) {
    pinned.emplace();
    std::copy_n(pinned_key->data(), kKeySize, pinned->begin());
  }

  report(opts, StatusConnecting);
  const tap::Config device_config{cfg.TAP.Name, cfg.TAP.CIDR, cfg.TAP.MTU};
  auto opened = opts.DeviceFactory ? opts.DeviceFactory(device_config) : openDefaultDevice(device_config);
  if (!opened) return opened.error();
  if (!*opened) return ErrNoDevice;

  DeviceSide side;
  side.dev = std::shared_ptr<tap::Device>(std::move(*opened));
  side.closer = token.OnCancel([dev = side.dev] { (void)dev->Close(); });
  std::vector<std::uint16_t> ports;
  std::copy_if(cfg.TAP.Ports.begin(), cfg.TAP.Ports.end(), std::back_inserter(ports),
               [](std::uint16_t p) { return p != 0; });
  // The wrapper refers to the raw device; its deleter keeps that alive.
  side.filtered = std::shared_ptr<tap::Device>(tap::NewFiltered(*side.dev, ports).release(),
                                               [keep = side.dev](tap::Device* f) { delete f; });
  if (!cfg.AutoRole) side.startReader(token);

  const std::string public_hex = base::HexEncode(local.Public);
  base::log::Info(
      kLogTapReady,
      {{"name", side.dev->Name()}, {"cidr", cfg.TAP.CIDR}, {"mtu", side.dev->MTU()}, {"public", public_hex}});

  int slot = 0;
  // The room's creator as the server first named it in this run, kept over
  // what later sessions are told (see EngineSetup::creator).
  std::optional<Key32> creator;
  int attempts = 0;
  bool registered = false;
  // A node the last session lost: the next attempt tries it last.
  std::string avoid_node;
  // Keeps what it found for a while, so that reconnecting asks the
  // resolver nothing new, and never waits long for an SRV record.
  nat::NodeDiscovery discovery;
  for (;;) {
    if (token.Cancelled()) return {};
    report(opts, StatusConnecting);

    auto holder = std::make_shared<EngineHolder>();
    nat::SessionOptions so;
    so.BootstrapAddr = cfg.Bootstrap.Address;
    so.RelayAddr = cfg.Relay.Address;
    // Found again once what the discovery keeps is old, so that a
    // deployment's list of nodes takes effect without a restart; one node
    // is the addresses as given.
    so.Nodes = discovery.Discover(token, {cfg.Bootstrap.Nodes, cfg.Bootstrap.Address, cfg.Relay.Address});
    so.AvoidNode = std::exchange(avoid_node, std::string());
    so.RoomKey = cfg.Identity.Room;
    so.StaticPublic = local.Public;
    so.BootstrapTimeout = cfg.NAT.BootstrapTimeout();
    so.Mode = registered ? std::string(kReconnectMode) : cfg.RoomMode;
    so.FullSyncPeriod = kFullSyncPeriod;
    so.SyncInterval = kSyncInterval;
    so.OnRoster = [holder](const wire::Roster& roster) {
      if (auto engine = holder->get()) engine->applyRoster(roster);
    };
    // A lost registration is mended inside the session: the engine, its
    // tunnels and the relay client carry on meanwhile.
    so.OnHeartbeatLost = [lost = opts.OnConnectionLost] {
      if (lost) lost();
    };
    so.OnRegisteredAgain = [holder, &opts](const wire::Roster& roster, bool self_changed) {
      auto engine = holder->get();
      if (!engine) return;
      // Peers drop the tunnels of a member whose identifier changed.
      if (self_changed) engine->restartHandshakes();
      engine->applyRoster(roster);
      report(opts, engine->connectedCount() > 0 ? StatusConnected : StatusWaiting);
    };
    so.OnRegistrationRefused = [holder](const base::Error& err) { holder->end(err); };

    auto opened_session = nat::OpenRoomSession(token, std::move(so));
    if (!opened_session) {
      if (token.Cancelled()) return {};
      if (isFinalRefusal(opened_session.error())) return opened_session.error();
      ++attempts;
      base::log::Warn(kLogConnectFailed, {{"err", opened_session.error()}});
      if (!wait(token, reconnectBackoff(attempts))) return {};
      continue;
    }
    registered = true;
    std::shared_ptr<nat::RoomSession> session(std::move(*opened_session));

    if (cfg.AutoRole) {
      if (slot == 0) slot = slotFromRoster(session->CreatedRoom(), session->InitialRoster());
      const std::string cidr = slotCIDR(cfg.TAP.CIDR, slot);
      if (base::Error err = tap::SetCIDR(*side.dev, cidr)) {
        base::log::Error(kLogAssignFailed, {{"slot", slot}, {"cidr", cidr}, {"err", err}});
        session->Close();
        return base::Errorf(kFmtAssignAddress, ErrAssignTAPAddress, cidr, err);
      }
      base::log::Info(kLogAddressAssigned,
                      {{"slot", slot}, {"cidr", cidr}, {"created_room", session->CreatedRoom()}});
      if (opts.OnRole) opts.OnRole(slot, cidr);
      if (opts.Voice) opts.Voice->SetLocalPlayer(slot);
      side.startReader(token);
    }

    report(opts, StatusWaiting);
    const bool is_creator = opts.IsCreator ? opts.IsCreator() : session->CreatedRoom();

    EngineSetup setup;
    setup.parent = token;
    setup.cfg = cfg;
    setup.opts = opts;
    setup.transport = std::make_shared<SessionTransport>(session);
    setup.roomKey = base::ToBytes(session->RoomKey());
    setup.localKey = local;
    setup.psk = base::SecretBytes(psk.view());
    setup.pinned = pinned;
    setup.dev = side.dev;
    setup.filtered = side.filtered;
    setup.frames = side.frames;
    setup.isCreator = is_creator;
    setup.creator = creator;
    setup.slot = slot;
    auto engine = std::make_shared<meshEngine>(std::move(setup));
    holder->set(engine);
    engine->attachDirectHandler();
    engine->startVoice();
    engine->applyRoster(session->InitialRoster());
    const base::Error result = engine->run();

    // The engine tears down what it started; the session goes last, once
    // its callbacks can no longer reach the engine.
    // Each step is logged: a stop that hangs says where.
    holder->set(nullptr);
    base::log::Info(kLogClosingTunnels, {{"cancelled", token.Cancelled()}});
    engine->close();
    base::log::Info(kLogLeavingRoom);
    session->Close();
    base::log::Info(kLogRoomLeft);
    // A slot that conflict resolution moved stays this member's for the
    // rest of the run, so that its address does not change back and forth
    // with every reconnection.
    if (cfg.AutoRole) slot = engine->localSlot();
    creator = engine->creatorKey();

    if (base::Is(result, ErrRoomDeletedByCreator) || engine->roomDeleted()) return ErrRoomDeletedByCreator;
    if (isFinalRefusal(result)) return base::Error(result);
    if (token.Cancelled()) return {};
    // A change of node: the room meets on the next node (or the better one)
    // at once; the other members do the same by the same rule.
    if (base::Is(result, nat::ErrNodeLost) || base::Is(result, nat::ErrBetterNodeBack)) {
      if (base::Is(result, nat::ErrNodeLost)) avoid_node = session->CurrentNode().Bootstrap;
      base::log::Info(kLogSessionStopped, {{"err", result}});
      attempts = 0;
      continue;
    }
    base::log::Warn(kLogSessionStopped, {{"err", result}});
    if (!wait(token, reconnectBackoff(1))) return {};
    attempts = 1;
  }
}

}  // namespace

base::Result<crypto::KeyPair> LoadStatic(const config::Config& cfg) {
  TRY_ASSIGN(std::optional<config::Key> priv, cfg.StaticPrivate());
  if (priv) {
    TRY_ASSIGN(base::Bytes pub, crypto::PublicFromPrivate(priv->view()));
    crypto::KeyPair pair(base::SecretBytes(priv->view()), std::move(pub));
    TRY(pair.complete());
    return pair;
  }
  TRY_ASSIGN(crypto::KeyPair pair, crypto::GenerateKey());
  TRY(pair.complete());
  base::log::Info(kLogGeneratedKey, {{"public", base::HexEncode(pair.Public)}});
  return pair;
}

base::Error Run(const base::Token& token, const config::Config& cfg) {
  return runMesh(token, cfg, RunOptions{});
}

base::Error RunWithOptions(const base::Token& token, const config::Config& cfg, const RunOptions& opts) {
  return runMesh(token, cfg, opts);
}

}  // namespace client
