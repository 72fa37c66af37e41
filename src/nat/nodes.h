// The nodes of a rendezvous deployment and which of them serves a room.
//
// A deployment that runs several service nodes publishes them (several
// addresses under the server's host name, an SRV record, or a list in the
// configuration). Every member ranks them for a room by highest-random-
// weight hashing of the room identifier with each node's name, so all
// members of a room try the nodes in the same order whatever order they
// learnt them in, and a room lives on one node; adding or losing a node
// moves only the rooms that ranked it first. A node that does not answer is
// skipped by the same rule: its rooms meet on the next one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "base/time.h"
#include "net/address.h"
#include "net/udp.h"
#include "wire/room.h"

namespace nat {

struct Node {
  std::string Bootstrap;  // host:port
  std::string Relay;      // host:port
  bool operator==(const Node&) const = default;
};

// The weight of `node` (its bootstrap host:port as published) for `room`.
[[nodiscard]] std::uint64_t NodeWeight(const wire::Identifier& room, std::string_view node);

// `nodes` best first for `room`; ties (never in practice) by name.
[[nodiscard]] std::vector<Node> RankNodes(std::vector<Node> nodes, const wire::Identifier& room);

// Where to look for the nodes: the configured list, else the bootstrap and
// relay addresses (whose host name may stand for several nodes).
struct NodeSource {
  std::vector<std::string> Listed;  // "host" or "host:port" (config bootstrap.nodes)
  std::string Bootstrap;            // host:port
  std::string Relay;                // host:port
};

// Finds the nodes `source` publishes, in no particular order:
//   - the listed ones: "host" with the ports of the two addresses, or
//     "host:port" with the relay on the next port;
//   - else every IPv4 address of the bootstrap host name, each with the
//     two configured ports, when there are several;
//   - else the targets of the SRV record "_tq-rendezvous._udp.HOST" of the
//     bootstrap host name (port: the bootstrap port; relay on the next).
// One node (a single address, or any lookup that fails) is the configured
// addresses exactly as given, so that a one-node deployment behaves, and
// fails, as it always did.
//
// One NodeDiscovery serves a run's connection attempts. The SRV query runs
// beside the address lookup, on the process's SRV thread; once the addresses are
// known it is waited for at most kNodeSRVWait more, so that a resolver that
// never answers it costs a one-address deployment that little once and not
// seconds per attempt: a late answer still lands, for the next attempt.
// Answers are kept for kNodeDiscoveryKeep (a failed SRV query for
// kNodeSRVRetryAfter), so later attempts ask nothing; lookups that fail are
// asked again on the next attempt. Not for use by several threads at once.
class NodeDiscovery {
 public:
  using AddressLookup =
      std::function<base::Result<std::vector<net::UDPAddr>>(std::string_view hostport, const base::Token&)>;
  // Must return by itself (the system's query has a time-out of its own);
  // nobody waits for it longer than the wait above.
  using SRVLookup = std::function<base::Result<std::vector<net::SRVTarget>>(const std::string& name)>;
  struct Lookups {
    AddressLookup Addresses;  // empty: net::ResolveAllUDP4
    SRVLookup SRV;            // empty: net::LookupSRV
    // For the age of what is kept; empty: base::Now.
    std::function<base::TimePoint()> Clock;
    base::Duration SRVWait{};  // <= 0: kNodeSRVWait
  };

  NodeDiscovery();
  // With stand-ins for the resolver (tests).
  explicit NodeDiscovery(Lookups lookups);
  ~NodeDiscovery();
  NodeDiscovery(const NodeDiscovery&) = delete;
  NodeDiscovery& operator=(const NodeDiscovery&) = delete;

  [[nodiscard]] std::vector<Node> Discover(const base::Token& token, const NodeSource& source);

 private:
  struct Shared;
  // Starts the SRV query for `name` unless an answer is kept or one runs.
  void StartSRV(const std::string& name);
  // Its targets, if an answer is at hand or comes within the wait.
  std::optional<std::vector<net::SRVTarget>> SRVTargets(const base::Token& token, const std::string& name);
  // The addresses of `hostport`, kept or looked up; none when that fails.
  std::vector<net::UDPAddr> Addresses(const base::Token& token, const std::string& hostport);

  Lookups lookups_;
  std::shared_ptr<Shared> shared_;
};

// A discovery of its own for one attempt (nothing kept between calls).
[[nodiscard]] std::vector<Node> DiscoverNodes(const base::Token& token, const NodeSource& source);

namespace internal {
// The nodes of a configured list or of SRV targets (host, bootstrap port):
// relay on the next port, or on `relay_port` for a list entry without one.
Node NodeAt(std::string_view host, std::uint16_t bootstrap_port, std::uint16_t relay_port);
// A list entry, or nothing for one that does not parse.
bool ListedNode(std::string_view entry, std::uint16_t bootstrap_port, std::uint16_t relay_port, Node* out);
}  // namespace internal

}  // namespace nat
