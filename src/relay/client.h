// The client side of the relay service. One UDP socket serves two kinds of
// traffic: envelopes exchanged with the relay server (bind, ping, unicast,
// deliveries) and datagrams that peers send straight to this socket after
// hole punching (first byte 0xD1..0xD3), which are handed to a direct-packet
// handler. Using one socket keeps the local port that the relay and the
// peers have seen, which is what direct connectivity relies on.
//
// Envelopes are accepted only from the relay server's address: the socket is
// not connected, and anyone who knows a room's label could otherwise inject
// deliveries or replace the token. Direct packets come from anywhere; the
// mesh authenticates them.
//
// Calling order: Dial, Bind, then RecvPacket from one receiving task, with
// the senders and setters from any task; Close last.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/hash.h"
#include "net/address.h"
#include "net/udp.h"
#include "relay/constants.h"
#include "wire/messages.h"

namespace relay {

// True for the first bytes of direct packets.
inline bool isDirectMagic(std::uint8_t b) { return b >= 0xD1 && b <= 0xD3; }

struct BindResult {
  net::UDPAddr Addr;         // own address as the relay sees it
  wire::RelayToken Token{};  // the token in force
};

struct Packet {
  base::Bytes Data;
  wire::Identifier Sender{};
};

// The room SendBatch needs around a datagram to make it a relay unicast
// where it lies: the envelope's header, the token and the destination in
// front, the MAC behind.
inline constexpr std::size_t kUnicastHeadroom = wire::kHeaderSize + wire::kTokenSize + wire::kIDSize;
inline constexpr std::size_t kUnicastTailroom = wire::kMACSize;

// One datagram of a batch. Its data sits at buf[kUnicastHeadroom,
// kUnicastHeadroom + len) with kUnicastTailroom bytes after it; sending may
// overwrite the rest of `buf`. A sender keeps these from batch to batch, so
// the buffers keep their capacity.
struct Outgoing {
  base::Bytes buf;
  std::size_t len = 0;
  std::optional<net::UDPAddr> direct;  // sent there as it is; absent: a relay unicast to `dest`
  wire::Identifier dest{};

  base::ByteView data() const { return {buf.data() + kUnicastHeadroom, len}; }
  std::span<std::uint8_t> room() { return {buf.data() + kUnicastHeadroom, buf.size() - kUnicastHeadroom}; }
  // Makes room for `size` bytes of data.
  void Reserve(std::size_t size) {
    const std::size_t want = kUnicastHeadroom + size + kUnicastTailroom;
    if (buf.size() < want) buf.resize(want);
  }
};

class Client {
 public:
  // Called with each relay round-trip time measured by a ping.
  using RTTHandler = std::function<void(base::Duration)>;
  // Called on the receiving task for each direct packet; `data` is valid
  // only during the call (the handler copies what it keeps).
  using DirectHandler = std::function<void(const net::UDPAddr& from, base::ByteView data)>;
  // Called on the receiving task once every datagram of one read has been
  // handed on, before the task reads (and perhaps waits) again: where a
  // receiver that gathered work from the batch does it.
  using BatchEndHandler = std::function<void()>;

  [[nodiscard]] static base::Result<std::unique_ptr<Client>> Dial(std::string_view relay_addr,
                                                                  base::ByteView mac_key);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Binds this member to the relay with `initial`, resending the bind every
  // second until a bind OK arrives or the token ends.
  [[nodiscard]] base::Result<BindResult> Bind(const base::Token& token, base::ByteView initial);
  // Keeps a copy if and only if `token` is exactly 57 bytes.
  void SetToken(base::ByteView token);
  // Sends a bind as a ping; its bind OK reports the round-trip time.
  [[nodiscard]] base::Error Ping();
  void SetRTTHandler(RTTHandler handler);
  [[nodiscard]] base::Error SendUnicast(const base::Token& token, base::ByteView data,
                                        const wire::Identifier& dest);
  // Sends every datagram of `batch` in order, with as few system calls as
  // the platform allows: direct ones as they are, the others as unicasts
  // (the errors of SendDirect and SendUnicast). Returns how many went out
  // from the front; the first that fails stops the batch there, and its
  // error is returned when it is the first.
  [[nodiscard]] base::Result<std::size_t> SendBatch(const base::Token& token, std::span<Outgoing> batch);
  // The next delivered datagram (its data and the sender's member id).
  [[nodiscard]] base::Result<Packet> RecvPacket(const base::Token& token);
  // Sends `data` as it is (no envelope) from this socket to `addr`.
  [[nodiscard]] base::Error SendDirect(const net::UDPAddr& addr, base::ByteView data);
  void SetDirectHandler(DirectHandler handler);
  void SetBatchEndHandler(BatchEndHandler handler);
  // The first call closes the socket and returns its result; later calls
  // return no error. A blocked RecvPacket wakes with net::ErrClosed.
  base::Error Close();

  net::UDPAddr LocalAddr() const { return conn_->LocalAddr(); }
  net::UDPAddr RelayAddr() const { return relay_; }

 private:
  Client(std::unique_ptr<net::UDPConn> conn, net::UDPAddr relay, base::ByteView key);

  // The current token, or nothing; checks `closed` first when asked.
  std::optional<wire::RelayToken> CurrentToken() const;
  bool Closed() const;
  base::Error SendBind(const wire::RelayToken& token);
  void handleBindOK(base::ByteView body);
  void dispatchDirect(const net::UDPAddr& from, base::ByteView data);

  const std::unique_ptr<net::UDPConn> conn_;
  const net::UDPAddr relay_;
  const crypto::HmacSha256Key mac_;  // the room key, keyed once for every envelope

  // Used only by the receiving task (Bind, then RecvPacket). Datagrams are
  // read a batch at a time into buffers allocated once for the client's
  // life; the memory is left uninitialised, so only the pages datagrams
  // reach become resident. recv_next_ is the next datagram of the batch to
  // hand on, recv_count_ how many the batch holds.
  std::unique_ptr<std::uint8_t[]> recv_mem_;
  std::array<net::Packet, kRecvBatch> recv_;
  std::size_t recv_next_ = 0;
  std::size_t recv_count_ = 0;
  // The last batch left the socket empty, so the next read waits first.
  bool recv_drained_ = false;
  // Within recv_[recv_next_], where the next datagram starts: the system
  // may join equal datagrams of one sender into one entry.
  std::size_t recv_off_ = 0;
  // Joined reads are asked for once Bind is over: Bind reads one datagram
  // at a time, and a joined read there would look like one long datagram.
  bool recv_joined_asked_ = false;

  mutable std::mutex mu_;  // guards token_, closed_
  std::optional<wire::RelayToken> token_;
  bool closed_ = false;
  std::once_flag once_;

  std::mutex pingMu_;  // guards pingSent_, pingWait_, onRTT_; never held while calling onRTT_
  base::TimePoint pingSent_{};
  bool pingWait_ = false;
  RTTHandler onRTT_;

  std::shared_mutex directMu_;  // guards onDirect_ and onBatchEnd_; the receive path takes only its read side
  DirectHandler onDirect_;
  BatchEndHandler onBatchEnd_;
};

}  // namespace relay
