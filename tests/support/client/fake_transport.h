// An in-memory stand-in for an engine's room session: it records every
// relay unicast and direct datagram the engine sends, and feeds RecvPacket
// from a queue the test fills. Tests move datagrams between engines by
// hand, so each step of a handshake or an attack happens exactly when the
// test says.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "client/internal/transport.h"

namespace testing_support {

class FakeTransport final : public client::Transport {
 public:
  struct Sent {
    wire::Identifier dest{};
    base::Bytes data;
  };

  base::Error SendUnicast(const base::Token& token, base::ByteView data,
                          const wire::Identifier& dest) override {
    if (base::Error err = token.Err()) return err;
    std::lock_guard lock(mu_);
    if (fail_sends_) return base::Error(net::ErrClosed);
    sent_.push_back(Sent{dest, base::ToBytes(data)});
    return {};
  }
  base::Error SendDirect(const net::UDPAddr&, base::ByteView data) override {
    std::lock_guard lock(mu_);
    direct_.push_back(base::ToBytes(data));
    return {};
  }
  base::Result<relay::Packet> RecvPacket(const base::Token& token) override {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, token.stop_token(), [&] { return !inbox_.empty(); })) return token.Err();
    relay::Packet p = std::move(inbox_.front());
    inbox_.pop_front();
    return p;
  }
  void SetDirectHandler(relay::Client::DirectHandler) override {}
  void SetRTTHandler(relay::Client::RTTHandler) override {}
  base::Error PingRelay() override { return {}; }

  // Everything sent since the last call, oldest first.
  std::vector<Sent> Take() {
    std::lock_guard lock(mu_);
    std::vector<Sent> out;
    out.swap(sent_);
    return out;
  }
  void Queue(relay::Packet p) {
    {
      std::lock_guard lock(mu_);
      inbox_.push_back(std::move(p));
    }
    cv_.notify_all();
  }
  void FailSends(bool fail) {
    std::lock_guard lock(mu_);
    fail_sends_ = fail;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Sent> sent_;
  std::vector<base::Bytes> direct_;
  std::deque<relay::Packet> inbox_;
  bool fail_sends_ = false;
};

}  // namespace testing_support
