// The mesh engine's entry points: one mesh run per room turns the room of the
// rendezvous service into one virtual Ethernet segment. A run owns its
// device for its whole life, opens a room session per connection attempt,
// runs one engine per open session and reconnects when a session fails.
//
// The console program calls Run; the desktop program calls RunWithOptions
// once per room with callbacks, the shared voice engine and a LiveControl
// handle. Callbacks run on engine threads with no lock of the engine held,
// in the order the engine decided what they report; still, a callback
// records what changed and returns, since the engine thread that calls it
// waits for it.
//
// Not for: the peers, handshakes and data path (internal/engine.h). What
// voice and the window see of a run (status, peer snapshots, the voice
// interface) is client/api.h, which needs none of this.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/result.h"
#include "base/time.h"
#include "client/api.h"
#include "client/constants.h"
#include "config/config.h"
#include "crypto/keys.h"
#include "tap/device.h"

namespace client {

class meshEngine;

// A handle through which a user interface sends into a running session
// without knowing the engine. Copies share one state; a default-made handle
// is absent, and every operation on it is safe (not connected).
class LiveControl {
 public:
  using ChatFunc = std::function<base::Error(base::ByteView chat)>;
  using DeleteFunc = std::function<base::Error()>;
  using AnnounceFunc = std::function<void(base::ByteView body)>;

  LiveControl() = default;
  static LiveControl New();
  explicit operator bool() const { return state_ != nullptr; }

  // True while a session with at least one tunnel is bound.
  bool Connected() const;
  // ErrVivuroNotConnected unless bound; otherwise the broadcast's result.
  base::Error SendChat(base::ByteView chat) const;
  base::Error SendRoomDelete() const;
  // What this node announces of itself (the nickname payload's body): kept
  // for every tunnel that comes up from now on, and sent at once to every
  // peer with a tunnel. Safe at any time, bound or not.
  void SetAnnouncement(base::ByteView body) const;
  // The body last set; none before the first SetAnnouncement.
  std::optional<base::Bytes> Announcement() const;

 private:
  friend class meshEngine;
  friend class LiveControlTestAccess;
  void bind(ChatFunc chat, DeleteFunc del, AnnounceFunc announce) const;
  void clear() const;

  struct State {
    // Guards the operations and the announcement. Taken inside the engine
    // lock (bind and clear happen when the tunnel count moves), never the
    // other way round; the operations themselves run after it is released.
    std::shared_mutex mu;
    ChatFunc sendChat;
    DeleteFunc sendDelete;
    AnnounceFunc sendAnnouncement;
    std::optional<base::Bytes> announcement;
  };
  std::shared_ptr<State> state_;
};

using DeviceFactoryFunc = std::function<base::Result<std::unique_ptr<tap::Device>>(const tap::Config&)>;

// Every member may be absent; an absent callback is not called.
struct RunOptions {
  std::function<void(Status)> OnStatus;
  std::function<void(base::Duration)> OnPing;
  std::shared_ptr<VoiceEngine> Voice;
  VoiceEngine::StateFunc OnVoiceState;
  LiveControl Control;
  DeviceFactoryFunc DeviceFactory;
  std::function<void(const std::string& peer, base::ByteView chat)> OnChat;
  // A room-delete signal from `peer` ended the run. `confirmed`: the server
  // names `peer` as the room's creator; otherwise the server named nobody
  // (a service that does not), and the signal could have come from anyone.
  std::function<void(const std::string& peer, bool confirmed)> OnRoomDeleted;
  std::function<void(int slot, const std::string& cidr)> OnRole;
  // The last working tunnel went away, and not because its peer left the
  // room (a peer that registered again, or this node).
  std::function<void()> OnPeerLost;
  std::function<void()> OnConnectionLost;
  std::function<bool()> IsCreator;
  std::function<void(const std::string& peer, bool direct)> OnPeerTransport;
  std::function<void(const std::vector<PeerSnapshot>&)> OnPeers;
  // `peer` holds or claims this node's own address (without prefix), and
  // this node keeps it all the same (it created the room, the other's
  // address is configured, or it moved for that member once already): at
  // most once per address and session.
  std::function<void(const std::string& peer, const std::string& address)> OnAddressClash;
  // A member that was not in the room when this session began has its
  // first tunnel of the session up.
  std::function<void(const std::string& peer)> OnPeerJoined;
  // A member with which a tunnel was up during this session left the room:
  // the server lists it no more and it fell silent. When its tunnel was the
  // last one, OnPeerLost is not called (this node's connection is fine);
  // the status falls to waiting.
  std::function<void(const std::string& peer)> OnPeerLeft;
  // A nickname payload arrived (`body` as the peer sent it, not checked).
  std::function<void(const std::string& peer, base::ByteView body)> OnNickname;
};

// Block until the run ends: no error when `token` is cancelled, otherwise
// the error that ended it (room deleted, a final registration refusal, the
// first address, a key, configuration or device error).
[[nodiscard]] base::Error Run(const base::Token& token, const config::Config& cfg);
[[nodiscard]] base::Error RunWithOptions(const base::Token& token, const config::Config& cfg,
                                         const RunOptions& opts);

// The configured static key pair, or a fresh one (logged by its public key).
[[nodiscard]] base::Result<crypto::KeyPair> LoadStatic(const config::Config& cfg);

}  // namespace client
