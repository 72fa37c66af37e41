// One engine per open room session: the peer table with its handshakes, the
// learning switch between the device and the peers, the encrypted data path,
// the direct path, the periodic maintenance, the relay ping and the peer
// snapshots. The run (run.cpp) builds it, applies the session's rosters to
// it, calls run() and then close(), which tears down everything the engine
// started.
//
// Threads: the relay receiver (every received datagram, relayed or direct,
// all device writes, relay round trips), the frame pump and the run's device
// reader, never both at once (every frame read from the device: the reader
// sends its batches itself while the pump is idle, FrameQueue), the
// maintenance ticker, short tasks (the relay ping,
// starting and stopping it, starting voice, early handshakes), the room
// session's sync task (rosters), user interface threads (chat and room
// delete through LiveControl) and the voice engine's capture task.
//
// Lock order, outermost first; nothing is ever taken the other way round:
//   closeMu_, held by close() alone, before everything else
//   slotMu_ (a slot claim being judged) > mu_; held while the adapter moves,
//     never while a callback runs or anything is sent
//   mu_ (engine, readers-writer) > meshPeer::mu > LiveControl's lock,
//     tasksMu_, noticeMu_
//   pingMu_ > tasksMu_ and the transport's handler locks; pingMu_ is never
//     nested with mu_ or a peer lock
//   staged_'s lock (frames held for handshakes) > meshPeer::mu; it is never
//     taken with mu_ held
//   meshPeer::sendMu / meshPeer::recvMu are held alone, only around sealing
//   and opening; voiceMu_, limiter's lock and the result latch are leaves.
// No lock of the engine or of a peer is held while sealing, opening or
// sending, and mu_ is never taken for reading twice by one thread.
//
// Callbacks that may reach a user interface (OnStatus, OnPeerLost,
// OnPeerTransport, OnPeers, OnPing, OnRole, OnChat, OnRoomDeleted,
// OnAddressClash, OnPeerJoined, OnPeerLeft, OnNickname) run with no engine or peer lock held. What the engine
// decides under its locks is queued as a notice and delivered, in the order decided, once the locks are
// released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/log.h"
#include "client/client.h"
#include "client/internal/frame_queue.h"
#include "client/internal/mac_table.h"
#include "client/internal/payload.h"
#include "client/internal/probe.h"
#include "client/internal/staging.h"
#include "client/internal/transport.h"
#include "config/config.h"
#include "crypto/hash.h"
#include "crypto/noise.h"
#include "crypto/session.h"
#include "net/address.h"
#include "tap/device.h"
#include "wire/messages.h"

namespace client {

// A broadcast ARP request from `mac` for `ip` itself: an address's own
// announcement of where it lives (announce.cpp).
base::Bytes gratuitousARP(const MAC& mac, const std::array<std::uint8_t, 4>& ip);

struct IdentifierHash {
  std::size_t operator()(const wire::Identifier& id) const noexcept;
};

// The initiator's half of a handshake in progress. Reading an answer
// advances a Noise state even when the answer is forged, so the state is
// never kept: every answer is read by a handshake rebuilt from these inputs
// (the same ephemeral key gives the same first message), and a forged
// answer costs the real one nothing.
struct InitiatorHandshake {
  crypto::HandshakeConfig config;  // with its ephemeral key filled in
  base::Bytes payload;             // the slot announcement sent in msg1
  base::Bytes msg1;
};

// Where a peer's tunnel stands, seen from this node. Only
// meshEngine::moveHandshakeLocked changes it, together with the fields that
// belong to it, the tunnel count and what the run is told.
enum class HandshakeState {
  // No session and no first message of ours out: "connecting".
  kIdle,
  // Our first message is out (`hs`) and retransmitted until it is
  // answered: "handshaking".
  kInitiated,
  // A session (`sess`): the peer counts as connected.
  kEstablished,
  // A session, and a newer one that this node answered (`pendingSess`),
  // held apart until a datagram opens under it or the roster shows the
  // member who asked for it.
  kConfirming,
};

// Where sealed datagrams to a peer go. Only meshEngine::moveDirect changes
// it, and it also writes the record and posts the notice of the change.
enum class DirectState {
  // Through the relay. Probes may propose a candidate address meanwhile;
  // sealed echo requests go there on every probe cycle.
  kRelay,
  // Straight to `directAddr`, which only an authentic sealed datagram from
  // that address put there and which only such datagrams keep fresh.
  kDirect,
};

// What moves a peer's direct path, and so which record a move writes.
enum class DirectMove {
  kConfirmed,     // an authentic sealed datagram arrived from an address
  kSendStale,     // a send found the last such datagram too old
  kTickStale,     // the maintenance tick found it too old
  kSendFailed,    // the direct send failed; the datagram went through the relay
  kReRegistered,  // the peer registered again: its old session is gone
};

// One remote member. Fixed fields are set before the record enters the
// table; the rest are guarded by `mu`.
struct meshPeer {
  meshPeer(const Key32& key, bool is_initiator)
      : staticPub(key), pubHex(client::pubHex(key)), initiator(is_initiator) {}

  bool connected() const {
    return handshake == HandshakeState::kEstablished || handshake == HandshakeState::kConfirming;
  }
  // The direct path is in use and was heard from within the freshness.
  bool directFresh(base::TimePoint now) const {
    return direct == DirectState::kDirect && directAddr && now - lastDirectRecv < kDirectFreshness;
  }

  const Key32 staticPub;
  const std::string pubHex;
  const bool initiator;

  // Guards every field below up to sendMu. Taken after the engine's mu_
  // when both are held.
  std::mutex mu;
  wire::Identifier peerID{};  // zero until a roster or an authentic datagram names it
  std::optional<net::UDPAddr> external;
  bool inRoster = false;
  // A roster listed the peer, or a handshake with it completed: it is no
  // record that a datagram naming a made-up key created, and its expiry
  // is worth a record.
  bool vouched = false;
  base::TimePoint lastSeen{};
  // A roster of this engine listed the key: a member the server knows, not
  // a key that a datagram made up. Only such a member's slot claim can move
  // this node.
  bool listed = false;
  // The first roster this engine applied listed the peer: it was in the
  // room when the session began, so its tunnel coming up is no arrival.
  bool atStart = false;
  // A tunnel was up with the peer during this engine: its going is a leave
  // worth telling, when a roster listed it too (no key that only datagrams
  // name makes a line).
  bool everConnected = false;
  // Its arrival was told (noteArrivalLocked).
  bool arrivalTold = false;
  // When this node's announcement last went to the peer.
  base::TimePoint announcedAt{};
  // The peer's last slot announcement, and this node's established flag of
  // the same exchange, which the claim is judged by. `claimPending`: not
  // judged yet (the peer was not listed when it came).
  int remoteSlot = 0;
  bool remoteEst = false;
  bool remoteFixed = false;
  bool claimLocalEst = false;
  bool claimPending = false;

  // The handshake (moveHandshakeLocked). `hs` is set in kInitiated only;
  // `sess` in kEstablished and kConfirming; `pendingSess` and `pendingID`
  // in kConfirming only. `lastMsg1` and `hsMsg2` are the answer cache of
  // the responder: the last first message answered and its answer, sent
  // again for a retransmission of that message.
  HandshakeState handshake = HandshakeState::kIdle;
  std::shared_ptr<const InitiatorHandshake> hs;
  base::TimePoint hsLastSend{};
  base::Bytes lastMsg1;
  base::Bytes hsMsg2;
  std::shared_ptr<crypto::Session> sess;
  // A session this node answered while `sess` was working. A replayed
  // first message also reads successfully, so the answer is not trusted to
  // replace a working tunnel until a datagram opens under it; until then
  // `sess` keeps sending and both open. `pendingID` is who asked.
  std::shared_ptr<crypto::Session> pendingSess;
  wire::Identifier pendingID{};

  // The direct path (moveDirect). `directAddr` is the confirmed sending
  // address; `candidateAddr` what a probe last proposed, which sealed echo
  // requests test and which never takes the confirmed address's place by
  // itself.
  DirectState direct = DirectState::kRelay;
  std::optional<net::UDPAddr> directAddr;
  base::TimePoint lastDirectRecv{};
  std::optional<net::UDPAddr> candidateAddr;
  std::uint64_t probeNonce = 0;
  std::optional<base::TimePoint> probeSent;
  bool probeAnswered = false;                    // a reply to the probe out was taken up
  std::optional<base::TimePoint> probeBackSent;  // the last probe sent in answer to a request
  base::Duration directRTT{};

  // Serialises sealing with `sess`; held alone, only while sealing.
  std::mutex sendMu;
  // Serialises opening with `sess` and `pendingSess`; held alone.
  std::mutex recvMu;
};

// Datagrams sealed to be sent together (pump.cpp), in the order they were
// sealed, which keeps each peer's datagrams in the order of their payloads.
// The pump keeps one for its life, so the buffers are reused from pass to
// pass; other senders fill one per call.
struct outBatch {
  struct Item {
    std::shared_ptr<meshPeer> peer;
    // A frame sent to the one peer its destination was learnt behind; if
    // that fails it is flooded. Points into the caller's frame, which
    // outlives the flush.
    bool floodOnFailure = false;
    base::ByteView frame;
    std::uint32_t seq = 0;
    std::int64_t time = 0;
    base::Error err;  // set by flushBatch for a datagram that could not be sent
  };
  std::vector<relay::Outgoing> out;  // only the first `size` are in use
  std::vector<Item> items;
  std::size_t size = 0;

  // A batch of frames from the device reads the clock once and each peer's
  // path once (switchOutboundTAPFrames sets `routed`); other senders read
  // both per payload.
  struct Route {
    const meshPeer* peer = nullptr;
    wire::Identifier dest{};
    std::shared_ptr<crypto::Session> session;
    std::optional<net::UDPAddr> direct;
  };
  bool routed = false;
  base::TimePoint now{};
  std::vector<Route> routes;
  // The peer each frame's destination was learnt behind, looked up under
  // one read lock for the batch.
  std::vector<std::shared_ptr<meshPeer>> owners;
};

// Everything an engine is built from, once per open room session.
struct EngineSetup {
  base::Token parent;  // the run's token
  config::Config cfg;
  RunOptions opts;
  std::shared_ptr<Transport> transport;
  base::Bytes roomKey;  // the server room label's bytes
  crypto::KeyPair localKey;
  base::SecretBytes psk;
  std::optional<Key32> pinned;
  std::shared_ptr<tap::Device> dev;       // raw device, for address changes
  std::shared_ptr<tap::Device> filtered;  // game-port filter around dev
  std::shared_ptr<FrameQueue> frames;
  bool isCreator = false;
  // The room's creator as an earlier session of the run learnt it from the
  // server, kept over one that names another (a restarted service names
  // whoever registered first).
  std::optional<Key32> creator;
  int slot = 0;
  // How long a roster peer whose turn it is to start the handshake may stay
  // silent before this node starts one itself; nothing disables that (tests
  // that move every datagram by hand).
  std::optional<base::Duration> eagerHandshake = kEagerHandshakeDelay;
  // How often one kind of warning that outside datagrams cause is written.
  base::Duration warnInterval = kWarnInterval;
};

// Handshake work allowed per sender: a token bucket per member identifier,
// with a bounded number of senders remembered.
class HandshakeLimiter {
 public:
  bool Allow(const wire::Identifier& sender, base::TimePoint now);

 private:
  struct Bucket {
    double tokens = 0;
    base::TimePoint last{};
  };
  std::mutex mu_;  // guards buckets_; a leaf lock
  std::unordered_map<wire::Identifier, Bucket, IdentifierHash> buckets_;
};

class meshEngine : public std::enable_shared_from_this<meshEngine> {
 public:
  explicit meshEngine(EngineSetup setup);
  ~meshEngine();
  meshEngine(const meshEngine&) = delete;
  meshEngine& operator=(const meshEngine&) = delete;

  // Starts the relay receiver, the frame pump and the maintenance ticker,
  // and returns the first error any of them (or endWith) reports;
  // ErrRoomDeletedByCreator when a room-delete signal was accepted.
  [[nodiscard]] base::Error run();
  // Ends the engine with `err` unless something ended it first. Safe from
  // any thread, including the room session's callbacks.
  void endWith(base::Error err);
  // Ends the engine for good: its tasks, its hooks into the transport,
  // voice, the published peer list and the LiveControl handle, in that
  // order (see the definition for why). After it returns, no engine thread
  // runs, none will start, and no callback of the run is called again.
  // Idempotent; the destructor calls it too.
  void close();
  // Registers handleDirectPacket with the transport (close removes it).
  void attachDirectHandler();

  // The peer table and handshakes (peers.cpp).
  void applyRoster(const wire::Roster& roster);
  // Takes the creator a roster names; the first one named stays. Caller
  // holds mu_ for writing.
  void noteCreatorLocked(const wire::Roster& roster);
  // This node registered again under another member identifier: every
  // peer drops the tunnels it had with the old one, so all are handshaken
  // again at once.
  void restartHandshakes();
  std::shared_ptr<meshPeer> ensurePeer(const Key32& key);
  void startInitiatorHandshake(const std::shared_ptr<meshPeer>& peer);
  void handleHS1(const std::shared_ptr<meshPeer>& peer, base::ByteView msg, const wire::Identifier& sender);
  void handleHS2(const std::shared_ptr<meshPeer>& peer, base::ByteView msg, const wire::Identifier& sender);
  // What follows a tunnel coming up, once the locks are released.
  void onPeerConnected(const std::shared_ptr<meshPeer>& peer, bool as_initiator);
  void sendRelayEnvelope(std::uint8_t type, base::ByteView body, const wire::Identifier& dest);

  // The data path (pump.cpp).
  void switchOutboundTAPFrame(base::ByteView frame);
  // The same for frames taken together: sealed one after the other and
  // sent with as few system calls as the transport allows, in order.
  // MSS options are clamped in place (mss.h).
  void switchOutboundTAPFrames(std::span<base::Bytes> frames, outBatch& batch);
  base::Error broadcastFrame(std::uint8_t type, std::uint32_t seq, std::int64_t time, base::ByteView body);
  std::vector<std::shared_ptr<meshPeer>> connectedPeers();
  // The same, and the roster peers still without a tunnel into `waiting`
  // (staging.cpp).
  std::vector<std::shared_ptr<meshPeer>> connectedPeers(std::vector<std::shared_ptr<meshPeer>>* waiting);

  // Frames held while a handshake runs (staging.cpp). Holds a copy of
  // `frame` for each of `waiting`; returns those whose tunnel came up
  // meanwhile, to which the caller sends it at once.
  std::vector<std::shared_ptr<meshPeer>> holdForHandshake(
      const std::vector<std::shared_ptr<meshPeer>>& waiting, base::ByteView frame);
  // Sends what was held for a peer whose tunnel just came up.
  void sendStaged(const std::shared_ptr<meshPeer>& peer);
  std::size_t stagedFor(const Key32& key) { return staged_.heldFor(key); }

  // This node's own addresses (announce.cpp): learnt from the frames it
  // sends, announced by a gratuitous ARP to each peer whose tunnel comes up.
  void noteLocalSource(base::ByteView frame);
  std::optional<MAC> localMAC() const;
  std::optional<std::array<std::uint8_t, 4>> localTunnelIP() const;
  void announceSelf(const std::shared_ptr<meshPeer>& peer);
  base::Error sendEncryptedToPeer(const std::shared_ptr<meshPeer>& peer, std::uint8_t type, std::uint32_t seq,
                                  std::int64_t time, base::ByteView body);
  void handleRelayPayload(base::ByteView payload, const wire::Identifier& sender);
  void handleEncryptedData(const std::shared_ptr<meshPeer>& peer, base::ByteView sealed, bool direct,
                           const std::optional<net::UDPAddr>& from, const wire::Identifier* sender);
  // Writes the frames received since the last call to the device in one
  // batch (the transport calls it at the end of each batch it read).
  void writeGathered();

  // The direct path (direct.cpp).
  void handleDirectPacket(const net::UDPAddr& from, base::ByteView data);
  // Whether a probe went out (not when no address of the peer is known).
  // Each address known for the peer (the confirmed one, the candidate and
  // the one the server observed) gets a probe and, with a session, a
  // sealed echo request, whose sealed answer from there confirms it.
  bool sendDirectProbe(const std::shared_ptr<meshPeer>& peer);

  // Maintenance (engine.cpp). The tick reads the clock once; tests hand it
  // a time of their choosing.
  void maintenanceTick() { maintenanceTick(base::Now()); }
  void maintenanceTick(base::TimePoint now);

  // Relay pings and the published peer list (snapshots.cpp). The ping runs
  // while at least one tunnel is up and a user interface wants the times.
  void startPing();
  bool pingRunning();
  std::vector<PeerSnapshot> peerSnapshots();
  void emitPeers();

  // Voice (engine.cpp): started once for the engine's life, stopped by
  // close.
  void startVoice();

  // This node created the room or had a tunnel up during this engine.
  bool established();
  // The 2-byte slot announcement of this engine.
  std::array<std::uint8_t, kSlotPayloadSize> slotPayload();
  // The same with a given established flag (a handshake answer announces
  // the flag its conflict was judged by).
  std::array<std::uint8_t, kSlotPayloadSize> slotPayload(bool established);
  // `local_established` is what this node announces (or announced) in the
  // same handshake: both sides must judge the conflict by the flags they
  // exchanged, not by what changed since, or neither may move.
  void applyPeerSlot(const std::shared_ptr<meshPeer>& peer, base::ByteView announcement,
                     bool local_established);
  // A room-delete signal from `peer` (engine.cpp): honoured from the room's
  // creator as the server names it, and from anyone when the server names
  // nobody; otherwise a rate-limited record and nothing else.
  void onRoomDelete(const std::shared_ptr<meshPeer>& peer);
  // The creator the server named (or an earlier session learnt), if any.
  std::optional<Key32> creatorKey();

  std::uint32_t nextSeq() { return seq_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int localSlot() const { return localSlot_.load(); }
  const base::Token& token() const { return ctx_; }
  bool roomDeleted() const { return roomDeleted_.load(); }
  const Key32& localPub() const { return localPub_; }

  // Looking inside, for tests.
  std::shared_ptr<meshPeer> findPeer(const Key32& key);
  std::size_t peerCount();
  std::size_t macCount();
  int connectedCount();
  // Whether the engine lock is free right now (tried, never waited for);
  // asked from another thread than the one being checked.
  bool engineLockFree();

 private:
  // What a user interface is told, decided under the engine's locks and
  // delivered after them.
  struct Notice {
    enum class Kind { kStatus, kPeerLost, kTransport, kPeerJoined, kPeerLeft };
    Kind kind = Kind::kStatus;
    Status status = StatusConnecting;
    std::string peer;
    bool direct = false;
  };
  // Callable with any lock held.
  void post(Notice notice);
  // Delivers every queued notice. Called with no engine or peer lock held;
  // a call made while another thread delivers leaves its notices to that
  // thread, so the order holds and a callback may re-enter the engine.
  void deliverNotices();
  static Notice transportNotice(const meshPeer& peer, bool direct);

  // One step of a peer's handshake and what it brings along.
  struct HandshakeStep {
    HandshakeState to = HandshakeState::kIdle;
    // To kInitiated: the handshake whose first message went out.
    std::shared_ptr<const InitiatorHandshake> started;
    // To kEstablished or kConfirming: the new session; none to promote
    // `pendingSess` to kEstablished.
    std::shared_ptr<crypto::Session> session;
    // Who asked for the new session (this node answered its first
    // message), or the member that a promotion confirms.
    std::optional<wire::Identifier> asker;
    // As responder: the first message answered and the answer, kept to
    // answer its retransmissions.
    base::ByteView msg1;
    base::ByteView msg2;
  };
  // The one place a peer's handshake state moves: keeps the peer's fields
  // consistent with the state, writes the records of the tunnel, and
  // counts the tunnels, with what a tunnel coming or going tells the run.
  // Caller holds mu_ for writing and the peer's lock.
  void moveHandshakeLocked(meshPeer& peer, HandshakeStep step, base::TimePoint now);
  // The one place a peer's direct path moves: `from` is the address an
  // authentic sealed datagram came from (kConfirmed). Writes the record
  // and posts the notice when the state changes, and says whether it did.
  // Caller holds the peer's lock.
  bool moveDirect(meshPeer& peer, DirectMove move, base::TimePoint now, const net::UDPAddr* from = nullptr);
  // Tells the peer's arrival once it both had a tunnel and was listed by a
  // roster, whichever came last, unless it was there when the session
  // began. Caller holds the peer's lock.
  void noteArrivalLocked(meshPeer& peer);
  // The tunnel count moved by one; caller holds mu_ for writing. `left`: a
  // tunnel went with its peer leaving the room, which is no loss of this
  // node's connection.
  void tunnelCountChangedLocked(bool up, bool left = false);
  // Removes a record and what was learnt behind it; `left`: the peer left
  // the room (no roster lists it and it fell silent), which is told when a
  // tunnel was up with it. Caller holds mu_ for writing.
  void removePeerLocked(const Key32& key, bool left = false);
  // Seals an echo request for `peer` and sends it straight to `to`; the
  // answer, sealed and from `to`, is what confirms the address.
  void sendDirectEcho(meshPeer& peer, const std::shared_ptr<crypto::Session>& session,
                      const net::UDPAddr& to);
  // Whether this node gives way to the slot claim `peer` announced last,
  // and the move if so; a claim of a peer that no roster listed yet waits
  // for the roster that does.
  void judgeSlotClaim(const std::shared_ptr<meshPeer>& peer);
  // Tells (once per address and session) that this node keeps an address
  // that `peer` also claims.
  void reportClash(const meshPeer& peer, int slot, std::string_view reason);
  // The teardown steps of close().
  void shutdown();
  void stopPing();
  void stopVoice();
  // Whether the table may take one more record; evicts a peer that is not
  // in `keep` and has no session when full. Caller holds mu_ for writing.
  bool makeRoomLocked(const std::vector<wire::Peer>* keep);
  // Runs `fn` on a short task of its own, joined by shutdown(). Callable
  // with mu_ held.
  void spawn(std::function<void()> fn);
  base::Error sendChat(base::ByteView chat);
  base::Error sendDelete();
  // This node's announcement (LiveControl) to one peer, when its tunnel
  // comes up and again every kAnnouncementRefresh; nothing when none was
  // set.
  void sendAnnouncement(const std::shared_ptr<meshPeer>& peer, base::TimePoint now);
  // A warning that datagrams from outside can cause, at most once per
  // kind in an interval whoever the datagrams claim to be, with the count
  // of those held back since.
  void warnLimited(std::string_view message, const std::string& peer,
                   std::initializer_list<base::log::Attr> attrs);

  // Switches one frame into `batch` (sent by the caller's flushBatch).
  void switchFrame(base::ByteView frame, const std::shared_ptr<meshPeer>& owner, std::int64_t time,
                   outBatch& batch);
  // Seals one payload for `peer` into `batch`, choosing its path; no error
  // means it awaits the flush.
  base::Error queueToPeer(outBatch& batch, const std::shared_ptr<meshPeer>& peer, std::uint8_t type,
                          std::uint32_t seq, std::int64_t time, base::ByteView body);
  // Sends everything in `batch`, with the fall-backs of a failed send (a
  // direct datagram goes through the relay, a frame for its learnt owner is
  // flooded) taken before the datagrams behind it, and empties it. Returns
  // whether any datagram went out.
  bool flushBatch(outBatch& batch);

  void relayReceiver();
  void framePump();
  void maintenanceLoop();
  void relayPingLoop(const base::Token& token, base::Duration interval);
  void noteRelayBind(base::TimePoint at);
  void onRelayRTT(base::Duration rtt);
  // Starts or stops the ping to match the tunnel count now; the short
  // tasks of successive count changes may run in any order, and the last
  // one to run leaves the ping as the count says.
  void syncPing();
  // Caller holds pingMu_; the returned token (if any) is cancelled by the
  // caller once pingMu_ is released.
  void startPingLocked();
  std::optional<base::Token> stopPingLocked();
  // The roster peers whose turn it is to start a handshake, given a moment
  // to do so; those still silent are sent a first message by this node.
  void scheduleEagerHandshakes(std::vector<std::shared_ptr<meshPeer>> peers);

  // Set at construction, read-only afterwards.
  const base::Token ctx_;
  const config::Config cfg_;
  const RunOptions opts_;
  const std::shared_ptr<Transport> transport_;
  const base::Bytes roomKey_;
  const crypto::KeyPair localKey_;
  const Key32 localPub_;
  const base::SecretBytes psk_;
  const std::optional<Key32> pinned_;
  const std::shared_ptr<tap::Device> dev_;
  const std::shared_ptr<tap::Device> filtered_;
  const std::shared_ptr<FrameQueue> frames_;
  const bool isCreator_;
  const crypto::HmacSha256Key probeKey_;  // roomKey_, keyed once for every probe
  const std::optional<base::Duration> eagerHandshake_;

  // Guards peers_, macTable_, connectedCount_, wasConnected_, creatorKey_,
  // movedFor_, clashShown_, startRosterApplied_. The outermost lock of the engine but for
  // closeMu_ and slotMu_. connectedCount_ is the number of peers in the
  // table whose handshake state has a session; moveHandshakeLocked and
  // removePeerLocked keep it so.
  std::shared_mutex mu_;
  std::unordered_map<Key32, std::shared_ptr<meshPeer>, KeyHash> peers_;
  macTable macTable_;
  int connectedCount_ = 0;
  bool wasConnected_ = false;
  // The key the room was created with, as the server names it; the first
  // one named stays (see EngineSetup::creator).
  std::optional<Key32> creatorKey_;
  // Members whose claims moved this node: each may do so once an engine.
  std::unordered_set<Key32, KeyHash> movedFor_;
  // Addresses whose clash was told.
  std::set<int> clashShown_;
  // The first roster was applied: peers met from now on arrived after the
  // session began.
  bool startRosterApplied_ = false;

  // Frames for peers whose handshake runs; its lock is taken before a peer
  // lock and never with mu_ held.
  frameStage staged_;
  // The source address of the local stack's frames, with bit 48 set once
  // one was seen (announce.cpp).
  std::atomic<std::uint64_t> localMAC_{0};

  // Held while a slot claim is judged and acted on, so that two claims
  // (one from a handshake, one a roster let through) never move this node
  // at once. Taken before mu_; never held while a callback runs or
  // anything is sent.
  std::mutex slotMu_;
  std::atomic<int> localSlot_;
  // The slot of the configured address of a member that never takes one
  // (AutoRole off); 0 when that address stands for no slot.
  const int fixedSlot_;
  std::atomic<bool> roomDeleted_{false};
  std::atomic<std::int64_t> relayRTT_{0};  // nanoseconds
  std::atomic<std::uint32_t> seq_{0};
  // Mirrors connectedCount_ for the ping's short tasks, which must not take
  // mu_ inside pingMu_.
  std::atomic<int> tunnels_{0};
  // When this engine last sent the relay a bind (a ping or a keepalive),
  // as nanoseconds of the monotonic clock.
  std::atomic<base::Duration::rep> lastBind_{0};

  // Guards pingStop_ and pingClosed_: the start and stop bookkeeping of the
  // ping task, never held while its token is cancelled.
  std::mutex pingMu_;
  std::optional<base::Token> pingStop_;
  bool pingClosed_ = false;  // teardown began: no ping starts again

  // Guards notices_ and delivering_; a leaf lock, never held while a
  // callback runs.
  std::mutex noticeMu_;
  std::deque<Notice> notices_;
  bool delivering_ = false;

  // Guards voiceStop_, voiceWait_, voiceDone_. Held while the voice engine
  // starts (so that it starts once) but never while it is stopped; no other
  // engine lock is taken inside it. voiceDone_ is set when teardown begins.
  std::mutex voiceMu_;
  std::optional<base::Token> voiceStop_;
  VoiceEngine::StopFunc voiceWait_;
  bool voiceDone_ = false;

  HandshakeLimiter limiter_;
  base::log::RateLimiter warnLimiter_;

  // Received frames are opened into gathered_ and written to the device
  // together at the end of each batch the transport read (writeGathered),
  // when the device gains by that and the transport says where batches
  // end; otherwise each is written as it arrives. Used by the receiving
  // thread only.
  const bool gatherWrites_;
  // kGatherBufferSize bytes once a frame arrives, left uninitialised: only
  // the pages frames reach become resident.
  std::unique_ptr<std::uint8_t[]> gathered_;
  std::size_t gatheredUsed_ = 0;
  std::vector<base::ByteView> gatheredFrames_;

  // Held for the whole of close(), so that a second caller returns only
  // once the first is done; guards closed_.
  std::mutex closeMu_;
  bool closed_ = false;

  // The first result of the engine's tasks (or of endWith).
  std::mutex resultMu_;  // guards result_, hasResult_; a leaf lock
  std::condition_variable resultCv_;
  base::Error result_;
  bool hasResult_ = false;

  // Guards tasks_ and tasksClosed_; taken inside mu_ and a peer lock
  // (spawn when the tunnel count moves), never around them.
  std::mutex tasksMu_;
  struct ShortTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<ShortTask> tasks_;
  bool tasksClosed_ = false;
  std::vector<std::jthread> loops_;  // the three tasks; touched by run() and shutdown() only
};

}  // namespace client
