#include "config/server.h"

#include "base/text.h"
#include "config/config.h"
#include "config/resolve.h"
#include "net/address.h"

namespace config {

base::Result<ServerAddresses> CheckServer(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return ErrNoServer;
  Config cfg = Default();
  applyServer(cfg, trimmed);
  TRY(cfg.Validate());
  ServerAddresses out;
  std::string port;
  if (net::SplitHostPort(cfg.Bootstrap.Address, &out.Host, &port)) out.Host = std::string(trimmed);
  out.Bootstrap = cfg.Bootstrap.Address;
  out.Relay = cfg.Relay.Address;
  return out;
}

std::string ServerLabel(std::string_view bootstrap_address) {
  const std::string_view trimmed = base::TrimSpace(bootstrap_address);
  std::string host, port;
  if (net::SplitHostPort(trimmed, &host, &port) || host.empty()) return std::string(trimmed);
  if (port == kBootstrapPort) return host;
  return net::JoinHostPort(host, port);
}

bool IsLoopbackHost(std::string_view host) {
  std::string h(base::TrimSpace(host));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (base::EqualFoldAscii(h, "localhost")) return true;
  auto ip = net::ParseIP(h);
  return ip && ip->IsLoopback();
}

}  // namespace config
