// The one internal interface that udp_posix.cpp (+ udp_linux.cpp) and
// udp_windows.cpp each implement: a non-blocking IPv4 UDP socket paired with
// a wake-up handle, and the system's name lookup. Everything that decides
// (deadlines, closing, retries, skipping ICMP errors) lives in the portable
// udp.cpp and resolve.cpp; this layer only performs one system call at a
// time and maps its error onto the values of net/constants.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/time.h"
#include "net/address.h"
#include "net/udp.h"

namespace net::internal {

// A non-blocking attempt found nothing to do; never leaves the net layer.
inline constexpr base::ErrorCode ErrWouldBlock{"net: operation would block"};

// A descriptor on POSIX, a SOCKET on Windows.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

enum class Readiness { kReady, kWoken, kTimedOut };

class Socket {
 public:
  // A fresh IPv4 UDP socket, non-blocking and not inherited by children,
  // with its wake-up handle; on Windows with SIO_UDP_CONNRESET turned off.
  [[nodiscard]] static Result<std::unique_ptr<Socket>> Open();
  // Closes the socket and the wake-up handle.
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  [[nodiscard]] base::Error SetReusePort();
  [[nodiscard]] base::Error Bind(const UDPAddr& local);
  [[nodiscard]] base::Error Connect(const UDPAddr& remote);
  [[nodiscard]] Result<UDPAddr> LocalAddr() const;
  // Asks for a receive (or send) buffer of `bytes` and returns the payload
  // room the system granted.
  [[nodiscard]] Result<int> SetBuffer(bool receive, int bytes);
  // Linux's UDP_GRO; false where the system has no such thing.
  bool EnableReceiveOffload();

  // One attempt each; ErrWouldBlock when the call would have to wait.
  [[nodiscard]] Result<std::size_t> TryRecv(std::span<std::uint8_t> buf, UDPAddr* from);
  // `to` is null on a connected socket.
  [[nodiscard]] base::Error TrySend(base::ByteView data, const UDPAddr* to);
  // Fills packets from the front with what is queued (at least one, or
  // ErrWouldBlock). ErrConnRefused reports a skipped ICMP error and nothing read.
  [[nodiscard]] Result<std::size_t> TryRecvMany(std::span<Packet> packets);
  // Sends from the front; stops at the first packet that fails (its error
  // when it is the first) or would block (ErrWouldBlock when it is the first).
  [[nodiscard]] Result<std::size_t> TrySendMany(std::span<const Packet> packets, bool connected);

  // Blocks until the socket is ready for reading (or writing), the wake-up
  // handle is signalled, or `timeout` passes (none: no limit).
  [[nodiscard]] Result<Readiness> Wait(bool for_write, std::optional<base::Duration> timeout);
  // Makes the wake-up handle readable until Drain; callable from any thread.
  void Signal();
  void Drain();

 private:
  Socket(Handle fd, Handle wake_read, Handle wake_write)
      : fd_(fd), wake_read_(wake_read), wake_write_(wake_write) {}

  Handle fd_;
  Handle wake_read_;
  Handle wake_write_;  // the same handle as wake_read_ where one object serves both ends
  // Where the system segments a run of equal datagrams itself (Linux's
  // UDP_SEGMENT), datagrams shorter than this go out that way; a size the
  // path refuses (one that would need IP fragments) lowers it, and a system
  // without the feature sets it to 0. Shared by every sending thread.
  std::atomic<std::size_t> segment_below_{std::numeric_limits<std::size_t>::max()};
};

// Why a packet cannot be sent as it is, or no error: its length exceeds its
// buffer, or its address does not fit the socket (set on a connected one,
// unset or IPv6 on an unconnected one).
[[nodiscard]] base::Error CheckPacket(const Packet& p, bool connected);

// The batch fallbacks for systems without recvmmsg/sendmmsg: one TryRecv or
// TrySend per packet. Shared by those platforms and tested on all.
[[nodiscard]] Result<std::size_t> RecvManyOneByOne(Socket& sock, std::span<Packet> packets);
[[nodiscard]] Result<std::size_t> SendManyOneByOne(Socket& sock, std::span<const Packet> packets,
                                                   bool connected);

// The SRV targets in a DNS response message (a query's answer as the
// resolver hands it over): ErrLookupFailed for a message that does not
// parse, an empty list for one without SRV answers.
[[nodiscard]] Result<std::vector<SRVTarget>> ParseSRVResponse(base::ByteView message);
// The system's SRV query: the raw response, or an empty one for a name
// without such records.
[[nodiscard]] Result<std::vector<SRVTarget>> QuerySRV(const std::string& name);

// What the system's resolver says about an IPv4 name.
struct LookupResult {
  std::vector<IP> v4;   // in the resolver's order
  bool has_v6 = false;  // asked only when v4 is empty
};
// ErrNoSuchHost, ErrLookupTemporary or ErrLookupFailed (bare values).
[[nodiscard]] Result<LookupResult> LookupHost(const std::string& host);

// "net: address already in use" -> "address already in use", so that an
// operation's text that quotes its cause carries the prefix once.
inline std::string_view BareText(std::string_view text) {
  if (text.substr(0, kErrorPrefix.size()) == kErrorPrefix) text.remove_prefix(kErrorPrefix.size());
  return text;
}

// The wait of a poll call in milliseconds (-1: none), rounded up: waking a
// little early would only poll again for the rest.
inline int PollMillis(std::optional<base::Duration> timeout) {
  if (!timeout) return -1;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
  if (ms <= 0) return 0;
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms);
}

// The closest error value for a platform error code (errno or WSA code).
base::Error MapSystemError(int code);

}  // namespace net::internal
