// A rendezvous server named by the user: host, or host and port, turned into
// the two endpoints exactly as the console program's -server does it, and
// the short label that names it to the user. The desktop program keeps such
// a name in its settings; the console program keeps its flag.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace config {

// Nothing names a server the program can use.
inline constexpr base::ErrorCode ErrNoServer{"config: no server set"};

struct ServerAddresses {
  std::string Host;
  std::string Bootstrap;  // host:27015
  std::string Relay;      // host:27016
};

// Blank text is ErrNoServer; otherwise the text goes through the server
// shorthand (a port given with the host is dropped) and the validation of
// a configuration record, whose error is returned unchanged.
[[nodiscard]] base::Result<ServerAddresses> CheckServer(std::string_view text);

// How a bootstrap endpoint is named to the user: the host alone on the
// usual port, host:port on another one; the text itself when it does not
// split.
std::string ServerLabel(std::string_view bootstrap_address);

// "localhost" and the loopback addresses: a host that is this very machine.
bool IsLoopbackHost(std::string_view host);

}  // namespace config
