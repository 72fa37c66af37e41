// IPv4 UDP sockets and host:port resolution, one interface over POSIX and
// Winsock. A UDPConn may be used from several threads at once: one thread
// may be blocked reading while another writes, moves the read deadline or
// closes it, and both of the latter wake the reader at once. Errors are
// the values of net/constants.h whatever the platform.
//
// Not for: IPv6, TCP, or anything that parses what the datagrams carry.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/result.h"
#include "base/time.h"
#include "net/address.h"
#include "net/constants.h"

namespace net {

namespace internal {
class Socket;
}  // namespace internal

// Resolves "host:port" to one IPv4 address: a dotted quad as it is, a name
// through the system's resolver asking for IPv4 only ("localhost" works
// without any network). An empty host is 0.0.0.0. An IPv6 literal, a name
// with only IPv6 addresses and an unknown name fail with ErrNotIPv4,
// ErrNoIPv4Address and ErrNoSuchHost (as causes of texts that name the
// input). Cancelling the token ends a lookup in progress at once with the
// token's error; the system call itself finishes in the background.
[[nodiscard]] Result<UDPAddr> ResolveUDP4(std::string_view hostport, const base::Token& token = {});
// Every IPv4 address of "host:port" in the resolver's order, each once (a
// literal is its only one); errors as ResolveUDP4.
[[nodiscard]] Result<std::vector<UDPAddr>> ResolveAllUDP4(std::string_view hostport,
                                                          const base::Token& token = {});

// One target of an SRV record.
struct SRVTarget {
  std::string Host;  // without the final dot, lower case
  std::uint16_t Port = 0;
  std::uint16_t Priority = 0;
  std::uint16_t Weight = 0;
  bool operator==(const SRVTarget&) const = default;
};
// The targets of the SRV record `name` ("_service._udp.example.org") from
// the system's resolver; an empty list when the name has none or does not
// exist, an error when the resolver could not be asked or did not answer.
// The token ends the wait as for ResolveUDP4.
[[nodiscard]] Result<std::vector<SRVTarget>> LookupSRV(std::string_view name, const base::Token& token = {});

struct ListenOptions {
  // Lets several sockets bind the same address and port (SO_REUSEPORT); the
  // kernel spreads incoming datagrams among them, so each thread of a server
  // can own one. Listen fails with ErrReusePortUnsupported where the system
  // has no such option (Windows).
  bool reuse_port = false;
};

// One datagram of a batch. ReadBatch receives into `buf` and sets `len` and
// `addr` (the sender); WriteBatch sends buf.first(len) to `addr`. On a
// socket with receive offload, one read may bring consecutive datagrams of
// one sender joined: then `segment` is the size of each (the last may be
// shorter); 0 means one datagram.
struct Packet {
  std::span<std::uint8_t> buf;
  std::size_t len = 0;
  UDPAddr addr;
  std::size_t segment = 0;
};

class UDPConn {
 public:
  // An unconnected socket bound to `local` (an invalid address or 0.0.0.0
  // binds every interface; port 0 picks a free port).
  [[nodiscard]] static Result<std::unique_ptr<UDPConn>> Listen(const UDPAddr& local,
                                                               const ListenOptions& options = {});
  // A socket connected to `remote`, bound to a free local port. It receives
  // only what `remote` sends.
  [[nodiscard]] static Result<std::unique_ptr<UDPConn>> Dial(const UDPAddr& remote);

  // Closes the socket. No other thread may still be inside a call.
  ~UDPConn();
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  // Reads one datagram, waiting for it until the read deadline, Close, or the
  // token (its error is returned). A datagram longer than `buf` is cut to it.
  // ICMP errors that a connected socket reports are skipped, never returned.
  // Errors: ErrTimeout, ErrClosed, the token's error, or a system error.
  [[nodiscard]] Result<std::size_t> Read(std::span<std::uint8_t> buf, const base::Token& token = {});
  [[nodiscard]] Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, UDPAddr* from,
                                             const base::Token& token = {});
  // Waits as Read does for the first datagram, then takes as many more as
  // are already queued, up to packets.size(); returns how many it filled.
  // One recvmmsg per call on Linux. Allocation-free when it succeeds or times
  // out, unless the token can be cancelled (that costs one registration).
  // `poll_first` waits for readiness before the first attempt: for a caller
  // that has just found the queue empty, whose next attempt would most
  // likely find nothing and cost a system call for it.
  [[nodiscard]] Result<std::size_t> ReadBatch(std::span<Packet> packets, const base::Token& token = {},
                                              bool poll_first = false);

  // Writes that find the socket's send buffer full wait for room, retrying
  // every kWriteRetry, and give up with ErrTimeout after kWriteBlockLimit:
  // a datagram may be lost anyway, and a sender that waited without end
  // would hold its thread (and whoever joins it) for good.
  //
  // Sends one datagram to the connected peer (ErrMissingAddress when the
  // socket is not connected).
  [[nodiscard]] base::Error Write(base::ByteView data);
  // Sends one datagram to `to` (ErrWriteToConnected on a connected socket).
  [[nodiscard]] base::Error WriteTo(base::ByteView data, const UDPAddr& to);
  // Sends the packets in order and returns how many went out from the front.
  // A packet that fails stops the batch there: its error is returned when it
  // is the first, otherwise the count so far (a call starting at that packet
  // then reports it). On a connected socket the addresses must be unset.
  [[nodiscard]] Result<std::size_t> WriteBatch(std::span<const Packet> packets);

  // The bound local address (with the port the system picked).
  UDPAddr LocalAddr() const { return local_; }
  // The connected peer; invalid for a socket from Listen.
  UDPAddr RemoteAddr() const { return remote_; }

  // Reads fail with ErrTimeout once `deadline` has passed; std::nullopt
  // waits forever. Callable from any thread: a read blocked now re-checks at
  // once, so a deadline of now (or earlier) wakes it with ErrTimeout.
  [[nodiscard]] base::Error SetReadDeadline(std::optional<base::TimePoint> deadline);

  // Asks for receive and send buffers of these sizes in bytes (0 leaves one
  // as it is). Getting less than asked is ErrBufferLimited, whose text gives
  // the sizes in force; callers may ignore it.
  [[nodiscard]] base::Error SetBuffers(int receive_bytes, int send_bytes);
  // Lets the system join consecutive equal datagrams of one sender into one
  // ReadBatch entry (Packet::segment), where it can: one trip through the
  // stack for the lot. Whether it took; a reader must then split entries.
  bool EnableReceiveOffload();

  // Closes the socket; callable from any thread, any number of times. Calls
  // blocked in this socket return ErrClosed at once and every later call
  // returns it. The descriptor itself is released when the last call that
  // uses it has left, so it cannot be reused under a thread still inside.
  base::Error Close();

 private:
  enum class Direction { kRead, kWrite };

  // Counts a call as in flight for as long as it lives; ok() is false when
  // the connection was closed before the call began.
  class Op {
   public:
    explicit Op(UDPConn* conn);
    ~Op();
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    bool ok() const { return ok_; }

   private:
    UDPConn* conn_;
    bool ok_;
  };

  UDPConn(std::unique_ptr<internal::Socket> sock, UDPAddr local, UDPAddr remote);
  static Result<std::unique_ptr<UDPConn>> Open(std::unique_ptr<internal::Socket> sock, const UDPAddr& remote);

  template <class Try>
  auto ReadLoop(const base::Token& token, Try&& attempt, bool poll_first = false) -> decltype(attempt());
  base::Error WriteLoop(base::ByteView data, const UDPAddr* to);
  // Why a read must stop now (closed, token, deadline), or no error.
  base::Error ReadBlocker(const base::Token& token);
  // Waits until the socket is ready for `dir`, the state changed, or
  // `limit` (if any) passed.
  base::Error Wait(Direction dir, const base::Token& token, std::optional<base::TimePoint> limit = {});
  // Waits for room to send, or reports ErrTimeout once the first wait of
  // this send (`since`, set here) is kWriteBlockLimit old.
  base::Error WaitToSend(std::optional<base::TimePoint>& since);
  // Makes every thread waiting in poll look at the state again.
  void WakeWaitersLocked();
  void Leave();
  base::Error OpError(std::string_view op, const UDPAddr& addr, const base::Error& cause) const;

  const UDPAddr local_;
  const UDPAddr remote_;

  // mu_ guards every member below. It is never held across a system call
  // that can block (only around signalling and draining the wake-up handle).
  mutable std::mutex mu_;
  std::condition_variable drained_;
  std::unique_ptr<internal::Socket> sock_;  // released by the last call to leave after Close
  bool closed_ = false;
  int in_flight_ = 0;
  std::optional<base::TimePoint> read_deadline_;
  // The wake-up handle is level-triggered and shared by all waiters, so it is
  // emptied only after every thread that was polling when it was signalled
  // has seen it (`stale_` counts those still inside poll); threads that come
  // to wait meanwhile hold back until it is empty, or they would spin on it.
  int waiters_ = 0;
  int stale_ = 0;
  std::uint64_t wake_gen_ = 0;
  bool signalled_ = false;
};

}  // namespace net
