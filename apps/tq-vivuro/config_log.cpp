/*
 * Builds the attributes that describe a configuration in the log, with server addresses in full
 * and the room and ids as labels.
 */
#include "config_log.h"

#include "nat/session.h"

namespace vivuro {

std::vector<base::log::Attr> ConfigAttrs(const config::Config& cfg) {
  std::vector<base::log::Attr> attrs{
      {"bootstrap", cfg.Bootstrap.Address},
      {"relay", cfg.Relay.Address},
      {"room", nat::LabelForLog(cfg.Identity.Room)},
      {"local", nat::LabelForLog(cfg.Identity.LocalID)},
      {"peer", nat::LabelForLog(cfg.Identity.PeerID)},
  };
  // Either default is enough: a custom relay beside the default bootstrap still adds both server
  // attributes.
  if (cfg.Bootstrap.Address == config::DefaultBootstrapAddress() ||
      cfg.Relay.Address == config::DefaultRelayAddress()) {
    attrs.emplace_back("server", config::kDefaultServerHost);
    attrs.emplace_back("server_ip", config::kDefaultServerIP);
  }
  return attrs;
}

}  // namespace vivuro
