// Shared by the Winsock files: starting Winsock once per process.
#pragma once

#include "base/error.h"

namespace net::internal {

// WSAStartup on first use, from any thread; its failure is kept and
// returned to every caller. Winsock is never shut down: sockets may live
// until the process ends.
[[nodiscard]] base::Error EnsureWinsock();

}  // namespace net::internal
