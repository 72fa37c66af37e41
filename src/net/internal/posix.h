// The pieces of the POSIX socket layer that Linux does its own way:
// udp_linux.cpp implements them with eventfd and SO_RCVBUFFORCE, and
// udp_posix.cpp with a pipe and plain options on other POSIX systems.
//
// Included only by those two files, so the system header below stays there.
#pragma once

#include <netinet/in.h>

#include <cerrno>

#include "base/error.h"
#include "net/internal/sockaddr.h"
#include "net/internal/socket.h"

namespace net::internal {

inline int Fd(Handle h) { return static_cast<int>(h); }

// errno as one of net's error values.
inline base::Error LastError() { return MapSystemError(errno); }

// A level-triggered wake-up handle: readable from Signal until Drain. On
// Linux one eventfd is both ends.
[[nodiscard]] base::Error OpenWaker(Handle* read_end, Handle* write_end);
void CloseWaker(Handle read_end, Handle write_end);
void SignalWaker(Handle write_end);
void DrainWaker(Handle read_end);

// The size a buffer option reports, as the payload room it stands for
// (Linux reports twice what was set, the rest being its bookkeeping).
int BufferRoom(int reported);
// Sets a buffer past the system's limit where the process may (Linux with
// CAP_NET_ADMIN); false where it cannot.
bool ForceBuffer(Handle fd, bool receive, int bytes);

}  // namespace net::internal
