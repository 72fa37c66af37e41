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
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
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

// The nodes `source` publishes, in no particular order:
//   - the listed ones: "host" with the ports of the two addresses, or
//     "host:port" with the relay on the next port;
//   - else the targets of the SRV record "_tq-rendezvous._udp.HOST" of the
//     bootstrap host name (port: the bootstrap port; relay on the next);
//   - else every IPv4 address of the bootstrap host name, each with the
//     two configured ports.
// One node (a single address, or any lookup that fails) is the configured
// addresses exactly as given, so that a one-node deployment behaves, and
// fails, as it always did.
[[nodiscard]] std::vector<Node> DiscoverNodes(const base::Token& token, const NodeSource& source);

namespace internal {
// The nodes of a configured list or of SRV targets (host, bootstrap port):
// relay on the next port, or on `relay_port` for a list entry without one.
Node NodeAt(std::string_view host, std::uint16_t bootstrap_port, std::uint16_t relay_port);
// A list entry, or nothing for one that does not parse.
bool ListedNode(std::string_view entry, std::uint16_t bootstrap_port, std::uint16_t relay_port, Node* out);
}  // namespace internal

}  // namespace nat
