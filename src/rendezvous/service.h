// The running service: the two UDP listeners, the bootstrap threads (one per
// shard of the room table, fed by receiving threads that hand each request
// to the shard of its room), the relay threads (one socket each, sharing the
// relay port with SO_REUSEPORT), the statistics thread and the metrics
// listener, around one shared room table.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/log.h"
#include "base/result.h"
#include "net/udp.h"
#include "rendezvous/bootstrap.h"
#include "rendezvous/instant.h"
#include "rendezvous/metrics.h"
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
  // The metrics listener's address, or an invalid one when it is off.
  net::UDPAddr MetricsAddr() const;
  RelaySums Totals() const;
  // Every counter and gauge the metrics show; any thread, after Start.
  MetricsSample Sample() const;

 private:
  struct ShardQueue;
  // Single shard: one thread reads, handles and answers.
  void BootstrapLoop();
  // Several shards: receivers hand requests to the owners of their rooms.
  void ReceiveLoop(std::size_t index);
  void ShardLoop(std::size_t shard);
  void RelayLoop(std::size_t index);
  void StatsLoop();
  // Sends every packet of `out`, skipping (and logging) those that fail.
  void SendAll(net::UDPConn& conn, std::span<const net::Packet> out, std::string_view which);
  void LogReadFailure(std::string_view which, const base::Error& err);

  const Settings settings_;
  base::ScopedCancel stop_;
  std::unique_ptr<TokenAuthority> tokens_;
  RoomTable rooms_;
  std::unique_ptr<SourceBudget> sources_;
  std::vector<std::unique_ptr<BootstrapServer>> servers_;  // one per shard
  std::vector<std::unique_ptr<ShardQueue>> queues_;        // one per shard, with several
  std::vector<std::unique_ptr<net::UDPConn>> bootstrap_conns_;
  std::unique_ptr<MetricsListener> metrics_;
  std::vector<std::thread> shard_threads_;
  std::vector<std::unique_ptr<net::UDPConn>> relay_conns_;
  std::vector<std::unique_ptr<RelayWorker>> workers_;
  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> queue_dropped_{0};
  const base::TimePoint started_at_ = base::Now();
  const std::int64_t started_unix_ms_ = Instant::Current().unix_ms;
  base::log::RateLimiter send_log_{kSendFailureLogInterval};
  bool started_ = false;
};

}  // namespace rendezvous
