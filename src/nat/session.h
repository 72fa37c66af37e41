// A member's registration in one room of the bootstrap server: create or
// join, the relay bind, and the sync task that keeps the registration alive
// and delivers roster changes. Also ProbeServer, a one-shot check whether a
// bootstrap server answers at all.
//
// Not for: what the members exchange with each other (the mesh engine).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/hash.h"
#include "nat/nodes.h"
#include "net/udp.h"
#include "relay/client.h"
#include "wire/messages.h"

namespace nat {

struct SessionOptions {
  std::string BootstrapAddr;                          // host:port
  std::string RelayAddr;                              // host:port
  std::string RoomKey;                                // becomes the server room label
  base::Bytes StaticPublic;                           // 32 bytes
  base::Duration BootstrapTimeout{};                  // <= 0: 2 s; each attempt waits at most 700 ms
  std::string Mode;                                   // "create", "join", anything else: automatic
  base::Duration FullSyncPeriod{};                    // <= 0: 5 s
  base::Duration SyncInterval{};                      // <= 0: 1.5 s
  std::function<void(const wire::Roster&)> OnRoster;  // on the sync task
  // The registration counts as lost (no roster for RegistrationLostAfter,
  // or the server no longer knows the member); the session registers again
  // by itself, on the same sockets, while the relay client keeps working.
  std::function<void()> OnHeartbeatLost;  // on the sync task
  // Registered again after a loss: the new roster, and whether the server
  // gave another member identifier than before (then every peer drops the
  // tunnels it had with the old one).
  std::function<void(const wire::Roster&, bool self_changed)> OnRegisteredAgain;  // on the sync task
  // Registering again met a final refusal (room full, too many rooms): the
  // session stops syncing and the caller should end it.
  // With several nodes it also reports a change of node: ErrNodeLost or
  // ErrBetterNodeBack (the caller opens a new session).
  std::function<void(const base::Error&)> OnRegistrationRefused;  // on the sync task
  base::Duration RegistrationLostAfter{};                         // <= 0: 15 s (6 s with several nodes)
  // The service's nodes (DiscoverNodes). With more than one the session
  // ranks them for the room and registers with the first that answers
  // (nat/nodes.h); BootstrapAddr and RelayAddr are then not used.
  std::vector<Node> Nodes;
  // The bootstrap address of a node the caller just lost: tried last.
  std::string AvoidNode;
  // How often a session on a node below the room's first asks the better
  // ones whether they take rooms again; <= 0: 30 s.
  base::Duration NodeRecheckInterval{};
};

namespace internal {
struct Registration;
}  // namespace internal

class RoomSession {
 public:
  ~RoomSession();
  RoomSession(const RoomSession&) = delete;
  RoomSession& operator=(const RoomSession&) = delete;

  bool CreatedRoom() const { return created_; }
  // The node the session registered with (the given addresses with one).
  const Node& CurrentNode() const { return node_; }
  const std::string& External() const { return external_; }
  base::ByteView RoomKey() const { return roomKey_; }
  const std::string& Label() const { return room_; }
  const wire::Roster& InitialRoster() const { return initialRoster_; }
  relay::Client& Relay() { return *relay_; }
  void SetRTTHandler(relay::Client::RTTHandler handler) { relay_->SetRTTHandler(std::move(handler)); }
  [[nodiscard]] base::Error PingRelay() { return relay_->Ping(); }
  // Asks the sync task for a roster now instead of at its next tick: for a
  // member that has just heard of a peer whose address it does not know
  // yet. Requests closer together than kEarlySyncGap to the last exchange
  // wait for that gap, so a burst of them costs one exchange. Any thread.
  void RequestSync();

  // Stops the sync task, sends leave twice, closes the relay client and the
  // bootstrap socket. Acts once; must not be called from the callbacks.
  void Close();

 private:
  friend base::Result<std::unique_ptr<RoomSession>> OpenRoomSession(const base::Token&, SessionOptions);
  RoomSession() = default;
  // With several nodes: registers on the first of the room's nodes that
  // answers, keeping its socket and the nodes ranked above it.
  base::Result<internal::Registration> registerOnNodes(const base::Token& token, const SessionOptions& o,
                                                       const wire::PublicKey& pub);
  void syncLoop(const std::stop_token& stop, base::Duration interval, base::Duration full_period);
  // Registers again on the bootstrap socket until it succeeds, the session
  // closes or a final refusal comes; false when syncing must end.
  bool registerAgain(const base::Token& stopped);
  // With several nodes: true when a node the room ranks above this one
  // registers rooms again.
  bool betterNodeAnswers(const base::Token& stopped);
  void sendLeave();

  std::unique_ptr<net::UDPConn> boot_;
  Node node_;
  bool multiNode_ = false;
  base::Duration recheck_{};
  std::vector<Node> better_;  // ranked above node_, best first
  std::unique_ptr<relay::Client> relay_;
  std::string room_;
  base::Bytes roomKey_;
  std::unique_ptr<crypto::HmacSha256Key> mac_;  // roomKey_, keyed once
  wire::Identifier self_{};                     // changed only by the sync task; read by Close after it ended
  std::string external_;
  bool created_ = false;
  wire::Roster initialRoster_;
  std::function<void(const wire::Roster&)> onRoster_;
  std::function<void()> onHeartbeatLost_;
  std::function<void(const wire::Roster&, bool)> onRegisteredAgain_;
  std::function<void(const base::Error&)> onRegistrationRefused_;
  wire::PublicKey pub_{};
  base::Duration bootstrapTimeout_{};
  base::Duration lostAfter_{};
  std::mutex syncMu_;  // guards syncSoon_
  std::condition_variable_any syncWake_;
  bool syncSoon_ = false;
  std::jthread sync_;
  std::once_flag closeOnce_;
};

// Registers with the bootstrap server (retrying until the token ends or the
// server gives a final answer), binds the relay client, logs "room session
// open" and starts the sync task.
[[nodiscard]] base::Result<std::unique_ptr<RoomSession>> OpenRoomSession(const base::Token& token,
                                                                         SessionOptions options);

// True when the bootstrap server at `addr` answered a probe within `timeout`
// (1.5 s when not positive).
[[nodiscard]] bool ProbeServer(const base::Token& token, std::string_view addr, base::Duration timeout);

// What log records show of a room label: a label derived from a password
// ("qiv-" keys) is a credential, so only its first hex digits appear.
std::string LabelForLog(std::string_view label);

namespace internal {
struct Reply {
  std::uint8_t type = 0;
  base::Bytes body;
};
// Sends `request` once on the connected socket and waits up to `wait` for an
// envelope of this room; others are ignored. ErrBootstrapTimeout when none.
struct Registration {
  std::string_view via;  // "create" or "join"
  wire::Roster roster;
};
// The registration loop: create or join (by mode) until the server answers
// for good or the token ends.
base::Result<Registration> registerMember(const base::Token& token, net::UDPConn& conn,
                                          const std::string& label, const crypto::HmacSha256Key& key,
                                          base::Duration timeout, const wire::PublicKey& pub,
                                          std::string_view mode);
base::Result<Reply> exchange(const base::Token& token, net::UDPConn& conn, const crypto::HmacSha256Key& key,
                             base::ByteView request, base::Duration wait);
// ProbeServer; with `need_room`, true only when the server made the probe's
// room (a refusal means it answers but takes no new room).
bool probe(const base::Token& token, std::string_view addr, base::Duration timeout, bool need_room);
}  // namespace internal

}  // namespace nat
