/*
 * Seals outgoing payloads with the room key and sorts what arrives into direct packets, bind
 * answers and deliveries. Bind and RecvPacket share the receive buffers and must not overlap. The
 * token sits behind mu_, and senders of unicasts copy it out before framing, so a bind OK seen by
 * RecvPacket can replace it meanwhile. Ping only sends: its answer surfaces in RecvPacket, so
 * without a receiving task no round trip is reported.
 */
#include "relay/client.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/format.h"
#include "relay/constants.h"
#include "wire/envelope.h"

namespace relay {

// Success only means that the address resolved and a local socket is open; the relay is first
// contacted by Bind.
base::Result<std::unique_ptr<Client>> Client::Dial(std::string_view relay_addr, base::ByteView mac_key) {
  auto addr = net::ResolveUDP4(relay_addr);
  if (!addr) return base::Errorf(kFormatResolve, addr.error());
  auto conn = net::UDPConn::Listen(net::UDPAddr{});
  if (!conn) return base::Errorf(kFormatListen, conn.error());
  // Smaller buffers than asked still work; bursts may just drop sooner.
  (void)(*conn)->SetBuffers(kSocketBufferBytes, kSocketBufferBytes);
  return std::unique_ptr<Client>(new Client(std::move(*conn), *addr, mac_key));
}

Client::Client(std::unique_ptr<net::UDPConn> conn, net::UDPAddr relay, base::ByteView key)
    : conn_(std::move(conn)),
      relay_(relay),
      mac_(key),
      recv_mem_(std::make_unique_for_overwrite<std::uint8_t[]>(kRecvBatch * wire::kReceiveBufferSize)) {
  // Slot i views the slice starting at i * kReceiveBufferSize of the single allocation, so
  // recv_mem_ must outlive every use of recv_.
  for (std::size_t i = 0; i < kRecvBatch; ++i) {
    recv_[i].buf = std::span(recv_mem_.get() + i * wire::kReceiveBufferSize, wire::kReceiveBufferSize);
  }
}

Client::~Client() { (void)Close(); }

void Client::SetToken(base::ByteView token) {
  // A token of the wrong size leaves the previous one in force. Bind with an empty `initial`
  // therefore uses a token set earlier, or fails with ErrPingNoToken if there is none.
  if (token.size() != wire::kTokenSize) return;
  wire::RelayToken t;
  std::copy(token.begin(), token.end(), t.begin());
  std::lock_guard lock(mu_);
  token_ = t;
}

std::optional<wire::RelayToken> Client::CurrentToken() const {
  std::lock_guard lock(mu_);
  return token_;
}

bool Client::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

base::Error Client::SendBind(const wire::RelayToken& token) {
  TRY_ASSIGN(base::Bytes env, wire::Seal(wire::kServiceRelay, wire::kMsgBind, {base::ByteView(token)}, mac_));
  return conn_->WriteTo(env, relay_);
}

// The outer loop sends a bind, the inner one reads until the retry deadline. Direct packets
// arriving meanwhile are still dispatched, and unusable datagrams are skipped without extending
// the deadline.
base::Result<BindResult> Client::Bind(const base::Token& token, base::ByteView initial) {
  SetToken(initial);
  for (;;) {
    if (base::Error err = token.Err()) return base::Errorf(kFormatBind, err);
    auto current = CurrentToken();
    if (!current) return base::Errorf(kFormatBind, ErrPingNoToken);
    if (base::Error err = SendBind(*current)) return base::Errorf(kFormatBind, err);

    base::TimePoint deadline = base::Now() + kBindRetry;
    // The earlier limit wins: with 300 ms left on the token, the read ends after 300 ms instead of
    // the full retry interval.
    if (auto td = token.Deadline(); td && *td < deadline) deadline = *td;
    if (base::Error err = conn_->SetReadDeadline(deadline)) return base::Errorf(kFormatBind, err);
    for (;;) {
      net::UDPAddr from;
      auto n = conn_->ReadFrom(recv_[0].buf, &from, token);
      if (!n) {
        if (base::Is(n.error(), net::ErrTimeout)) break;  // send the bind again
        if (token.Cancelled()) return base::Errorf(kFormatBind, token.Err());
        return base::Errorf(kFormatBind, n.error());
      }
      base::ByteView datagram(recv_[0].buf.data(), *n);
      if (!datagram.empty() && isDirectMagic(datagram[0])) {
        dispatchDirect(from, datagram);
        continue;
      }
      if (from != relay_) continue;
      auto msg = wire::Open(wire::kServiceRelay, datagram, mac_);
      if (!msg || msg->type != wire::kMsgBindOK) continue;
      auto ok = wire::ParseBindOK(msg->payload);
      if (!ok) continue;
      SetToken(ok->Token);
      (void)conn_->SetReadDeadline(std::nullopt);
      return BindResult{ok->Addr, ok->Token};
    }
  }
}

base::Error Client::Ping() {
  if (Closed()) return net::ErrClosed;
  auto current = CurrentToken();
  if (!current) return ErrPingNoToken;
  {
    // The time is stamped before sending, so a fast answer cannot find the ping unrecorded. A
    // second Ping before the answer moves the start time.
    std::lock_guard lock(pingMu_);
    pingSent_ = base::Now();
    pingWait_ = true;
  }
  return SendBind(*current);
}

void Client::SetRTTHandler(RTTHandler handler) {
  std::lock_guard lock(pingMu_);
  onRTT_ = std::move(handler);
}

void Client::handleBindOK(base::ByteView body) {
  // Taken first, so that parsing and waiting for the lock do not count as round-trip time.
  const base::TimePoint arrival = base::Now();
  if (auto ok = wire::ParseBindOK(body)) SetToken(ok->Token);
  RTTHandler handler;
  base::Duration rtt{};
  {
    std::lock_guard lock(pingMu_);
    // A bind OK that no ping is waiting for, such as a late answer to a Bind retry, only refreshes
    // the token.
    if (!pingWait_) return;
    pingWait_ = false;
    // A concurrent Ping may restamp pingSent_ after `arrival` was taken; arrival at 5 ms against a
    // start at 6 ms gives zero, not -1.
    rtt = std::max(base::Duration::zero(), arrival - pingSent_);
    // Copied so that it runs without pingMu_, which lets the handler call Ping or SetRTTHandler.
    handler = onRTT_;
  }
  if (handler) handler(rtt);
}

base::Error Client::SendUnicast(const base::Token& token, base::ByteView data, const wire::Identifier& dest) {
  if (base::Error err = token.Err()) return err;
  std::optional<wire::RelayToken> current;
  {
    std::lock_guard lock(mu_);
    if (closed_) return net::ErrClosed;
    current = token_;
  }
  if (!current) return ErrUnicastNoToken;
  TRY_ASSIGN(base::Bytes env, wire::Seal(wire::kServiceRelay, wire::kMsgUnicast,
                                         {base::ByteView(*current), base::ByteView(dest), data}, mac_));
  return conn_->WriteTo(env, relay_);
}

// One copy of the token serves the whole batch. Its absence is no error up front, because direct
// datagrams do not need it. `packets` holds views into the batch's buffers, which must stay
// untouched until the return.
base::Result<std::size_t> Client::SendBatch(const base::Token& token, std::span<Outgoing> batch) {
  if (base::Error err = token.Err()) return err;
  std::optional<wire::RelayToken> current;
  {
    std::lock_guard lock(mu_);
    if (closed_) return net::ErrClosed;
    current = token_;
  }
  std::array<net::Packet, net::kMaxBatch> packets;
  std::size_t done = 0;
  while (done < batch.size()) {
    // Framed chunk by chunk; a datagram that cannot be framed ends the
    // chunk before it, and reports when it comes first.
    std::size_t n = 0;
    base::Error stop;
    // If the fourth of five datagrams cannot be framed, n stops at 3, those three are sent and 3
    // is returned. A call starting at the fourth then gets the error itself.
    for (; n < packets.size() && done + n < batch.size(); ++n) {
      Outgoing& out = batch[done + n];
      if (out.buf.size() < kUnicastHeadroom + out.len + kUnicastTailroom) {
        stop = wire::ErrShortDatagram;
        break;
      }
      if (out.direct) {
        if (!out.direct->valid()) {
          stop = ErrNilDirectAddr;
          break;
        }
        packets[n] = net::Packet{std::span(out.buf).subspan(kUnicastHeadroom, out.len), out.len, *out.direct};
        continue;
      }
      if (!current) {
        stop = ErrUnicastNoToken;
        break;
      }
      // Token and destination fill the headroom right up to the data, so the payload is never
      // moved; the header and MAC space is left to SealInPlace.
      std::uint8_t* p = out.buf.data() + wire::kHeaderSize;
      p = std::copy(current->begin(), current->end(), p);
      std::copy(out.dest.begin(), out.dest.end(), p);
      const std::size_t size = kUnicastHeadroom + out.len + kUnicastTailroom;
      const std::span<std::uint8_t> env(out.buf.data(), size);
      if (base::Error err = wire::SealInPlace(wire::kServiceRelay, wire::kMsgUnicast, env, mac_)) {
        stop = err;
        break;
      }
      packets[n] = net::Packet{env, size, relay_};
    }
    std::size_t sent = 0;
    // WriteBatch may take only part: if it accepts 5 of 8, the next round offers the remaining 3.
    while (sent < n) {
      auto r = conn_->WriteBatch(std::span<const net::Packet>(packets.data() + sent, n - sent));
      if (!r || *r == 0) {
        // Once something has gone out, the count is returned in place of the error. A count of
        // zero also ends the loop, which would otherwise spin.
        if (done + sent == 0) return r ? base::Error(net::ErrClosed) : r.error();
        return done + sent;
      }
      sent += *r;
    }
    done += n;
    if (stop) {
      if (done == 0) return stop;
      return done;
    }
  }
  return done;
}

base::Result<Packet> Client::RecvPacket(const base::Token& token) {
  for (;;) {
    if (base::Error err = token.Err()) return err;
    if (!recv_joined_asked_) {
      recv_joined_asked_ = true;
      (void)conn_->EnableReceiveOffload();
    }
    // What the last read brought is handed on first, in arrival order.
    while (recv_next_ < recv_count_) {
      const net::Packet& p = recv_[recv_next_];
      // Splits a joined entry: len 2500 with segment 1000 yields 1000, 1000 and 500 bytes at
      // offsets 0, 1000 and 2000. A segment of 0 means a single datagram.
      const std::size_t size = p.segment == 0 ? p.len : std::min(p.segment, p.len - recv_off_);
      const base::ByteView datagram(p.buf.data() + recv_off_, size);
      // The position moves on before the datagram is examined, so every `continue` or return below
      // resumes at the next one.
      recv_off_ += size;
      if (recv_off_ >= p.len) {
        ++recv_next_;
        recv_off_ = 0;
      }
      if (!datagram.empty() && isDirectMagic(datagram[0])) {
        dispatchDirect(p.addr, datagram);
        continue;
      }
      if (p.addr != relay_) continue;
      auto msg = wire::Open(wire::kServiceRelay, datagram, mac_);
      if (!msg) continue;
      if (msg->type == wire::kMsgBindOK) {
        handleBindOK(msg->payload);
        continue;
      }
      if (msg->type != wire::kMsgDelivery) continue;
      auto delivery = wire::ParseDelivery(msg->payload);
      if (!delivery) continue;
      return Packet{std::move(delivery->Data), delivery->Sender};
    }
    // Skipped after a timeout, so the handler runs once per read that brought something. It runs
    // under directMu_ and must not call either handler setter, which would deadlock.
    if (recv_count_ > 0) {
      recv_next_ = recv_count_ = recv_off_ = 0;
      std::shared_lock lock(directMu_);
      if (onBatchEnd_) onBatchEnd_();
    }
    // Waiting in slices brings the loop back to the token check regularly; a timeout is therefore
    // not an error here.
    base::TimePoint deadline = base::Now() + kRecvSlice;
    if (auto td = token.Deadline(); td && *td < deadline) deadline = *td;
    TRY(conn_->SetReadDeadline(deadline));
    recv_next_ = recv_count_ = recv_off_ = 0;
    auto n = conn_->ReadBatch(recv_, token, recv_drained_);
    if (!n) {
      if (base::Is(n.error(), net::ErrTimeout)) {
        recv_drained_ = true;
        continue;
      }
      return n.error();
    }
    recv_count_ = *n;
    // A batch that is not full means the socket ran empty; a full one suggests more is queued, so
    // the next read tries at once.
    recv_drained_ = *n < recv_.size();
  }
}

base::Error Client::SendDirect(const net::UDPAddr& addr, base::ByteView data) {
  if (!addr.valid()) return ErrNilDirectAddr;
  if (Closed()) return net::ErrClosed;
  return conn_->WriteTo(data, addr);
}

void Client::SetDirectHandler(DirectHandler handler) {
  // The exclusive lock waits for a running handler, so once this returns the old one is no longer
  // in use.
  std::unique_lock lock(directMu_);
  onDirect_ = std::move(handler);
}

void Client::SetBatchEndHandler(BatchEndHandler handler) {
  std::unique_lock lock(directMu_);
  onBatchEnd_ = std::move(handler);
}

void Client::dispatchDirect(const net::UDPAddr& from, base::ByteView data) {
  std::shared_lock lock(directMu_);
  if (onDirect_) onDirect_(from, data);
}

base::Error Client::Close() {
  base::Error result;
  std::call_once(once_, [&] {
    {
      std::lock_guard lock(mu_);
      // Set before the socket closes, so that new sends are refused with ErrClosed; mu_ is
      // released before the close itself.
      closed_ = true;
    }
    result = conn_->Close();
  });
  return result;
}

}  // namespace relay
