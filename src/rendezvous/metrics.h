// What the service counts, as one sample, and its rendering in the
// Prometheus text format; and the small HTTP listener that serves it to a
// scraper. The listener answers GET /metrics, one connection at a time,
// and nothing else; it is meant for a loopback address or a monitoring
// network, never for the players' internet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "base/result.h"
#include "net/address.h"
#include "rendezvous/stats.h"

namespace rendezvous {

// The bootstrap servers' counters added up over the shards.
struct BootstrapSums {
  std::uint64_t requests = 0;
  std::uint64_t rooms_created = 0;
  std::uint64_t rooms_removed = 0;
  std::uint64_t joined = 0;
  std::uint64_t registered_again = 0;
  std::uint64_t left = 0;
  std::uint64_t expired = 0;
  std::uint64_t refused_room_exists = 0;
  std::uint64_t refused_room_full = 0;
  std::uint64_t refused_too_many_rooms = 0;
  std::uint64_t refused_unknown_member = 0;
  std::uint64_t limited_source = 0;
  std::uint64_t limited_room = 0;
  std::uint64_t limited_unverified = 0;
  std::uint64_t limited_reply_bytes = 0;
  std::uint64_t bad_mac = 0;
  std::uint64_t queue_dropped = 0;  // requests a busy shard could not take
};

struct MetricsSample {
  std::uint64_t rooms = 0;
  std::uint64_t members = 0;
  std::uint64_t max_rooms = 0;
  std::uint64_t bootstrap_threads = 0;
  std::uint64_t relay_threads = 0;
  BootstrapSums bootstrap;
  RelaySums relay;
  double start_time_seconds = 0;  // Unix time
  // Of the process, where the system tells (Linux).
  bool process_known = false;
  double cpu_seconds = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t open_fds = 0;
};

// The process's CPU time, resident memory and open descriptors into
// `sample` (process_known stays false where the system does not tell).
void ReadProcessUse(MetricsSample* sample);

// The text exposition format, version 0.0.4: HELP and TYPE lines, then the
// samples; counters end in _total.
[[nodiscard]] std::string RenderMetrics(const MetricsSample& sample);

class MetricsListener {
 public:
  using Render = std::function<std::string()>;
  // Listens on TCP `addr` (port 0: any free one) and serves on a thread of
  // its own until Stop or destruction.
  [[nodiscard]] static base::Result<std::unique_ptr<MetricsListener>> Start(const net::UDPAddr& addr,
                                                                            Render render);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  net::UDPAddr Addr() const { return addr_; }
  void Stop();

 private:
  MetricsListener() = default;
  void Serve();
  void Answer(std::intptr_t conn);

  std::intptr_t fd_ = -1;
  net::UDPAddr addr_;
  Render render_;
  base::ScopedCancel stop_;
  std::thread thread_;
};

}  // namespace rendezvous
