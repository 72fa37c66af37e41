// An in-memory stand-in for an engine's room session: it records every
// relay unicast, direct datagram and relay ping the engine sends, keeps the
// handlers the engine installs so that a test can call them, and feeds
// RecvPacket from a queue the test fills. Tests move datagrams between
// engines by hand, so each step of a handshake or an attack happens exactly
// when the test says.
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
  struct Direct {
    net::UDPAddr to;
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
  base::Error SendDirect(const net::UDPAddr& addr, base::ByteView data) override {
    std::lock_guard lock(mu_);
    if (fail_direct_) return base::Error(net::ErrClosed);
    direct_.push_back(Direct{addr, base::ToBytes(data)});
    return {};
  }
  base::Result<relay::Packet> RecvPacket(const base::Token& token) override {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, token.stop_token(), [&] { return !inbox_.empty(); })) return token.Err();
    relay::Packet p = std::move(inbox_.front());
    inbox_.pop_front();
    return p;
  }
  void SetDirectHandler(relay::Client::DirectHandler handler) override {
    std::lock_guard lock(mu_);
    on_direct_ = std::move(handler);
  }
  void SetRTTHandler(relay::Client::RTTHandler handler) override {
    std::lock_guard lock(mu_);
    on_rtt_ = std::move(handler);
  }
  base::Error PingRelay() override {
    std::lock_guard lock(mu_);
    ++pings_;
    pinged_.notify_all();
    return {};
  }

  void RequestRoster() override {
    std::lock_guard lock(mu_);
    ++roster_requests_;
  }
  int RosterRequests() {
    std::lock_guard lock(mu_);
    return roster_requests_;
  }

  // Everything sent through the relay since the last call, oldest first.
  std::vector<Sent> Take() {
    std::lock_guard lock(mu_);
    std::vector<Sent> out;
    out.swap(sent_);
    return out;
  }
  // Every direct datagram since the last call, oldest first.
  std::vector<Direct> TakeDirect() {
    std::lock_guard lock(mu_);
    std::vector<Direct> out;
    out.swap(direct_);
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
  void FailDirect(bool fail) {
    std::lock_guard lock(mu_);
    fail_direct_ = fail;
  }
  int Pings() {
    std::lock_guard lock(mu_);
    return pings_;
  }
  // Waits until at least `n` pings were sent, or `bound` passes.
  bool WaitPings(int n, base::Duration bound) {
    std::unique_lock lock(mu_);
    return pinged_.wait_for(lock, bound, [&] { return pings_ >= n; });
  }
  // The installed handlers (empty when none is installed).
  relay::Client::RTTHandler RTTHandler() {
    std::lock_guard lock(mu_);
    return on_rtt_;
  }
  relay::Client::DirectHandler DirectHandler() {
    std::lock_guard lock(mu_);
    return on_direct_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable_any pinged_;
  std::vector<Sent> sent_;
  std::vector<Direct> direct_;
  std::deque<relay::Packet> inbox_;
  relay::Client::DirectHandler on_direct_;
  relay::Client::RTTHandler on_rtt_;
  int pings_ = 0;
  int roster_requests_ = 0;
  bool fail_sends_ = false;
  bool fail_direct_ = false;
};

}  // namespace testing_support
