// The running service: the two UDP listeners, the bootstrap thread, the relay
// threads (one socket each, sharing the relay port with SO_REUSEPORT) and the
// statistics thread, around one shared room table.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/log.h"
#include "base/result.h"
#include "net/udp.h"
#include "rendezvous/relay.h"
#include "rendezvous/rooms.h"
#include "rendezvous/settings.h"
#include "rendezvous/stats.h"
#include "rendezvous/token.h"

namespace rendezvous {

class Service {
 public:
  explicit Service(Settings settings);
  // Stops the threads and closes the sockets.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds both listeners and starts the threads; the error names the
  // listener that failed.
  [[nodiscard]] base::Error Start();
  // Idempotent.
  void Stop();
  // Start, serve until `token` is cancelled, Stop.
  [[nodiscard]] base::Error Run(const base::Token& token);

  // The bound addresses (with the ports picked for port 0), after Start.
  net::UDPAddr BootstrapAddr() const;
  net::UDPAddr RelayAddr() const;
  RelaySums Totals() const;

 private:
  void BootstrapLoop();
  void RelayLoop(std::size_t index);
  void StatsLoop();
  // Sends every packet of `out`, skipping (and logging) those that fail.
  void SendAll(net::UDPConn& conn, std::span<const net::Packet> out, std::string_view which);

  const Settings settings_;
  base::ScopedCancel stop_;
  std::unique_ptr<TokenAuthority> tokens_;
  RoomTable rooms_;
  std::unique_ptr<net::UDPConn> bootstrap_conn_;
  std::vector<std::unique_ptr<net::UDPConn>> relay_conns_;
  std::vector<std::unique_ptr<RelayWorker>> workers_;
  std::vector<std::thread> threads_;
  base::log::RateLimiter send_log_{kSendFailureLogInterval};
  bool started_ = false;
};

}  // namespace rendezvous
