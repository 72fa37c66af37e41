// A UDP server on 127.0.0.1 for tests that need a peer which misbehaves in a
// controlled way: each received datagram goes to a handler on the server's
// own thread, which may answer through Send. It stops with the object.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"
#include "net/udp.h"

namespace testing_support {

class FakeUDPServer {
 public:
  using Handler = std::function<void(FakeUDPServer& self, base::ByteView datagram, const net::UDPAddr& from)>;

  explicit FakeUDPServer(Handler handler) : handler_(std::move(handler)) {
    auto conn = net::UDPConn::Listen(net::UDPAddr{net::IP::V4(127, 0, 0, 1), 0});
    if (!conn) std::abort();
    conn_ = std::move(*conn);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeUDPServer() {
    (void)conn_->Close();
    thread_.join();
  }
  FakeUDPServer(const FakeUDPServer&) = delete;
  FakeUDPServer& operator=(const FakeUDPServer&) = delete;

  net::UDPAddr Addr() const { return conn_->LocalAddr(); }
  std::string AddrText() const { return Addr().ToString(); }
  void Send(base::ByteView data, const net::UDPAddr& to) { (void)conn_->WriteTo(data, to); }

  // Every datagram received so far, in order.
  std::vector<base::Bytes> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // When each of them arrived.
  std::vector<base::TimePoint> Arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }

 private:
  void Loop() {
    base::Bytes buf(65535);
    for (;;) {
      net::UDPAddr from;
      auto n = conn_->ReadFrom(buf, &from);
      if (!n) {
        if (base::Is(n.error(), net::ErrClosed)) return;
        continue;
      }
      base::ByteView d(buf.data(), *n);
      {
        std::lock_guard lock(mu_);
        received_.emplace_back(d.begin(), d.end());
        arrivals_.push_back(base::Now());
      }
      if (handler_) handler_(*this, d, from);
    }
  }

  Handler handler_;
  std::unique_ptr<net::UDPConn> conn_;
  mutable std::mutex mu_;
  std::vector<base::Bytes> received_;
  std::vector<base::TimePoint> arrivals_;
  std::thread thread_;
};

}  // namespace testing_support
