// Node discovery and highest-random-weight ranking.
#include "nat/nodes.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/bytes.h"
#include "base/text.h"
#include "crypto/hash.h"
#include "nat/constants.h"
#include "net/address.h"
#include "net/udp.h"

namespace nat {

std::uint64_t NodeWeight(const wire::Identifier& room, std::string_view node) {
  const crypto::Sha256Digest d =
      crypto::Sha256({base::AsBytes(kNodeWeightContext), room, base::AsBytes(node)});
  return base::U64BE(d.data());
}

std::vector<Node> RankNodes(std::vector<Node> nodes, const wire::Identifier& room) {
  std::vector<std::pair<std::uint64_t, Node>> weighted;
  weighted.reserve(nodes.size());
  for (Node& n : nodes) {
    const std::uint64_t w = NodeWeight(room, n.Bootstrap);
    weighted.emplace_back(w, std::move(n));
  }
  std::sort(weighted.begin(), weighted.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second.Bootstrap < b.second.Bootstrap;
  });
  std::vector<Node> out;
  out.reserve(weighted.size());
  for (auto& [w, n] : weighted) out.push_back(std::move(n));
  return out;
}

namespace internal {

Node NodeAt(std::string_view host, std::uint16_t bootstrap_port, std::uint16_t relay_port) {
  return Node{net::JoinHostPort(host, std::to_string(bootstrap_port)),
              net::JoinHostPort(host, std::to_string(relay_port))};
}

bool ListedNode(std::string_view entry, std::uint16_t bootstrap_port, std::uint16_t relay_port, Node* out) {
  const std::string_view text = base::TrimSpace(entry);
  if (text.empty()) return false;
  std::string host, port;
  if (net::SplitHostPort(text, &host, &port)) {
    // A bare host: the configured ports.
    *out = NodeAt(text, bootstrap_port, relay_port);
    return true;
  }
  std::int64_t p = 0;
  if (host.empty() || !base::ParseInt64(port, &p) || p < 1 || p > 65534) return false;
  *out = NodeAt(host, static_cast<std::uint16_t>(p), static_cast<std::uint16_t>(p + 1));
  return true;
}

}  // namespace internal

namespace {

bool Port(const std::string& text, std::uint16_t* out) {
  std::int64_t v = 0;
  if (!base::ParseInt64(text, &v) || v < 1 || v > 65535) return false;
  *out = static_cast<std::uint16_t>(v);
  return true;
}

void AddOnce(std::vector<Node>* nodes, Node n) {
  if (std::find(nodes->begin(), nodes->end(), n) == nodes->end()) nodes->push_back(std::move(n));
}

// Every discovery's SRV queries run here, one at a time, on one thread the
// process owns and joins, instead of on a thread of their own per query that
// nothing joins: a query nobody waits for any more finishes in the
// background, and its answer is kept. At exit what is queued is dropped and
// the running query is waited for (at most the resolver's own time-out).
class SRVWorker {
 public:
  static SRVWorker& Process() {
    static SRVWorker worker;
    return worker;
  }

  ~SRVWorker() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      jobs_.clear();
    }
    cv_.notify_all();
  }  // thread_ joins here

  // False when the query cannot run (no thread to be had, or the process
  // is ending).
  bool Post(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (!thread_.joinable()) {
      try {
        thread_ = std::jthread([this] { loop(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;  // guards jobs_ and stopping_
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::jthread thread_;  // last: joined before the rest goes
};

}  // namespace

// What the discovery and its query threads share; it outlives a discovery
// whose query still runs.
struct NodeDiscovery::Shared {
  struct SRVEntry {
    bool running = false;
    bool known = false;     // a query has finished
    bool answered = false;  // ... with an answer (perhaps empty), not an error
    std::vector<net::SRVTarget> targets;
    base::TimePoint at{};  // when it finished
  };
  struct Kept {
    std::vector<net::UDPAddr> addrs;
    base::TimePoint at{};
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, SRVEntry> srv;    // guarded by mu
  std::map<std::string, Kept> addresses;  // the discovery's thread only
};

NodeDiscovery::NodeDiscovery() : NodeDiscovery(Lookups{}) {}

NodeDiscovery::NodeDiscovery(Lookups lookups)
    : lookups_(std::move(lookups)), shared_(std::make_shared<Shared>()) {
  if (!lookups_.Addresses) lookups_.Addresses = net::ResolveAllUDP4;
  if (!lookups_.SRV) lookups_.SRV = [](const std::string& name) { return net::LookupSRV(name); };
  if (!lookups_.Clock) lookups_.Clock = base::Now;
  if (lookups_.SRVWait <= base::Duration::zero()) lookups_.SRVWait = kNodeSRVWait;
}

NodeDiscovery::~NodeDiscovery() = default;

void NodeDiscovery::StartSRV(const std::string& name) {
  std::lock_guard lock(shared_->mu);
  Shared::SRVEntry& e = shared_->srv[name];
  if (e.running) return;
  if (e.known && lookups_.Clock() - e.at <
                     (e.answered ? base::Duration(kNodeDiscoveryKeep) : base::Duration(kNodeSRVRetryAfter))) {
    return;
  }
  const bool queued =
      SRVWorker::Process().Post([shared = shared_, lookup = lookups_.SRV, clock = lookups_.Clock, name] {
        base::Result<std::vector<net::SRVTarget>> r = lookup(name);
        std::lock_guard done(shared->mu);
        Shared::SRVEntry& entry = shared->srv[name];
        entry.running = false;
        entry.known = true;
        entry.answered = r.has_value();
        entry.targets = r ? std::move(*r) : std::vector<net::SRVTarget>{};
        entry.at = clock();
        shared->cv.notify_all();
      });
  // Not queued: no SRV record this time.
  e.running = queued;
}

std::optional<std::vector<net::SRVTarget>> NodeDiscovery::SRVTargets(const base::Token& token,
                                                                     const std::string& name) {
  const base::TimePoint deadline = base::Now() + lookups_.SRVWait;
  // Registered before the lock is taken: on a token already cancelled the
  // callback runs at once.
  base::CancelCallback wake = token.OnCancel([shared = shared_] {
    std::lock_guard lock(shared->mu);
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared_->mu);
  auto it = shared_->srv.find(name);
  if (it == shared_->srv.end()) return std::nullopt;
  const Shared::SRVEntry& e = it->second;
  shared_->cv.wait_until(lock, deadline, [&] { return !e.running || token.Cancelled(); });
  // Still running: the answer before it, if there was one, is better than
  // none (a kept answer is asked again only once it is old).
  if (!e.known || !e.answered) return std::nullopt;
  return e.targets;
}

std::vector<net::UDPAddr> NodeDiscovery::Addresses(const base::Token& token, const std::string& hostport) {
  auto kept = shared_->addresses.find(hostport);
  if (kept != shared_->addresses.end() && lookups_.Clock() - kept->second.at < kNodeDiscoveryKeep) {
    return kept->second.addrs;
  }
  base::Result<std::vector<net::UDPAddr>> found = lookups_.Addresses(hostport, token);
  if (!found) return {};
  shared_->addresses[hostport] = Shared::Kept{*found, lookups_.Clock()};
  return *found;
}

std::vector<Node> NodeDiscovery::Discover(const base::Token& token, const NodeSource& source) {
  std::vector<Node> configured{Node{source.Bootstrap, source.Relay}};
  std::string bhost, bport_text, rhost, rport_text;
  std::uint16_t bport = 0, rport = 0;
  if (net::SplitHostPort(base::TrimSpace(source.Bootstrap), &bhost, &bport_text) ||
      net::SplitHostPort(base::TrimSpace(source.Relay), &rhost, &rport_text) || !Port(bport_text, &bport) ||
      !Port(rport_text, &rport)) {
    return configured;
  }
  std::vector<Node> nodes;
  if (!source.Listed.empty()) {
    for (const std::string& entry : source.Listed) {
      Node n;
      if (internal::ListedNode(entry, bport, rport, &n)) AddOnce(&nodes, std::move(n));
    }
    return nodes.empty() ? configured : nodes;
  }
  // A name stands for the nodes only when both servers go by it.
  if (bhost != rhost || net::ParseIP(bhost)) return configured;
  const bool localhost = base::EqualFoldAscii(bhost, "localhost");
  const std::string srv_name = std::string(kNodeSRVPrefix) + bhost;
  // Asked first, so that it runs while the addresses are looked up.
  if (!localhost) StartSRV(srv_name);
  const std::vector<net::UDPAddr> all = Addresses(token, source.Bootstrap);
  if (all.size() > 1) {
    for (const net::UDPAddr& a : all) AddOnce(&nodes, internal::NodeAt(a.ip.ToString(), bport, rport));
    return nodes;
  }
  if (localhost) return configured;
  if (std::optional<std::vector<net::SRVTarget>> srv = SRVTargets(token, srv_name)) {
    for (const net::SRVTarget& t : *srv) {
      if (t.Port < 1 || t.Port > 65534) continue;
      AddOnce(&nodes, internal::NodeAt(t.Host, t.Port, static_cast<std::uint16_t>(t.Port + 1)));
    }
    if (!nodes.empty()) return nodes;
  }
  return configured;
}

std::vector<Node> DiscoverNodes(const base::Token& token, const NodeSource& source) {
  return NodeDiscovery().Discover(token, source);
}

}  // namespace nat
