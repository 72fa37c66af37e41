#include "relay/client.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "relay/constants.h"
#include "wire/envelope.h"

namespace relay {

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
    : conn_(std::move(conn)), relay_(relay), mac_(key), recv_buf_(wire::kReceiveBufferSize) {}

Client::~Client() { (void)Close(); }

void Client::SetToken(base::ByteView token) {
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

base::Result<BindResult> Client::Bind(const base::Token& token, base::ByteView initial) {
  SetToken(initial);
  for (;;) {
    if (base::Error err = token.Err()) return base::Errorf(kFormatBind, err);
    auto current = CurrentToken();
    if (!current) return base::Errorf(kFormatBind, ErrPingNoToken);
    if (base::Error err = SendBind(*current)) return base::Errorf(kFormatBind, err);

    base::TimePoint deadline = base::Now() + kBindRetry;
    if (auto td = token.Deadline(); td && *td < deadline) deadline = *td;
    if (base::Error err = conn_->SetReadDeadline(deadline)) return base::Errorf(kFormatBind, err);
    for (;;) {
      net::UDPAddr from;
      auto n = conn_->ReadFrom(recv_buf_, &from, token);
      if (!n) {
        if (base::Is(n.error(), net::ErrTimeout)) break;  // send the bind again
        if (token.Cancelled()) return base::Errorf(kFormatBind, token.Err());
        return base::Errorf(kFormatBind, n.error());
      }
      base::ByteView datagram(recv_buf_.data(), *n);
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
  const base::TimePoint arrival = base::Now();
  if (auto ok = wire::ParseBindOK(body)) SetToken(ok->Token);
  RTTHandler handler;
  base::Duration rtt{};
  {
    std::lock_guard lock(pingMu_);
    if (!pingWait_) return;
    pingWait_ = false;
    rtt = std::max(base::Duration::zero(), arrival - pingSent_);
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

base::Result<Packet> Client::RecvPacket(const base::Token& token) {
  for (;;) {
    if (base::Error err = token.Err()) return err;
    base::TimePoint deadline = base::Now() + kRecvSlice;
    if (auto td = token.Deadline(); td && *td < deadline) deadline = *td;
    TRY(conn_->SetReadDeadline(deadline));
    net::UDPAddr from;
    auto n = conn_->ReadFrom(recv_buf_, &from, token);
    if (!n) {
      if (base::Is(n.error(), net::ErrTimeout)) continue;
      return n.error();
    }
    base::ByteView datagram(recv_buf_.data(), *n);
    if (!datagram.empty() && isDirectMagic(datagram[0])) {
      dispatchDirect(from, datagram);
      continue;
    }
    if (from != relay_) continue;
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
}

base::Error Client::SendDirect(const net::UDPAddr& addr, base::ByteView data) {
  if (!addr.valid()) return ErrNilDirectAddr;
  if (Closed()) return net::ErrClosed;
  return conn_->WriteTo(data, addr);
}

void Client::SetDirectHandler(DirectHandler handler) {
  std::unique_lock lock(directMu_);
  onDirect_ = std::move(handler);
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
      closed_ = true;
    }
    result = conn_->Close();
  });
  return result;
}

}  // namespace relay
