// What an engine needs of its room session: the relay client's sends and
// receive, its direct-packet and round-trip hooks, and the relay ping. The
// run hands an engine the open session behind this interface; tests and
// fuzz targets hand it a fake, so the engine's logic runs without sockets.
#pragma once

#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/cancel.h"
#include "base/result.h"
#include "nat/session.h"
#include "net/address.h"
#include "relay/client.h"
#include "wire/room.h"

namespace client {

class Transport {
 public:
  virtual ~Transport() = default;
  [[nodiscard]] virtual base::Error SendUnicast(const base::Token& token, base::ByteView data,
                                                const wire::Identifier& dest) = 0;
  [[nodiscard]] virtual base::Error SendDirect(const net::UDPAddr& addr, base::ByteView data) = 0;
  // Sends the datagrams in order: how many went out from the front, or the
  // first one's error (relay::Client::SendBatch). This form sends them one
  // by one, which is all an in-memory transport needs.
  [[nodiscard]] virtual base::Result<std::size_t> SendBatch(const base::Token& token,
                                                            std::span<relay::Outgoing> batch) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const relay::Outgoing& out = batch[i];
      base::Error err =
          out.direct ? SendDirect(*out.direct, out.data()) : SendUnicast(token, out.data(), out.dest);
      if (err) {
        if (i == 0) return err;
        return i;
      }
    }
    return batch.size();
  }
  [[nodiscard]] virtual base::Result<relay::Packet> RecvPacket(const base::Token& token) = 0;
  virtual void SetDirectHandler(relay::Client::DirectHandler handler) = 0;
  // Whether the transport calls a batch-end handler (relay::Client's), so
  // that a receiver may hold work until then. This form does not: a
  // receiver does everything as each datagram arrives.
  virtual bool SignalsBatchEnd() const { return false; }
  virtual void SetBatchEndHandler(const relay::Client::BatchEndHandler& /*handler*/) {}
  virtual void SetRTTHandler(relay::Client::RTTHandler handler) = 0;
  [[nodiscard]] virtual base::Error PingRelay() = 0;
  // A fresh roster soon rather than at the next sync (RoomSession::RequestSync).
  virtual void RequestRoster() = 0;
};

// The transport of an open room session. It shares the session, so an
// engine that outlives the run's loop (a user interface thread still inside
// a send) finds a closed relay rather than freed memory.
class SessionTransport final : public Transport {
 public:
  explicit SessionTransport(std::shared_ptr<nat::RoomSession> session) : session_(std::move(session)) {}
  base::Error SendUnicast(const base::Token& token, base::ByteView data,
                          const wire::Identifier& dest) override {
    return session_->Relay().SendUnicast(token, data, dest);
  }
  base::Error SendDirect(const net::UDPAddr& addr, base::ByteView data) override {
    return session_->Relay().SendDirect(addr, data);
  }
  base::Result<std::size_t> SendBatch(const base::Token& token, std::span<relay::Outgoing> batch) override {
    return session_->Relay().SendBatch(token, batch);
  }
  base::Result<relay::Packet> RecvPacket(const base::Token& token) override {
    return session_->Relay().RecvPacket(token);
  }
  void SetDirectHandler(relay::Client::DirectHandler handler) override {
    session_->Relay().SetDirectHandler(std::move(handler));
  }
  bool SignalsBatchEnd() const override { return true; }
  void SetBatchEndHandler(const relay::Client::BatchEndHandler& handler) override {
    session_->Relay().SetBatchEndHandler(handler);
  }
  void SetRTTHandler(relay::Client::RTTHandler handler) override {
    session_->SetRTTHandler(std::move(handler));
  }
  base::Error PingRelay() override { return session_->PingRelay(); }
  void RequestRoster() override { session_->RequestSync(); }

 private:
  const std::shared_ptr<nat::RoomSession> session_;
};

}  // namespace client
