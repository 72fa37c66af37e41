// Every error value, size and fixed text of the socket layer. The POSIX and
// Winsock halves both map their system errors onto the values below, so the
// layers above compare identities and never see an errno or a WSA code.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace net {

// --- Errors of the connection itself ---------------------------------------

// Every operation on a closed UDPConn, and a read that Close interrupted.
inline constexpr base::ErrorCode ErrClosed{"net: use of closed network connection"};
// A read whose deadline passed (also one moved to now while it waited).
// Also a write that found no room to send for kWriteBlockLimit.
inline constexpr base::ErrorCode ErrTimeout{"net: i/o timeout"};
inline constexpr base::ErrorCode ErrWriteToConnected{"net: use of WriteTo with pre-connected connection"};
inline constexpr base::ErrorCode ErrNotIPv4{"net: not an IPv4 address"};
inline constexpr base::ErrorCode ErrMissingAddress{"net: missing address"};
// SetBuffers got less than it asked for; the socket still works.
inline constexpr base::ErrorCode ErrBufferLimited{"net: socket buffer smaller than asked"};
inline constexpr base::ErrorCode ErrReusePortUnsupported{"net: reuse_port is not supported on this system"};

// A write waiting for room in the send buffer tries again this often (a
// readiness report that never comes cannot stall it) and gives up after
// the limit.
inline constexpr std::chrono::milliseconds kWriteRetry{100};
inline constexpr std::chrono::milliseconds kWriteBlockLimit{1000};

// --- System errors, the same text on every platform ------------------------

// An ICMP "port unreachable" reported on a connected socket. Reads skip it
// (it would end a receive loop for nothing); writes retry once and return it
// only when the retry fails the same way.
inline constexpr base::ErrorCode ErrConnRefused{"net: connection refused"};
inline constexpr base::ErrorCode ErrAddrInUse{"net: address already in use"};
inline constexpr base::ErrorCode ErrAddrNotAvailable{"net: cannot assign requested address"};
inline constexpr base::ErrorCode ErrPermission{"net: permission denied"};
inline constexpr base::ErrorCode ErrMessageTooLong{"net: message too long"};
inline constexpr base::ErrorCode ErrNetUnreachable{"net: network is unreachable"};
inline constexpr base::ErrorCode ErrHostUnreachable{"net: no route to host"};
inline constexpr base::ErrorCode ErrNoBufferSpace{"net: no buffer space available"};
inline constexpr base::ErrorCode ErrTooManyFiles{"net: too many open files"};
inline constexpr base::ErrorCode ErrInvalidArgument{"net: invalid argument"};
inline constexpr base::ErrorCode ErrNotSupported{"net: operation not supported"};
inline constexpr base::ErrorCode ErrNetworkDown{"net: network is down"};
// A code that has no value above; the text carries the platform's number.
inline constexpr base::ErrorCode ErrSystem{"net: system error"};
inline constexpr std::string_view kFormatSystemError = "net: system error %d";

// --- Name resolution -------------------------------------------------------

inline constexpr base::ErrorCode ErrNoSuchHost{"net: no such host"};
inline constexpr base::ErrorCode ErrNoIPv4Address{"net: host has only IPv6 addresses; IPv4 is required"};
inline constexpr base::ErrorCode ErrLookupTemporary{"net: temporary failure in name resolution; try again"};
inline constexpr base::ErrorCode ErrLookupFailed{"net: name resolution failed"};
inline constexpr base::ErrorCode ErrInvalidHost{"net: invalid host name"};
// "net: lookup example.org: no such host": the cause's text loses its
// "net: " prefix so that the prefix appears once.
inline constexpr std::string_view kFormatLookup = "net: lookup %s: %s";
inline constexpr std::string_view kFormatAddress = "net: address %s: %s";
inline constexpr std::string_view kFormatWrapAddress = "net: %w";
inline constexpr std::string_view kFormatInvalidPort = "net: address %s: invalid port";
// Host names longer than this are refused before any lookup (the DNS limit).
inline constexpr std::size_t kMaxHostName = 253;

// --- Texts of failed operations: "net: <op> <address>: <cause>" ------------

inline constexpr std::string_view kFormatOp = "net: %s %s: %s";
inline constexpr std::string_view kOpListen = "listen udp";
inline constexpr std::string_view kOpDial = "dial udp";
inline constexpr std::string_view kOpRead = "read udp";
inline constexpr std::string_view kOpWrite = "write udp";
inline constexpr std::string_view kOpSetBuffers = "set buffers udp";
inline constexpr std::string_view kFormatBufferLimited =
    "net: socket buffer smaller than asked: receive %d of %d bytes, send %d of %d bytes";
inline constexpr std::string_view kErrorPrefix = "net: ";
// Logged once per process where Windows refuses to turn off SIO_UDP_CONNRESET.
inline constexpr std::string_view kLogConnResetStaysOn = "udp connreset reporting stays on (continuing)";

// --- Sizes ----------------------------------------------------------------

// The most datagrams one ReadBatch or WriteBatch system call moves; the
// per-call headers live on the stack, so this also bounds stack use.
inline constexpr std::size_t kMaxBatch = 64;
// A run of datagrams that the system segments itself (one send, one trip
// through the stack) holds at most this many, and at most this many bytes
// (what every kernel with the feature accepts in one UDP send). Until it is
// cut up, a run is one packet to whatever sits on the way, and a queue that
// drops it drops the lot: a whole TCP window of the tunnel lost at once
// stalls the connection inside for seconds. Short runs keep nearly all of
// the gain and make such losses no worse than a few datagrams in a row.
inline constexpr std::size_t kMaxSegments = 16;
inline constexpr std::size_t kMaxSegmentedBytes = 65000;

}  // namespace net
