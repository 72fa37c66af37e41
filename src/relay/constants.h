// Sizes, timings and texts of the relay client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace relay {

// Socket buffers asked for, so that bursts of game traffic are absorbed.
inline constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
// Datagrams taken from the socket with one system call when they are
// waiting; each has a buffer for the largest datagram.
inline constexpr std::size_t kRecvBatch = 16;
// A bind is repeated when no bind OK arrived within this time.
inline constexpr std::chrono::milliseconds kBindRetry{1000};
// Bounds how long one read of the receiving loop blocks before it re-checks.
inline constexpr std::chrono::milliseconds kRecvSlice{200};

// First bytes of datagrams that peers send straight to this socket.
inline constexpr std::uint8_t kDirectProbeRequest = 0xD1;
inline constexpr std::uint8_t kDirectProbeReply = 0xD2;
inline constexpr std::uint8_t kDirectData = 0xD3;

inline constexpr std::string_view kFormatResolve = "relay: resolve: %w";
inline constexpr std::string_view kFormatListen = "relay: listen: %w";
inline constexpr std::string_view kFormatBind = "relay: bind: %w";
inline constexpr base::ErrorCode ErrPingNoToken{"relay: ping: no token"};
inline constexpr base::ErrorCode ErrUnicastNoToken{"relay: unicast: no token"};
inline constexpr base::ErrorCode ErrNilDirectAddr{"relay: nil direct addr"};

}  // namespace relay
