// The portable half of UDPConn: lifetime of the descriptor, read deadlines,
// waking blocked calls, and the retry rules. The system calls themselves are
// in udp_posix.cpp / udp_linux.cpp / udp_windows.cpp.
#include "net/udp.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "net/internal/socket.h"

namespace net {

namespace {

base::Error Wrapped(std::string_view op, const UDPAddr& addr, const base::Error& cause) {
  return base::Error::Wrap(base::Format(kFormatOp, op, addr.ToString(), internal::BareText(cause.Text())),
                           cause);
}

}  // namespace

UDPConn::Op::Op(UDPConn* conn) : conn_(conn) {
  std::lock_guard lock(conn_->mu_);
  ok_ = !conn_->closed_;
  if (ok_) ++conn_->in_flight_;
}

UDPConn::Op::~Op() {
  if (ok_) conn_->Leave();
}

void UDPConn::Leave() {
  std::unique_ptr<internal::Socket> release;
  {
    std::lock_guard lock(mu_);
    if (--in_flight_ == 0 && closed_) release = std::move(sock_);
  }
}

UDPConn::UDPConn(std::unique_ptr<internal::Socket> sock, UDPAddr local, UDPAddr remote)
    : local_(local), remote_(remote), sock_(std::move(sock)) {}

UDPConn::~UDPConn() { (void)Close(); }

Result<std::unique_ptr<UDPConn>> UDPConn::Open(std::unique_ptr<internal::Socket> sock,
                                               const UDPAddr& remote) {
  TRY_ASSIGN(UDPAddr local, sock->LocalAddr());
  return std::unique_ptr<UDPConn>(new UDPConn(std::move(sock), local, remote));
}

namespace {

// The IPv4 form of an address for the system calls; an invalid one stays
// invalid (meaning "any" where a caller allows it).
Result<UDPAddr> AsV4(const UDPAddr& addr) {
  if (!addr.valid()) return addr;
  UDPAddr out{addr.ip.Unmap(), addr.port};
  if (!out.ip.is_v4()) return ErrNotIPv4;
  return out;
}

}  // namespace

Result<std::unique_ptr<UDPConn>> UDPConn::Listen(const UDPAddr& local, const ListenOptions& options) {
  auto v4 = AsV4(local);
  if (!v4) return Wrapped(kOpListen, local, v4.error());
  UDPAddr bind_to = *v4;
  if (!bind_to.valid()) bind_to = UDPAddr{IP::V4(0, 0, 0, 0), local.port};
  auto sock = internal::Socket::Open();
  if (!sock) return Wrapped(kOpListen, bind_to, sock.error());
  if (options.reuse_port) {
    if (base::Error err = (*sock)->SetReusePort()) return Wrapped(kOpListen, bind_to, err);
  }
  if (base::Error err = (*sock)->Bind(bind_to)) return Wrapped(kOpListen, bind_to, err);
  auto conn = Open(std::move(*sock), UDPAddr{});
  if (!conn) return Wrapped(kOpListen, bind_to, conn.error());
  return conn;
}

Result<std::unique_ptr<UDPConn>> UDPConn::Dial(const UDPAddr& remote) {
  auto v4 = AsV4(remote);
  if (!v4) return Wrapped(kOpDial, remote, v4.error());
  if (!v4->valid()) return Wrapped(kOpDial, remote, ErrMissingAddress);
  auto sock = internal::Socket::Open();
  if (!sock) return Wrapped(kOpDial, *v4, sock.error());
  if (base::Error err = (*sock)->Connect(*v4)) return Wrapped(kOpDial, *v4, err);
  auto conn = Open(std::move(*sock), *v4);
  if (!conn) return Wrapped(kOpDial, *v4, conn.error());
  return conn;
}

base::Error UDPConn::OpError(std::string_view op, const UDPAddr& addr, const base::Error& cause) const {
  // The two values that loops test on stay bare: they are the common case
  // and need no allocation.
  if (base::Is(cause, ErrTimeout) || base::Is(cause, ErrClosed)) return cause;
  return Wrapped(op, addr, cause);
}

base::Error UDPConn::ReadBlocker(const base::Token& token) {
  // The token first: a caller's own deadline reports as the token's error.
  if (base::Error err = token.Err()) return err;
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  if (read_deadline_ && base::Now() >= *read_deadline_) return ErrTimeout;
  return {};
}

void UDPConn::WakeWaitersLocked() {
  if (waiters_ == 0) return;  // a thread that comes to wait reads the new state first
  if (!signalled_) {
    sock_->Signal();
    signalled_ = true;
  }
  stale_ = waiters_;
  ++wake_gen_;
}

base::Error UDPConn::Wait(Direction dir, const base::Token& token, std::optional<base::TimePoint> limit) {
  std::unique_lock lock(mu_);
  drained_.wait(lock, [&] { return closed_ || !signalled_; });
  if (closed_) return ErrClosed;
  // A cancellation that came after the caller's own check found no waiter
  // to wake; seen here, under the lock its wake-up takes, it cannot be
  // lost. The bare stop state only: a token past its deadline would run the
  // callbacks, ours among them, on this thread that holds the lock.
  if (token.stop_token().stop_requested()) return {};
  std::optional<base::TimePoint> until = limit;
  if (dir == Direction::kRead && read_deadline_ && (!until || *read_deadline_ < *until))
    until = read_deadline_;
  if (auto td = token.Deadline(); td && (!until || *td < *until)) until = td;
  std::optional<base::Duration> timeout;
  if (until) {
    const base::Duration left = *until - base::Now();
    if (left <= base::Duration::zero()) return {};  // the caller's check reports which one expired
    timeout = left;
  }
  ++waiters_;
  const std::uint64_t gen = wake_gen_;
  internal::Socket* sock = sock_.get();
  lock.unlock();

  auto ready = sock->Wait(dir == Direction::kWrite, timeout);

  lock.lock();
  --waiters_;
  if (gen != wake_gen_ && --stale_ == 0 && !closed_) {
    sock_->Drain();
    signalled_ = false;
    drained_.notify_all();
  }
  if (!ready) return ready.error();
  return {};
}

base::Error UDPConn::WaitToSend(std::optional<base::TimePoint>& since) {
  const base::TimePoint now = base::Now();
  if (!since) since = now;
  const base::TimePoint give_up = *since + kWriteBlockLimit;
  if (now >= give_up) return ErrTimeout;
  return Wait(Direction::kWrite, base::Token(), std::min(give_up, now + kWriteRetry));
}

template <class Try>
auto UDPConn::ReadLoop(const base::Token& token, Try&& attempt, bool poll_first) -> decltype(attempt()) {
  Op op(this);
  if (!op.ok()) return ErrClosed;
  // Declared after `op`, so unregistered (and never running) before the
  // call stops counting as in flight.
  base::CancelCallback on_cancel = token.OnCancel([this] {
    std::lock_guard lock(mu_);
    WakeWaitersLocked();
  });
  bool wait = poll_first;
  for (;;) {
    if (base::Error err = ReadBlocker(token)) return err;
    if (wait) {
      wait = false;
      if (base::Error werr = Wait(Direction::kRead, token)) return OpError(kOpRead, local_, werr);
      continue;
    }
    auto got = attempt();
    if (got) return got;
    const base::Error& err = got.error();
    if (base::Is(err, internal::ErrWouldBlock)) {
      if (base::Error werr = Wait(Direction::kRead, token)) return OpError(kOpRead, local_, werr);
      continue;
    }
    // A connected socket reports an ICMP "port unreachable" for an earlier
    // send on the next receive. The peer may come up later, so the read goes
    // on waiting as if nothing had arrived.
    if (base::Is(err, ErrConnRefused)) continue;
    return OpError(kOpRead, local_, err);
  }
}

Result<std::size_t> UDPConn::Read(std::span<std::uint8_t> buf, const base::Token& token) {
  return ReadFrom(buf, nullptr, token);
}

Result<std::size_t> UDPConn::ReadFrom(std::span<std::uint8_t> buf, UDPAddr* from, const base::Token& token) {
  // sock_ is stable while the call is in flight, which ReadLoop ensures
  // before the first attempt.
  return ReadLoop(token, [&]() -> Result<std::size_t> { return sock_->TryRecv(buf, from); });
}

Result<std::size_t> UDPConn::ReadBatch(std::span<Packet> packets, const base::Token& token, bool poll_first) {
  if (packets.empty()) return std::size_t{0};
  return ReadLoop(
      token, [&]() -> Result<std::size_t> { return sock_->TryRecvMany(packets); }, poll_first);
}

base::Error UDPConn::WriteLoop(base::ByteView data, const UDPAddr* to) {
  Op op(this);
  if (!op.ok()) return ErrClosed;
  const UDPAddr& peer = to != nullptr ? *to : remote_;
  bool retried = false;
  std::optional<base::TimePoint> since;
  for (;;) {
    base::Error err = sock_->TrySend(data, to);
    if (!err) return {};
    if (base::Is(err, internal::ErrWouldBlock)) {
      if (base::Error werr = WaitToSend(since)) return OpError(kOpWrite, peer, werr);
      continue;
    }
    // A pending ICMP error can fail the next send instead of the next
    // receive; reporting it cleared it, so one retry sends the datagram.
    if (base::Is(err, ErrConnRefused) && !retried) {
      retried = true;
      continue;
    }
    return OpError(kOpWrite, peer, err);
  }
}

base::Error UDPConn::Write(base::ByteView data) {
  if (!remote_.valid()) return OpError(kOpWrite, local_, ErrMissingAddress);
  return WriteLoop(data, nullptr);
}

base::Error UDPConn::WriteTo(base::ByteView data, const UDPAddr& to) {
  if (remote_.valid()) return OpError(kOpWrite, to, ErrWriteToConnected);
  auto v4 = AsV4(to);
  if (!v4) return OpError(kOpWrite, to, v4.error());
  if (!v4->valid()) return OpError(kOpWrite, to, ErrMissingAddress);
  return WriteLoop(data, &*v4);
}

Result<std::size_t> UDPConn::WriteBatch(std::span<const Packet> packets) {
  if (packets.empty()) return std::size_t{0};
  Op op(this);
  if (!op.ok()) return ErrClosed;
  const bool connected = remote_.valid();
  bool retried = false;
  std::optional<base::TimePoint> since;
  for (;;) {
    auto sent = sock_->TrySendMany(packets, connected);
    if (sent) return sent;
    const base::Error& err = sent.error();
    const UDPAddr& peer = connected ? remote_ : packets.front().addr;
    if (base::Is(err, internal::ErrWouldBlock)) {
      if (base::Error werr = WaitToSend(since)) return OpError(kOpWrite, peer, werr);
      continue;
    }
    if (base::Is(err, ErrConnRefused) && !retried) {
      retried = true;
      continue;
    }
    return OpError(kOpWrite, peer, err);
  }
}

base::Error UDPConn::SetReadDeadline(std::optional<base::TimePoint> deadline) {
  std::lock_guard lock(mu_);
  if (closed_) return ErrClosed;
  read_deadline_ = deadline;
  WakeWaitersLocked();
  return {};
}

bool UDPConn::EnableReceiveOffload() { return sock_->EnableReceiveOffload(); }

base::Error UDPConn::SetBuffers(int receive_bytes, int send_bytes) {
  if (receive_bytes < 0 || send_bytes < 0) return OpError(kOpSetBuffers, local_, ErrInvalidArgument);
  Op op(this);
  if (!op.ok()) return ErrClosed;
  // Getting less than asked is no failure of the call: callers decide, with
  // the sizes in force in the text.
  int got_receive = receive_bytes;
  int got_send = send_bytes;
  if (receive_bytes > 0) {
    auto got = sock_->SetBuffer(true, receive_bytes);
    if (!got) return OpError(kOpSetBuffers, local_, got.error());
    got_receive = *got;
  }
  if (send_bytes > 0) {
    auto got = sock_->SetBuffer(false, send_bytes);
    if (!got) return OpError(kOpSetBuffers, local_, got.error());
    got_send = *got;
  }
  if (got_receive < receive_bytes || got_send < send_bytes) {
    return base::Error::Wrap(
        base::Format(kFormatBufferLimited, got_receive, receive_bytes, got_send, send_bytes),
        ErrBufferLimited);
  }
  return {};
}

base::Error UDPConn::Close() {
  std::unique_ptr<internal::Socket> release;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    // Never drained again: every waiter, now and later, sees it at once.
    if (waiters_ > 0 && !signalled_) {
      sock_->Signal();
      signalled_ = true;
    }
    drained_.notify_all();
    if (in_flight_ == 0) release = std::move(sock_);
  }
  return {};
}

namespace internal {

base::Error CheckPacket(const Packet& p, bool connected) {
  if (p.len > p.buf.size()) return ErrInvalidArgument;
  if (connected) return p.addr.valid() ? base::Error(ErrWriteToConnected) : base::Error();
  if (!p.addr.valid()) return ErrMissingAddress;
  if (!p.addr.ip.Unmap().is_v4()) return ErrNotIPv4;
  return {};
}

Result<std::size_t> RecvManyOneByOne(Socket& sock, std::span<Packet> packets) {
  std::size_t n = 0;
  while (n < packets.size()) {
    Packet& p = packets[n];
    auto got = sock.TryRecv(p.buf, &p.addr);
    if (!got) {
      // What was queued is handed over; a lasting error shows on the next call.
      if (n > 0) return n;
      return got.error();
    }
    p.len = *got;
    ++n;
  }
  return n;
}

Result<std::size_t> SendManyOneByOne(Socket& sock, std::span<const Packet> packets, bool connected) {
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const Packet& p = packets[i];
    base::Error err = CheckPacket(p, connected);
    if (!err) {
      const UDPAddr to{p.addr.ip.Unmap(), p.addr.port};
      err = sock.TrySend(base::ByteView(p.buf.data(), p.len), connected ? nullptr : &to);
    }
    if (err) {
      if (i == 0) return err;
      return i;
    }
  }
  return packets.size();
}

}  // namespace internal

}  // namespace net
