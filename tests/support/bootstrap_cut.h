// Stands between one member and the bootstrap server: forwards datagrams
// both ways, or drops them all, so that one member's registration alone can
// be cut off and given back.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "support/fake_udp_server.h"

namespace testing_support {

class BootstrapCut {
 public:
  explicit BootstrapCut(net::UDPAddr server)
      : server_(server), proxy_([this](FakeUDPServer& self, base::ByteView d, const net::UDPAddr& from) {
          Forward(self, d, from);
        }) {}
  std::string Addr() const { return proxy_.AddrText(); }
  void Cut(bool cut) { cut_ = cut; }

 private:
  void Forward(FakeUDPServer& self, base::ByteView d, const net::UDPAddr& from) {
    if (cut_) return;
    std::lock_guard lock(mu_);
    if (from == server_) {
      if (client_.valid()) self.Send(d, client_);
    } else {
      client_ = from;
      self.Send(d, server_);
    }
  }

  const net::UDPAddr server_;
  std::atomic<bool> cut_{false};
  std::mutex mu_;  // guards client_
  net::UDPAddr client_;
  FakeUDPServer proxy_;
};

}  // namespace testing_support
