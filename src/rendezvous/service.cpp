// Sockets and threads around the two cores: the loops read batches, hand
// them to the cores with the current time and send what comes back.
#include "rendezvous/service.h"

#include <array>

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

}  // namespace

Service::Service(Settings settings) : settings_(std::move(settings)) {}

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

  base::Result<std::unique_ptr<net::UDPConn>> boot = net::UDPConn::Listen(settings_.bootstrap_listen);
  if (!boot)
    return base::Errorf(kFormatListen, kListenerBootstrap, settings_.bootstrap_listen.ToString(),
                        boot.error());
  bootstrap_conn_ = std::move(*boot);
  net::ListenOptions relay_options;
  relay_options.reuse_port = settings_.relay_threads > 1;
  net::UDPAddr relay_addr = settings_.relay_listen;
  for (int i = 0; i < settings_.relay_threads; ++i) {
    base::Result<std::unique_ptr<net::UDPConn>> conn = net::UDPConn::Listen(relay_addr, relay_options);
    if (!conn) {
      // Undone by hand, because started_ is still false here and Stop would return without closing
      // anything.
      relay_conns_.clear();
      bootstrap_conn_.reset();
      return base::Errorf(kFormatListen, kListenerRelay, relay_addr.ToString(), conn.error());
    }
    // The next sockets share the port the first one got (port 0 in tests).
    relay_addr = (*conn)->LocalAddr();
    relay_conns_.push_back(std::move(*conn));
  }
  for (auto* conn : {bootstrap_conn_.get()}) {
    if (base::Error err = conn->SetBuffers(kSocketBufferBytes, kSocketBufferBytes)) {
      log::Warn(kLogBuffersLimited, {{"listener", kListenerBootstrap}, {"err", err}});
    }
  }
  for (auto& conn : relay_conns_) {
    if (base::Error err = conn->SetBuffers(kSocketBufferBytes, kSocketBufferBytes)) {
      log::Warn(kLogBuffersLimited, {{"listener", kListenerRelay}, {"err", err}});
      break;  // the same for every socket; once is enough
    }
  }
  // Socket i and worker i belong to the same thread, RelayLoop(i). Both vectors must be complete
  // before the first thread starts, since the threads use them without a lock.
  for (std::size_t i = 0; i < relay_conns_.size(); ++i) {
    workers_.push_back(std::make_unique<RelayWorker>(rooms_, *tokens_, settings_));
  }

  started_ = true;
  threads_.emplace_back([this] { BootstrapLoop(); });
  for (std::size_t i = 0; i < relay_conns_.size(); ++i) threads_.emplace_back([this, i] { RelayLoop(i); });
  threads_.emplace_back([this] { StatsLoop(); });
  log::Info(kLogListening, {{"bootstrap", BootstrapAddr().ToString()},
                            {"relay", RelayAddr().ToString()},
                            {"threads", settings_.relay_threads},
                            {"max_rooms", settings_.max_rooms},
                            {"max_members", settings_.max_members},
                            {"member_timeout", settings_.member_timeout}});
  return {};
}

// started_ is a plain bool, so Start and Stop must not run at the same time. The workers are kept,
// so Totals still gives the final counts afterwards.
void Service::Stop() {
  if (!started_) return;
  started_ = false;
  // Cancelled before the sockets close, so that a loop woken by the close finds the token set.
  // This also ends StatsLoop, which waits on the token and not on a socket.
  stop_.Cancel();
  // Closing wakes every read at once; the loops then see the cancellation.
  if (bootstrap_conn_) (void)bootstrap_conn_->Close();
  for (auto& conn : relay_conns_) (void)conn->Close();
  // The threads use this object's members, so they must have ended before the destructor goes on.
  // Joining first also makes the totals logged below final.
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
  return bootstrap_conn_ ? bootstrap_conn_->LocalAddr() : net::UDPAddr{};
}

net::UDPAddr Service::RelayAddr() const {
  return relay_conns_.empty() ? net::UDPAddr{} : relay_conns_.front()->LocalAddr();
}

// Runs on the statistics thread while the workers are counting. Each load is atomic, but the sums
// are no snapshot: a datagram may be counted before its bytes are.
RelaySums Service::Totals() const {
  RelaySums s;
  for (const auto& w : workers_) {
    s.datagrams += w->totals().datagrams.load(std::memory_order_relaxed);
    s.bytes += w->totals().bytes.load(std::memory_order_relaxed);
    s.binds += w->totals().binds.load(std::memory_order_relaxed);
    s.dropped += w->totals().dropped.load(std::memory_order_relaxed);
  }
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

void Service::BootstrapLoop() {
  BootstrapServer server(rooms_, *tokens_, settings_);
  Batch in(wire::kReceiveBufferSize);
  std::vector<base::Bytes> replies;
  // At most one reply is kept per datagram, so this capacity is enough and push_back never
  // reallocates while `out` holds spans into earlier replies.
  replies.reserve(kBatchSize);
  std::array<net::Packet, kBatchSize> out{};
  while (!stop_.token().Cancelled()) {
    // A deadline, so that expiry runs also while nobody sends anything.
    (void)bootstrap_conn_->SetReadDeadline(base::Now() + kReadWait);
    base::Result<std::size_t> n = bootstrap_conn_->ReadBatch(in.packets, stop_.token());
    // Taken after the read, which may have waited up to kReadWait. The whole batch is handled with
    // this one time.
    const Instant now = Instant::Current();
    if (!n) {
      if (Stopping(n.error())) return;
      if (!base::Is(n.error(), net::ErrTimeout)) {
        std::uint64_t held = 0;
        if (send_log_.Allow("read bootstrap", &held)) {
          log::Warn(kLogReadFailed,
                    {{"listener", kListenerBootstrap}, {"err", n.error()}, {"suppressed", held}});
        }
      }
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
      // The span is taken from replies.back() because `reply` has been moved from. k counts
      // replies, not datagrams: if the second of three datagrams gets no answer, out[1] answers
      // the third.
      out[k].buf = std::span<std::uint8_t>(replies.back().data(), replies.back().size());
      out[k].len = replies.back().size();
      out[k].addr = p.addr;
      ++k;
    }
    SendAll(*bootstrap_conn_, std::span<const net::Packet>(out.data(), k), kListenerBootstrap);
  }
}

// Sets no read deadline, unlike BootstrapLoop: there is no periodic work here, and Stop wakes the
// read by closing the socket.
void Service::RelayLoop(std::size_t index) {
  net::UDPConn& conn = *relay_conns_[index];
  RelayWorker& worker = *workers_[index];
  Batch in(wire::kReceiveBufferSize);
  Batch out(kRelayOutputBuffer);
  while (!stop_.token().Cancelled()) {
    base::Result<std::size_t> n = conn.ReadBatch(in.packets, stop_.token());
    if (!n) {
      if (Stopping(n.error())) return;
      if (!base::Is(n.error(), net::ErrTimeout)) {
        std::uint64_t held = 0;
        if (send_log_.Allow("read relay", &held)) {
          log::Warn(kLogReadFailed, {{"listener", kListenerRelay}, {"err", n.error()}, {"suppressed", held}});
        }
      }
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
