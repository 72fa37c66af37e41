// Node discovery and highest-random-weight ranking.
#include "nat/nodes.h"

#include <algorithm>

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

}  // namespace

std::vector<Node> DiscoverNodes(const base::Token& token, const NodeSource& source) {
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
  if (base::Result<std::vector<net::UDPAddr>> all = net::ResolveAllUDP4(source.Bootstrap, token);
      all && all->size() > 1) {
    for (const net::UDPAddr& a : *all) AddOnce(&nodes, internal::NodeAt(a.ip.ToString(), bport, rport));
    return nodes;
  }
  if (base::EqualFoldAscii(bhost, "localhost")) return configured;
  if (base::Result<std::vector<net::SRVTarget>> srv =
          net::LookupSRV(std::string(kNodeSRVPrefix) + bhost, token);
      srv && !srv->empty()) {
    for (const net::SRVTarget& t : *srv) {
      if (t.Port < 1 || t.Port > 65534) continue;
      AddOnce(&nodes, internal::NodeAt(t.Host, t.Port, static_cast<std::uint16_t>(t.Port + 1)));
    }
    if (!nodes.empty()) return nodes;
  }
  return configured;
}

}  // namespace nat
