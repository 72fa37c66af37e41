// Engines wired together by hand through fake transports: each test moves
// the datagrams itself, relayed and direct, so handshakes, races, probes and
// attacks happen in exactly the order the test sets, with no sockets.
//
// Every node has an address of its own (127.0.0.1, port 40000 + its index),
// which the rosters report and from which its direct datagrams come. Settle
// moves relayed traffic only (the members cannot reach each other
// directly); SettleAll moves direct datagrams too.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "client/internal/engine.h"
#include "config/config.h"
#include "crypto/keys.h"
#include "support/client/fake_transport.h"
#include "support/tap/frames.h"
#include "tap/memory_device.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeTransport;

// A voice engine that records what the mesh asks of it. Its session is one
// task that runs until the session's token is cancelled and lingers a
// little after, so that a stop that does not wait for it is caught.
class FakeVoice final : public VoiceEngine {
 public:
  StopFunc Start(const base::Token& token, SendFunc send, StateFunc) override {
    std::lock_guard lock(mu);
    ++starts;
    this->send = std::move(send);
    this->token = token;
    task = std::thread([this, token] {
      token.Wait();
      std::this_thread::sleep_for(20ms);
      ended.store(true);
    });
    return [this] {
      std::thread t;
      {
        std::lock_guard stop_lock(mu);
        stopped_after_cancel = this->token.Cancelled();
        ++stops;
        t.swap(task);
      }
      if (t.joinable()) t.join();
    };
  }
  void DeliverFrom(std::string_view peer, base::ByteView packet) override {
    std::lock_guard lock(mu);
    delivered.emplace_back(std::string(peer), std::string(base::AsText(packet)));
  }
  void SetLocalPlayer(int slot) override {
    std::lock_guard lock(mu);
    players.push_back(slot);
  }
  bool IsPeerSpeaking(std::string_view peer) override {
    std::lock_guard lock(mu);
    return speaking.contains(std::string(peer));
  }
  ~FakeVoice() override {
    if (task.joinable()) task.join();
  }

  std::mutex mu;
  int starts = 0;
  int stops = 0;
  bool stopped_after_cancel = false;
  SendFunc send;
  base::Token token;
  std::thread task;
  std::atomic<bool> ended{false};
  std::vector<std::pair<std::string, std::string>> delivered;
  std::vector<int> players;
  std::set<std::string> speaking;
};

struct NodeOptions {
  std::string role = "auto";
  bool creator = false;
  bool control = false;
  std::optional<Key32> pinned;
  // The room's creator as an earlier session of the run learnt it.
  std::optional<Key32> known_creator;
  int slot = 0;      // with AutoRole on when not 0
  std::string cidr;  // the configured adapter address, when not the default
  std::shared_ptr<VoiceEngine> voice;
  // With OnPeers and OnPing installed (which also runs the relay ping).
  bool ui = false;
  // The eager handshake of a roster peer's silent partner; off unless a
  // test asks for it, so that no first message appears behind a test's back.
  std::optional<base::Duration> eager;
  // How often one kind of warning caused by outside datagrams is written.
  base::Duration warn_interval = kWarnInterval;
};
inline NodeOptions Slot(int slot) {
  NodeOptions o;
  o.slot = slot;
  return o;
}
inline NodeOptions Role(std::string role) {
  NodeOptions o;
  o.role = std::move(role);
  return o;
}
inline NodeOptions Creator(bool creator) {
  NodeOptions o;
  o.creator = creator;
  return o;
}
inline NodeOptions WithControl() {
  NodeOptions o;
  o.control = true;
  return o;
}
inline NodeOptions Pinned(const Key32& key) {
  NodeOptions o;
  o.pinned = key;
  return o;
}
inline NodeOptions WithUI() {
  NodeOptions o;
  o.ui = true;
  return o;
}

// One member: an engine, its fake transport, its in-memory device and what
// its callbacks saw.
struct Node {
  Key32 pub{};
  wire::Identifier id{};
  net::UDPAddr addr;
  crypto::KeyPair key;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<tap::MemoryDevice> dev = std::make_shared<tap::MemoryDevice>("mock0", 0);
  LiveControl control;

  std::mutex mu;
  std::vector<Status> statuses;
  std::vector<std::pair<std::string, std::string>> chats;
  std::vector<std::pair<std::string, bool>> deleted_by;      // and whether the server named the creator
  std::vector<std::pair<std::string, std::string>> clashes;  // peer, address
  int peer_lost = 0;
  std::vector<std::string> joined;
  std::vector<std::string> left;
  std::vector<std::pair<std::string, std::string>> nicknames;
  std::vector<std::pair<int, std::string>> roles;
  std::vector<std::pair<std::string, bool>> transports;
  std::vector<std::vector<PeerSnapshot>> peer_lists;
  std::vector<base::Duration> pings;
  // Run inside every callback that reaches a user interface.
  std::function<void(std::string_view callback)> in_callback;
  // Last, so that it goes first: closing it may still call the callbacks
  // above, which record into this node.
  std::shared_ptr<meshEngine> engine;

  std::vector<Status> Statuses() {
    std::lock_guard lock(mu);
    return statuses;
  }
  std::vector<std::pair<std::string, bool>> Transports() {
    std::lock_guard lock(mu);
    return transports;
  }
  std::vector<PeerSnapshot> LastPeers() {
    std::lock_guard lock(mu);
    return peer_lists.empty() ? std::vector<PeerSnapshot>{} : peer_lists.back();
  }
  std::shared_ptr<meshPeer> Peer(const Node& other) { return engine->findPeer(other.pub); }
  std::shared_ptr<crypto::Session> SessionWith(const Node& other) {
    auto p = Peer(other);
    if (!p) return nullptr;
    std::lock_guard lock(p->mu);
    return p->sess;
  }
  wire::Identifier IDOf(const Node& other) {
    auto p = Peer(other);
    std::lock_guard lock(p->mu);
    return p->peerID;
  }
};

inline Key32 ToKey(base::ByteView b) {
  Key32 k{};
  std::copy_n(b.begin(), k.size(), k.begin());
  return k;
}

inline wire::Identifier ID(std::uint8_t fill) {
  wire::Identifier id;
  id.fill(fill);
  return id;
}

inline net::UDPAddr Loopback(std::uint16_t port) { return net::UDPAddr{net::IP::V4(127, 0, 0, 1), port}; }

// Waits for `pred` with a bound, for what short tasks of an engine do.
inline bool Eventually(const std::function<bool()>& pred, base::Duration bound = 10s) {
  const base::TimePoint end = base::Now() + bound;
  while (base::Now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

class EngineTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kRoomLabel = "tq-room-unit";

  // Nodes get keys in ascending order: nodes_[0] has the smallest.
  void MakeKeys(std::size_t n) {
    std::vector<crypto::KeyPair> keys;
    for (std::size_t i = 0; i < n; ++i) {
      auto k = crypto::GenerateKey();
      ASSERT_TRUE(k);
      ASSERT_FALSE(k->complete());
      keys.push_back(std::move(*k));
    }
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.Public < b.Public; });
    for (std::size_t i = 0; i < n; ++i) {
      auto node = std::make_unique<Node>();
      node->key = keys[i];
      node->pub = ToKey(keys[i].Public);
      node->id = ID(static_cast<std::uint8_t>(0xA0 + i));
      node->addr = Loopback(static_cast<std::uint16_t>(40000 + i));
      nodes_.push_back(std::move(node));
    }
  }

  void Build(Node& n, const NodeOptions& o = {}) {
    EngineSetup s;
    s.parent = base::Token::Root();
    s.cfg = config::Default();
    s.cfg.Identity.Role = o.role;
    auto psk = s.cfg.PSK();
    ASSERT_TRUE(psk);
    s.psk = base::SecretBytes(psk->view());
    Node* raw = &n;
    auto seen = [raw](std::string_view what) {
      std::function<void(std::string_view)> hook;
      {
        std::lock_guard lock(raw->mu);
        hook = raw->in_callback;
      }
      if (hook) hook(what);
    };
    s.opts.OnStatus = [raw, seen](Status st) {
      seen("OnStatus");
      std::lock_guard lock(raw->mu);
      raw->statuses.push_back(st);
    };
    s.opts.OnChat = [raw](const std::string& peer, base::ByteView chat) {
      std::lock_guard lock(raw->mu);
      raw->chats.emplace_back(peer, std::string(base::AsText(chat)));
    };
    s.opts.OnRoomDeleted = [raw](const std::string& peer, bool confirmed) {
      std::lock_guard lock(raw->mu);
      raw->deleted_by.emplace_back(peer, confirmed);
    };
    s.opts.OnAddressClash = [raw, seen](const std::string& peer, const std::string& address) {
      seen("OnAddressClash");
      std::lock_guard lock(raw->mu);
      raw->clashes.emplace_back(peer, address);
    };
    s.opts.OnPeerLost = [raw, seen] {
      seen("OnPeerLost");
      std::lock_guard lock(raw->mu);
      ++raw->peer_lost;
    };
    s.opts.OnPeerJoined = [raw, seen](const std::string& peer) {
      seen("OnPeerJoined");
      std::lock_guard lock(raw->mu);
      raw->joined.push_back(peer);
    };
    s.opts.OnPeerLeft = [raw, seen](const std::string& peer) {
      seen("OnPeerLeft");
      std::lock_guard lock(raw->mu);
      raw->left.push_back(peer);
    };
    s.opts.OnNickname = [raw, seen](const std::string& peer, base::ByteView body) {
      seen("OnNickname");
      std::lock_guard lock(raw->mu);
      raw->nicknames.emplace_back(peer, std::string(base::AsText(body)));
    };
    s.opts.OnPeerTransport = [raw, seen](const std::string& peer, bool direct) {
      seen("OnPeerTransport");
      std::lock_guard lock(raw->mu);
      raw->transports.emplace_back(peer, direct);
    };
    if (o.ui) {
      s.opts.OnPeers = [raw, seen](const std::vector<PeerSnapshot>& list) {
        seen("OnPeers");
        std::lock_guard lock(raw->mu);
        raw->peer_lists.push_back(list);
      };
      s.opts.OnPing = [raw, seen](base::Duration rtt) {
        seen("OnPing");
        std::lock_guard lock(raw->mu);
        raw->pings.push_back(rtt);
      };
    }
    if (!o.cidr.empty()) s.cfg.TAP.CIDR = o.cidr;
    if (o.slot != 0) {
      s.cfg.AutoRole = true;
      s.slot = o.slot;
    }
    s.opts.Voice = o.voice;
    s.opts.OnRole = [raw, seen](int slot, const std::string& cidr) {
      seen("OnRole");
      std::lock_guard lock(raw->mu);
      raw->roles.emplace_back(slot, cidr);
    };
    if (o.control) {
      if (!n.control) n.control = LiveControl::New();
      s.opts.Control = n.control;
    }
    s.transport = n.transport;
    s.roomKey = base::ToBytes(kRoomLabel);
    s.localKey = n.key;
    s.pinned = o.pinned;
    s.dev = n.dev;
    s.filtered = n.dev;  // no game-port filter: every test frame passes
    s.frames = std::make_shared<FrameQueue>();
    s.isCreator = o.creator;
    s.creator = o.known_creator;
    s.eagerHandshake = o.eager;
    s.warnInterval = o.warn_interval;
    n.engine = std::make_shared<meshEngine>(std::move(s));
  }

  Node& N(std::size_t i) { return *nodes_[i]; }

  // A roster as the server would send it to `self`: every other node.
  wire::Roster RosterFor(const Node& self, std::map<const Node*, wire::Identifier> ids = {}) {
    wire::Roster r;
    r.Self = self.id;
    for (const auto& n : nodes_) {
      if (n.get() == &self || !n->engine) continue;
      wire::Peer p;
      p.Key = n->pub;
      p.ID = ids.count(n.get()) ? ids[n.get()] : n->id;
      p.Addr = n->addr;
      r.Peers.push_back(p);
    }
    return r;
  }
  void ApplyRosters() {
    for (const auto& n : nodes_) {
      if (n->engine) n->engine->applyRoster(RosterFor(*n));
    }
  }

  Node* ByID(const wire::Identifier& id) {
    for (const auto& n : nodes_) {
      if (n->id == id && n->engine) return n.get();
    }
    return nullptr;
  }
  Node* ByAddr(const net::UDPAddr& addr) {
    for (const auto& n : nodes_) {
      if (n->addr == addr && n->engine) return n.get();
    }
    return nullptr;
  }
  // Delivers what `from` has sent to the nodes it was addressed to;
  // datagrams to unknown identifiers are lost, as the relay would drop them.
  std::size_t Deliver(Node& from, const std::vector<FakeTransport::Sent>& sent) {
    for (const auto& s : sent) {
      if (Node* to = ByID(s.dest)) to->engine->handleRelayPayload(s.data, from.id);
    }
    return sent.size();
  }
  // The same for direct datagrams, which arrive from `from`'s address.
  std::size_t DeliverDirect(Node& from, const std::vector<FakeTransport::Direct>& sent) {
    for (const auto& s : sent) {
      if (Node* to = ByAddr(s.to)) to->engine->handleDirectPacket(from.addr, s.data);
    }
    return sent.size();
  }
  void Settle() {
    for (int round = 0; round < 50; ++round) {
      std::size_t moved = 0;
      for (const auto& n : nodes_) {
        if (n->engine) moved += Deliver(*n, n->transport->Take());
      }
      if (moved == 0) return;
    }
    FAIL() << "traffic did not settle";
  }
  void SettleAll() {
    for (int round = 0; round < 50; ++round) {
      std::size_t moved = 0;
      for (const auto& n : nodes_) {
        if (!n->engine) continue;
        moved += Deliver(*n, n->transport->Take());
        moved += DeliverDirect(*n, n->transport->TakeDirect());
      }
      if (moved == 0) return;
    }
    FAIL() << "traffic did not settle";
  }

  // `a` probes every peer it has an address for, and the members move
  // whatever follows (answers, probes back, sealed echo requests and their
  // answers) both ways until it settles: what two members that reach each
  // other do, with the direct path confirmed where it works.
  void GoDirect(Node& a) {
    for (const auto& n : nodes_) {
      if (n.get() == &a || !n->engine) continue;
      if (auto p = a.Peer(*n)) a.engine->sendDirectProbe(p);
    }
    SettleAll();
  }

  // A first message from `from` to `to` carrying whatever slot
  // announcement `from` likes, delivered at once: what a member whose
  // client was changed to announce something else sends. `from` needs no
  // engine; `to`'s answer stays in its outbox.
  static void Claim(const Node& from, Node& to, std::array<std::uint8_t, kSlotPayloadSize> announcement) {
    crypto::HandshakeConfig hc;
    hc.Initiator = true;
    hc.Prologue = base::ToBytes(kPrologue);
    auto psk = config::Default().PSK();
    ASSERT_TRUE(psk);
    hc.PSK = base::SecretBytes(psk->view());
    hc.Static = from.key;
    hc.RemoteStatic = base::Bytes(to.pub.begin(), to.pub.end());
    auto eph = crypto::GenerateKey();
    ASSERT_TRUE(eph);
    hc.Ephemeral = std::move(*eph);
    auto hs = crypto::NewHandshake(std::move(hc));
    ASSERT_TRUE(hs);
    auto msg = hs->WriteMessage(announcement);
    ASSERT_TRUE(msg);
    to.engine->handleRelayPayload(meshEnvelope(kMeshHandshake1, from.pub, msg->message), from.id);
  }

  static std::vector<FakeTransport::Sent> OfType(const std::vector<FakeTransport::Sent>& sent,
                                                 std::uint8_t type) {
    std::vector<FakeTransport::Sent> out;
    for (const auto& s : sent) {
      if (!s.data.empty() && s.data[0] == type) out.push_back(s);
    }
    return out;
  }
  static std::vector<FakeTransport::Direct> OfType(const std::vector<FakeTransport::Direct>& sent,
                                                   std::uint8_t type) {
    std::vector<FakeTransport::Direct> out;
    for (const auto& s : sent) {
      if (!s.data.empty() && s.data[0] == type) out.push_back(s);
    }
    return out;
  }

  static base::Bytes GameFrame(const taptest::MAC& dst, const taptest::MAC& src, std::string_view text) {
    return taptest::UDPFrame({10, 88, 0, 1}, 8086, {10, 88, 0, 255}, 8086, base::AsBytes(text), dst, src);
  }
  static bool Wrote(const tap::MemoryDevice& dev, const base::Bytes& frame) {
    const auto written = dev.Written();
    return std::find(written.begin(), written.end(), frame) != written.end();
  }

  base::log::ScopedCapture logs_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace
}  // namespace client
