// Sockets and threads around the two cores: the loops read batches, hand
// them to the cores with the current time and send what comes back. With
// several bootstrap shards the receiving threads only sort requests by room
// and queue them for the shard's thread, which answers on a socket of the
// bootstrap port itself.
#include "rendezvous/service.h"

#include <array>
#include <condition_variable>

#include "base/format.h"
#include "base/log.h"
#include "rendezvous/bootstrap.h"
#include "wire/constants.h"

namespace rendezvous {
namespace log = base::log;

namespace {

// Receive buffers and packet records for one batch, allocated once per loop.
struct Batch {
  // All buffers are slices of one allocation. Packet i gets the bytes from i * buffer_size on, so
  // with buffers of 1500 bytes packet 2 covers bytes 3000 to 4499. The spans point into storage,
  // so it must not be resized afterwards, and a copied Batch would still point at the original's
  // bytes.
  explicit Batch(std::size_t buffer_size) : storage(kBatchSize * buffer_size) {
    for (std::size_t i = 0; i < kBatchSize; ++i) {
      packets[i].buf = std::span<std::uint8_t>(storage.data() + i * buffer_size, buffer_size);
    }
  }
  base::Bytes storage;
  std::array<net::Packet, kBatchSize> packets{};
};

// The errors that end a loop for good. A read timeout (net::ErrTimeout) is not among them, because
// BootstrapLoop relies on it to wake up regularly.
bool Stopping(const base::Error& err) {
  return base::Is(err, net::ErrClosed) || base::Is(err, base::ErrCanceled) ||
         base::Is(err, base::ErrDeadlineExceeded);
}

// The room a bootstrap request is for, found with the server's own framing
// rules; false for what the server would drop unread anyway.
bool RoomOf(base::ByteView d, wire::Identifier* id) {
  if (d.size() < wire::kEnvelopeOverhead || d[0] != wire::kServiceBootstrap) return false;
  const std::size_t length = base::U16BE(d.data() + 4);
  if (d.size() != length + wire::kEnvelopeOverhead) return false;
  const base::ByteView payload = d.subspan(wire::kHeaderSize, length);
  switch (d[2]) {
    case wire::kMsgCreate: {
      // label length, label, key: only the label names the room
      if (payload.empty() || payload.size() != 1 + std::size_t{payload[0]} + wire::kKeySize) return false;
      const auto* label = reinterpret_cast<const char*>(payload.data() + 1);
      *id = wire::RoomID(std::string_view(label, payload[0]));
      return true;
    }
    case wire::kMsgJoin:
    case wire::kMsgLeave:
    case wire::kMsgSync:
    case wire::kMsgHeartbeat:
      if (payload.size() < wire::kIDSize) return false;
      std::copy_n(payload.begin(), wire::kIDSize, id->begin());
      return true;
    default:
      return false;
  }
}

}  // namespace

// Requests for one shard, from any receiver to the shard's thread: their
// bytes back to back, and where each starts.
struct Service::ShardQueue {
  struct Entry {
    net::UDPAddr from;
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  std::mutex mu;
  std::condition_variable wake;
  base::Bytes bytes;
  std::vector<Entry> entries;
  bool stopping = false;
};

Service::Service(Settings settings)
    : settings_(std::move(settings)),
      rooms_(static_cast<std::size_t>(std::max(settings_.bootstrap_threads, 1))) {}

Service::~Service() { Stop(); }

base::Error Service::Start() {
  // Order: the secret and the table first (both servers need them), then the
  // sockets (so that a port in use fails before any thread runs), then the
  // threads. Stop undoes it in reverse.
  Secret secret;
  if (settings_.secret) {
    secret = *settings_.secret;
    log::Info(kLogSecretConfigured);
  } else {
    TRY_ASSIGN(secret, GenerateSecret());
    log::Info(kLogSecretGenerated);
  }
  tokens_ = std::make_unique<TokenAuthority>(secret, settings_.token_lifetime);

  // One receiving socket per few shards, sharing the port; one shard needs
  // only the one socket that it reads and answers itself.
  const std::size_t shards = rooms_.shards();
  std::size_t receivers = (shards + static_cast<std::size_t>(kShardsPerReceiver) - 1) /
                          static_cast<std::size_t>(kShardsPerReceiver);
  net::ListenOptions boot_options;
  boot_options.reuse_port = receivers > 1;
  net::UDPAddr boot_addr = settings_.bootstrap_listen;
  for (std::size_t i = 0; i < receivers; ++i) {
    base::Result<std::unique_ptr<net::UDPConn>> boot = net::UDPConn::Listen(boot_addr, boot_options);
    if (!boot && i == 0 && base::Is(boot.error(), net::ErrReusePortUnsupported)) {
      // One receiver for every shard where sockets cannot share a port.
      receivers = 1;
      boot_options.reuse_port = false;
      boot = net::UDPConn::Listen(boot_addr, boot_options);
    }
    if (!boot) {
      bootstrap_conns_.clear();
      return base::Errorf(kFormatListen, kListenerBootstrap, boot_addr.ToString(), boot.error());
    }
    boot_addr = (*boot)->LocalAddr();
    bootstrap_conns_.push_back(std::move(*boot));
  }
  net::ListenOptions relay_options;
  relay_options.reuse_port = settings_.relay_threads > 1;
  net::UDPAddr relay_addr = settings_.relay_listen;
  for (int i = 0; i < settings_.relay_threads; ++i) {
    base::Result<std::unique_ptr<net::UDPConn>> conn = net::UDPConn::Listen(relay_addr, relay_options);
    if (!conn) {
      relay_conns_.clear();
      bootstrap_conns_.clear();
      return base::Errorf(kFormatListen, kListenerRelay, relay_addr.ToString(), conn.error());
    }
    // The next sockets share the port the first one got (port 0 in tests).
    relay_addr = (*conn)->LocalAddr();
    relay_conns_.push_back(std::move(*conn));
  }
  for (auto& conn : bootstrap_conns_) {
    if (base::Error err = conn->SetBuffers(kSocketBufferBytes, kSocketBufferBytes)) {
      log::Warn(kLogBuffersLimited, {{"listener", kListenerBootstrap}, {"err", err}});
      break;
    }
  }
  for (auto& conn : relay_conns_) {
    if (base::Error err = conn->SetBuffers(kSocketBufferBytes, kSocketBufferBytes)) {
      log::Warn(kLogBuffersLimited, {{"listener", kListenerRelay}, {"err", err}});
      break;  // the same for every socket; once is enough
    }
  }
  for (std::size_t i = 0; i < relay_conns_.size(); ++i) {
    workers_.push_back(std::make_unique<RelayWorker>(rooms_, *tokens_, settings_));
  }

  if (shards > 1)
    sources_ = std::make_unique<SourceBudget>(
        std::array<BucketRate, 2>{settings_.bootstrap_source, settings_.bootstrap_reply_bytes});
  for (std::size_t i = 0; i < shards; ++i) {
    servers_.push_back(std::make_unique<BootstrapServer>(rooms_, *tokens_, settings_, base::CryptoRandom, i,
                                                         sources_.get()));
    if (shards > 1) queues_.push_back(std::make_unique<ShardQueue>());
  }
  if (settings_.metrics_listen) {
    // The players' service matters more than its metrics: a listener that
    // cannot open is reported and the service runs without it.
    base::Result<std::unique_ptr<MetricsListener>> m =
        MetricsListener::Start(*settings_.metrics_listen, [this] { return RenderMetrics(Sample()); });
    if (m) {
      metrics_ = std::move(*m);
    } else {
      log::Warn(kLogMetricsFailed, {{"err", m.error()}});
    }
  }

  started_ = true;
  if (shards == 1) {
    threads_.emplace_back([this] { BootstrapLoop(); });
  } else {
    for (std::size_t i = 0; i < shards; ++i) shard_threads_.emplace_back([this, i] { ShardLoop(i); });
    for (std::size_t i = 0; i < bootstrap_conns_.size(); ++i)
      threads_.emplace_back([this, i] { ReceiveLoop(i); });
  }
  for (std::size_t i = 0; i < relay_conns_.size(); ++i) threads_.emplace_back([this, i] { RelayLoop(i); });
  threads_.emplace_back([this] { StatsLoop(); });
  log::Info(kLogListening, {{"bootstrap", BootstrapAddr().ToString()},
                            {"relay", RelayAddr().ToString()},
                            {"threads", settings_.relay_threads},
                            {"bootstrap_threads", shards},
                            {"metrics", metrics_ ? metrics_->Addr().ToString() : std::string("off")},
                            {"max_rooms", settings_.max_rooms},
                            {"max_members", settings_.max_members},
                            {"member_timeout", settings_.member_timeout}});
  return {};
}

void Service::Stop() {
  if (!started_) return;
  started_ = false;
  stop_.Cancel();
  if (metrics_) metrics_->Stop();
  // The shards' threads first, since they answer on the bootstrap sockets.
  for (auto& q : queues_) {
    std::lock_guard<std::mutex> lock(q->mu);
    q->stopping = true;
    q->wake.notify_one();
  }
  for (std::thread& t : shard_threads_) t.join();
  shard_threads_.clear();
  // Closing wakes every read at once; the loops then see the cancellation.
  for (auto& conn : bootstrap_conns_) (void)conn->Close();
  for (auto& conn : relay_conns_) (void)conn->Close();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  log::Info(kLogStopped, {{"datagrams", Totals().datagrams}, {"bytes", Totals().bytes}});
}

base::Error Service::Run(const base::Token& token) {
  TRY(Start());
  token.Wait();
  Stop();
  return {};
}

net::UDPAddr Service::BootstrapAddr() const {
  return bootstrap_conns_.empty() ? net::UDPAddr{} : bootstrap_conns_.front()->LocalAddr();
}

net::UDPAddr Service::MetricsAddr() const { return metrics_ ? metrics_->Addr() : net::UDPAddr{}; }

MetricsSample Service::Sample() const {
  MetricsSample m;
  m.rooms = rooms_.size();
  m.max_rooms = settings_.max_rooms;
  m.bootstrap_threads = rooms_.shards();
  m.relay_threads = static_cast<std::uint64_t>(settings_.relay_threads);
  std::int64_t members = 0;
  BootstrapSums& b = m.bootstrap;
  const auto add = [](std::uint64_t& sum, const std::atomic<std::uint64_t>& c) {
    sum += c.load(std::memory_order_relaxed);
  };
  for (const auto& server : servers_) {
    const BootstrapCounters& c = server->counters();
    members += c.members.load(std::memory_order_relaxed);
    add(b.requests, c.requests);
    add(b.rooms_created, c.rooms_created);
    add(b.rooms_removed, c.rooms_removed);
    add(b.joined, c.joined);
    add(b.registered_again, c.registered_again);
    add(b.left, c.left);
    add(b.expired, c.expired);
    add(b.refused_room_exists, c.refused_room_exists);
    add(b.refused_room_full, c.refused_room_full);
    add(b.refused_too_many_rooms, c.refused_too_many_rooms);
    add(b.refused_unknown_member, c.refused_unknown_member);
    add(b.limited_source, c.limited_source);
    add(b.limited_room, c.limited_room);
    add(b.limited_unverified, c.limited_unverified);
    add(b.limited_reply_bytes, c.limited_reply_bytes);
    add(b.bad_mac, c.bad_mac);
  }
  m.members = members > 0 ? static_cast<std::uint64_t>(members) : 0;
  b.queue_dropped = queue_dropped_.load(std::memory_order_relaxed);
  m.relay = Totals();
  m.start_time_seconds = static_cast<double>(started_unix_ms_) / 1000.0;
  ReadProcessUse(&m);
  return m;
}

net::UDPAddr Service::RelayAddr() const {
  return relay_conns_.empty() ? net::UDPAddr{} : relay_conns_.front()->LocalAddr();
}

RelaySums Service::Totals() const {
  RelaySums s;
  for (const auto& w : workers_) w->totals().AddTo(&s);
  return s;
}

// Each pass removes at least one packet, so the loop ends. If two of five packets are sent and the
// third fails, the first pass cuts two, the second drops one and the third tries the last two.
void Service::SendAll(net::UDPConn& conn, std::span<const net::Packet> out, std::string_view which) {
  while (!out.empty()) {
    // A successful write of zero packets is handled as a failure below, since trying the same
    // packet again could spin.
    base::Result<std::size_t> sent = conn.WriteBatch(out);
    if (sent && *sent > 0) {
      out = out.subspan(*sent);
      continue;
    }
    // The first packet failed (an unreachable destination, a full buffer):
    // it is dropped, and the rest still go.
    const base::Error err = sent ? base::Error(ErrNothingSent) : sent.error();
    if (Stopping(err)) return;
    std::uint64_t held = 0;
    if (send_log_.Allow(which, &held)) {
      log::Warn(
          kLogSendFailed,
          {{"listener", which}, {"to", out.front().addr.ToString()}, {"err", err}, {"suppressed", held}});
    }
    out = out.subspan(1);
  }
}

void Service::LogReadFailure(std::string_view which, const base::Error& err) {
  std::uint64_t held = 0;
  if (send_log_.Allow(std::string("read ") + std::string(which), &held)) {
    log::Warn(kLogReadFailed, {{"listener", which}, {"err", err}, {"suppressed", held}});
  }
}

void Service::BootstrapLoop() {
  BootstrapServer& server = *servers_.front();
  net::UDPConn& conn = *bootstrap_conns_.front();
  Batch in(wire::kReceiveBufferSize);
  std::vector<base::Bytes> replies;
  replies.reserve(kBatchSize);
  std::array<net::Packet, kBatchSize> out{};
  while (!stop_.token().Cancelled()) {
    // A deadline, so that expiry runs also while nobody sends anything.
    (void)conn.SetReadDeadline(base::Now() + kReadWait);
    base::Result<std::size_t> n = conn.ReadBatch(in.packets, stop_.token());
    const Instant now = Instant::Current();
    if (!n) {
      if (Stopping(n.error())) return;
      if (!base::Is(n.error(), net::ErrTimeout)) LogReadFailure(kListenerBootstrap, n.error());
      server.Expire(now);
      continue;
    }
    replies.clear();
    std::size_t k = 0;
    for (std::size_t i = 0; i < *n; ++i) {
      const net::Packet& p = in.packets[i];
      base::Bytes reply = server.Handle(p.addr, base::ByteView(p.buf.data(), p.len), now);
      if (reply.empty()) continue;
      replies.push_back(std::move(reply));
      out[k].buf = std::span<std::uint8_t>(replies.back().data(), replies.back().size());
      out[k].len = replies.back().size();
      out[k].addr = p.addr;
      ++k;
    }
    SendAll(conn, std::span<const net::Packet>(out.data(), k), kListenerBootstrap);
  }
}

void Service::ReceiveLoop(std::size_t index) {
  net::UDPConn& conn = *bootstrap_conns_[index];
  Batch in(wire::kReceiveBufferSize);
  // Where each datagram of the batch goes, so that every queue is locked
  // once per batch.
  std::array<std::size_t, kBatchSize> shard_of{};
  std::vector<std::size_t> pending(queues_.size(), 0);
  while (!stop_.token().Cancelled()) {
    (void)conn.SetReadDeadline(base::Now() + kReadWait);
    base::Result<std::size_t> n = conn.ReadBatch(in.packets, stop_.token());
    if (!n) {
      if (Stopping(n.error())) return;
      if (!base::Is(n.error(), net::ErrTimeout)) LogReadFailure(kListenerBootstrap, n.error());
      continue;
    }
    std::fill(pending.begin(), pending.end(), 0);
    for (std::size_t i = 0; i < *n; ++i) {
      const net::Packet& p = in.packets[i];
      wire::Identifier id{};
      shard_of[i] = RoomOf(base::ByteView(p.buf.data(), p.len), &id) ? rooms_.ShardOf(id) : queues_.size();
      if (shard_of[i] < queues_.size()) ++pending[shard_of[i]];
    }
    for (std::size_t q = 0; q < queues_.size(); ++q) {
      if (pending[q] == 0) continue;
      ShardQueue& queue = *queues_[q];
      std::uint64_t dropped = 0;
      bool was_empty = false;
      {
        std::lock_guard<std::mutex> lock(queue.mu);
        was_empty = queue.entries.empty();
        for (std::size_t i = 0; i < *n; ++i) {
          if (shard_of[i] != q) continue;
          if (queue.entries.size() >= kMaxShardQueue) {
            ++dropped;
            continue;
          }
          const net::Packet& p = in.packets[i];
          queue.entries.push_back({p.addr, queue.bytes.size(), p.len});
          queue.bytes.insert(queue.bytes.end(), p.buf.begin(),
                             p.buf.begin() + static_cast<std::ptrdiff_t>(p.len));
        }
      }
      // The shard's thread waits only on an empty queue.
      if (was_empty) queue.wake.notify_one();
      if (dropped != 0) queue_dropped_.fetch_add(dropped, std::memory_order_relaxed);
    }
  }
}

void Service::ShardLoop(std::size_t shard) {
  BootstrapServer& server = *servers_[shard];
  ShardQueue& queue = *queues_[shard];
  // Any socket of the bootstrap port answers from that port.
  net::UDPConn& conn = *bootstrap_conns_[shard % bootstrap_conns_.size()];
  base::Bytes bytes;
  std::vector<ShardQueue::Entry> entries;
  std::vector<base::Bytes> replies;
  replies.reserve(kBatchSize);
  std::array<net::Packet, kBatchSize> out{};
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(queue.mu);
      // A wait with a time-out, so that expiry runs also while nobody sends.
      queue.wake.wait_for(lock, kReadWait, [&] { return !queue.entries.empty() || queue.stopping; });
      if (queue.stopping) return;
      std::swap(bytes, queue.bytes);
      std::swap(entries, queue.entries);
    }
    const Instant now = Instant::Current();
    if (entries.empty()) {
      server.Expire(now);
      continue;
    }
    for (std::size_t first = 0; first < entries.size(); first += kBatchSize) {
      const std::size_t last = std::min(entries.size(), first + kBatchSize);
      replies.clear();
      std::size_t k = 0;
      for (std::size_t i = first; i < last; ++i) {
        const ShardQueue::Entry& e = entries[i];
        base::Bytes reply = server.Handle(e.from, base::ByteView(bytes.data() + e.offset, e.length), now);
        if (reply.empty()) continue;
        replies.push_back(std::move(reply));
        out[k].buf = std::span<std::uint8_t>(replies.back().data(), replies.back().size());
        out[k].len = replies.back().size();
        out[k].addr = e.from;
        ++k;
      }
      SendAll(conn, std::span<const net::Packet>(out.data(), k), kListenerBootstrap);
    }
    bytes.clear();
    entries.clear();
  }
}

void Service::RelayLoop(std::size_t index) {
  net::UDPConn& conn = *relay_conns_[index];
  RelayWorker& worker = *workers_[index];
  Batch in(wire::kReceiveBufferSize);
  Batch out(kRelayOutputBuffer);
  while (!stop_.token().Cancelled()) {
    base::Result<std::size_t> n = conn.ReadBatch(in.packets, stop_.token());
    if (!n) {
      if (Stopping(n.error())) return;
      if (!base::Is(n.error(), net::ErrTimeout)) LogReadFailure(kListenerRelay, n.error());
      continue;
    }
    const std::size_t k = worker.HandleBatch(std::span<const net::Packet>(in.packets.data(), *n), out.packets,
                                             Instant::Current());
    SendAll(conn, std::span<const net::Packet>(out.packets.data(), k), kListenerRelay);
  }
}

// The wait is both the interval timer and the stop signal: false means that the interval has
// passed and a report is due, true ends the loop without waiting out the rest.
void Service::StatsLoop() {
  StatsReporter reporter(rooms_);
  while (!stop_.token().Wait(settings_.stats_interval)) reporter.Report(Totals());
}

}  // namespace rendezvous
