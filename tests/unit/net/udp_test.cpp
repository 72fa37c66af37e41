// UDPConn on 127.0.0.1: round trips, deadlines and wake-ups from other
// threads, Close under blocked callers, ICMP errors on connected sockets,
// batches and shared ports. Every wait is bounded: a hang fails the test
// through a guard, never through a timing goal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/cancel.h"
#include "net/internal/socket.h"
#include "net/udp.h"

namespace {

using namespace std::chrono_literals;
using net::UDPAddr;
using net::UDPConn;

// Only against hangs; nothing here is expected to take more than a moment.
constexpr auto kHangGuard = 2s;

UDPAddr Loopback(std::uint16_t port = 0) { return UDPAddr{net::IP::V4(127, 0, 0, 1), port}; }

std::unique_ptr<UDPConn> MustListen(const UDPAddr& at = Loopback(), net::ListenOptions opts = {}) {
  auto conn = UDPConn::Listen(at, opts);
  EXPECT_TRUE(conn.has_value()) << conn.error().Text();
  return conn ? std::move(*conn) : nullptr;
}

std::unique_ptr<UDPConn> MustDial(const UDPAddr& to) {
  auto conn = UDPConn::Dial(to);
  EXPECT_TRUE(conn.has_value()) << conn.error().Text();
  return conn ? std::move(*conn) : nullptr;
}

std::string Text(const std::vector<std::uint8_t>& buf, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(buf.data()), n);
}

// Reads one datagram with a deadline, so a lost datagram fails instead of hanging.
std::string ReadText(UDPConn& conn, UDPAddr* from = nullptr) {
  EXPECT_FALSE(conn.SetReadDeadline(base::Now() + kHangGuard));
  std::vector<std::uint8_t> buf(2048);
  auto n = conn.ReadFrom(buf, from);
  EXPECT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_FALSE(conn.SetReadDeadline(std::nullopt));
  return n ? Text(buf, *n) : std::string();
}

// Waits for a call running on another thread within the guard. On a hang it
// closes `conn` so that the thread can still end, and fails; if even Close
// cannot free the thread, the process stops rather than hang the run.
template <class T>
bool FinishesInTime(std::future<T>& f, UDPConn& conn) {
  if (f.wait_for(kHangGuard) == std::future_status::ready) return true;
  (void)conn.Close();
  if (f.wait_for(kHangGuard) != std::future_status::ready) {
    std::fprintf(stderr, "a call blocked in the socket survived Close; stopping\n");
    std::abort();
  }
  return false;
}

TEST(UDPConn, ConnectedAndUnconnectedRoundTrip) {
  auto server = MustListen();
  ASSERT_TRUE(server);
  EXPECT_NE(server->LocalAddr().port, 0);
  EXPECT_EQ(server->LocalAddr().ip, net::IP::V4(127, 0, 0, 1));
  EXPECT_FALSE(server->RemoteAddr().valid());

  auto client = MustDial(server->LocalAddr());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->RemoteAddr(), server->LocalAddr());
  EXPECT_NE(client->LocalAddr().port, 0);

  ASSERT_FALSE(client->Write(base::AsBytes("ping")));
  UDPAddr from;
  EXPECT_EQ(ReadText(*server, &from), "ping");
  EXPECT_EQ(from, client->LocalAddr());

  // A stranger's datagram never reaches the connected socket; the peer's does.
  auto stranger = MustListen();
  ASSERT_TRUE(stranger);
  ASSERT_FALSE(stranger->WriteTo(base::AsBytes("noise"), client->LocalAddr()));
  ASSERT_FALSE(server->WriteTo(base::AsBytes("pong"), from));
  UDPAddr reply_from;
  EXPECT_EQ(ReadText(*client, &reply_from), "pong");
  EXPECT_EQ(reply_from, server->LocalAddr());

  // A datagram longer than the buffer is cut to it on every platform.
  ASSERT_FALSE(client->Write(base::AsBytes("0123456789")));
  std::vector<std::uint8_t> small(4);
  ASSERT_FALSE(server->SetReadDeadline(base::Now() + kHangGuard));
  auto n = server->Read(small);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(Text(small, *n), "0123");
}

TEST(UDPConn, ReadDeadlines) {
  auto conn = MustListen();
  ASSERT_TRUE(conn);
  auto sender = MustDial(conn->LocalAddr());
  ASSERT_TRUE(sender);
  std::vector<std::uint8_t> buf(64);

  // A deadline that has passed fails at once, even with a datagram queued.
  ASSERT_FALSE(sender->Write(base::AsBytes("queued")));
  ASSERT_FALSE(conn->SetReadDeadline(base::Now() - 1s));
  auto r = conn->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), net::ErrTimeout)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "net: i/o timeout");

  // Clearing it hands over what was waiting.
  ASSERT_FALSE(conn->SetReadDeadline(std::nullopt));
  r = conn->Read(buf);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Text(buf, *r), "queued");

  // A deadline in the near future expires while the read waits.
  const auto start = base::Now();
  ASSERT_FALSE(conn->SetReadDeadline(start + 30ms));
  r = conn->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), net::ErrTimeout)) << r.error().Text();
  EXPECT_GE(base::Now() - start, 30ms);
}

// Moving the deadline to now from another thread wakes every reader blocked
// on the socket, and the socket goes on working for later reads.
TEST(UDPConn, DeadlineMovedToNowWakesBlockedReaders) {
  for (int readers : {1, 3}) {
    SCOPED_TRACE(readers);
    auto conn = MustListen();
    ASSERT_TRUE(conn);
    std::vector<std::future<base::Error>> results;
    results.reserve(static_cast<std::size_t>(readers));
    for (int i = 0; i < readers; ++i) {
      results.push_back(std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> buf(64);
        return conn->Read(buf).err();
      }));
    }
    std::this_thread::sleep_for(50ms);  // let them block; a reader not yet blocked sees the deadline anyway
    ASSERT_FALSE(conn->SetReadDeadline(base::Now()));
    for (auto& f : results) {
      ASSERT_TRUE(FinishesInTime(f, *conn)) << "a blocked reader was not woken";
      const base::Error err = f.get();
      EXPECT_TRUE(base::Is(err, net::ErrTimeout)) << err.Text();
    }

    ASSERT_FALSE(conn->SetReadDeadline(std::nullopt));
    auto later = std::async(std::launch::async, [&] {
      std::vector<std::uint8_t> buf(64);
      auto n = conn->Read(buf);
      return n ? Text(buf, *n) : n.error().String();
    });
    std::this_thread::sleep_for(20ms);
    auto sender = MustDial(conn->LocalAddr());
    ASSERT_TRUE(sender);
    ASSERT_FALSE(sender->Write(base::AsBytes("after")));
    ASSERT_TRUE(FinishesInTime(later, *conn));
    EXPECT_EQ(later.get(), "after");
  }
}

TEST(UDPConn, CloseWakesBlockedReaderAndEndsEveryLaterCall) {
  auto conn = MustListen();
  ASSERT_TRUE(conn);
  auto plain = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buf(64);
    return conn->Read(buf).err();
  });
  auto batch = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buf(64);
    net::Packet p{buf, 0, {}};
    return conn->ReadBatch(std::span(&p, 1)).err();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(conn->Close());
  for (auto* f : {&plain, &batch}) {
    ASSERT_TRUE(FinishesInTime(*f, *conn)) << "a blocked reader was not woken by Close";
    const base::Error err = f->get();
    EXPECT_TRUE(base::Is(err, net::ErrClosed)) << err.Text();
  }

  std::vector<std::uint8_t> buf(8);
  net::Packet p{buf, 1, Loopback(9)};
  UDPAddr from;
  const base::Error after[] = {
      conn->Read(buf).err(),
      conn->ReadFrom(buf, &from).err(),
      conn->ReadBatch(std::span(&p, 1)).err(),
      conn->WriteTo(base::AsBytes("x"), Loopback(9)),
      conn->WriteBatch(std::span<const net::Packet>(&p, 1)).err(),
      conn->SetReadDeadline(base::Now()),
      conn->SetBuffers(1 << 16, 1 << 16),
  };
  for (const base::Error& err : after) {
    EXPECT_TRUE(base::Is(err, net::ErrClosed)) << err.Text();
    EXPECT_EQ(err.Text(), "net: use of closed network connection");
  }
  EXPECT_FALSE(conn->Close()) << "a second Close is not an error";
  EXPECT_EQ(conn->LocalAddr().ip, net::IP::V4(127, 0, 0, 1));
}

TEST(UDPConn, TokenEndsBlockedRead) {
  struct Case {
    const char* name;
    std::function<base::Token(const base::Token& root)> make;
    bool cancel_later;
    const base::ErrorCode* want;
  };
  const Case cases[] = {
      {"cancelled while blocked", [](const base::Token& root) { return root.Child(); }, true,
       &base::ErrCanceled},
      {"already cancelled",
       [](const base::Token& root) {
         base::Token t = root.Child();
         t.Cancel();
         return t;
       },
       false, &base::ErrCanceled},
      {"token deadline", [](const base::Token& root) { return root.WithTimeout(30ms); }, false,
       &base::ErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = MustListen();
    ASSERT_TRUE(conn);
    base::Token root = base::Token::Root();
    base::Token token = c.make(root);
    auto f = std::async(std::launch::async, [&] {
      std::vector<std::uint8_t> buf(64);
      return conn->Read(buf, token).err();
    });
    if (c.cancel_later) {
      std::this_thread::sleep_for(50ms);
      token.Cancel();
    }
    ASSERT_TRUE(FinishesInTime(f, *conn)) << "cancellation did not wake the reader";
    const base::Error err = f.get();
    EXPECT_TRUE(base::Is(err, *c.want)) << err.Text();
  }
}

// A cancellation that lands while a read is between its checks and its wait
// (inside the receive that finds nothing, which under Wine is a round trip to
// the server) must still wake it: the read has no deadline to fall back on.
// The cancel is spread over the start of each read, so that some rounds hit
// that moment.
TEST(UDPConn, CancelAsTheReadStartsStillWakesIt) {
  auto conn = MustListen();
  ASSERT_TRUE(conn);
  base::Token root = base::Token::Root();
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    base::Token token = root.Child();
    std::atomic<bool> started{false};
    auto f = std::async(std::launch::async, [&] {
      std::vector<std::uint8_t> buf(64);
      started = true;
      return conn->Read(buf, token).err();
    });
    while (!started.load()) std::this_thread::yield();
    std::atomic<int> spin{0};
    while (spin.fetch_add(1, std::memory_order_relaxed) < (round % 30) * 200) {
    }
    token.Cancel();
    ASSERT_TRUE(FinishesInTime(f, *conn)) << "a cancellation was lost";
    const base::Error err = f.get();
    EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Text();
  }
}

// An ICMP "port unreachable" for a send on a connected socket must not end a
// receive loop: the read keeps waiting, and once the peer is there the same
// socket talks to it.
TEST(UDPConn, ConnectedSocketOutlivesPortUnreachable) {
  UDPAddr gone;
  {
    auto probe = MustListen();
    ASSERT_TRUE(probe);
    gone = probe->LocalAddr();
  }
  auto client = MustDial(gone);
  ASSERT_TRUE(client);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(client->Write(base::AsBytes("anyone?"))) << "attempt " << i;
    std::vector<std::uint8_t> buf(64);
    ASSERT_FALSE(client->SetReadDeadline(base::Now() + 50ms));
    auto r = client->Read(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), net::ErrTimeout)) << r.error().Text();
  }

  auto peer = MustListen(gone);
  ASSERT_TRUE(peer) << "the port was taken meanwhile";
  ASSERT_FALSE(client->Write(base::AsBytes("hello")));
  UDPAddr from;
  EXPECT_EQ(ReadText(*peer, &from), "hello");
  ASSERT_FALSE(peer->WriteTo(base::AsBytes("back"), from));
  EXPECT_EQ(ReadText(*client), "back");
}

struct BatchData {
  std::vector<std::vector<std::uint8_t>> bufs;
  std::vector<net::Packet> packets;

  BatchData(std::size_t count, std::size_t size) : bufs(count, std::vector<std::uint8_t>(size)) {
    for (auto& b : bufs) packets.push_back(net::Packet{b, 0, {}});
  }
};

// Sends `count` numbered datagrams to `to` with WriteBatch and reads them all
// back with ReadBatch, checking every payload and sender.
void BatchRoundTrip(UDPConn& tx, UDPConn& rx, std::size_t count) {
  BatchData out(count, 16);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string text = "pkt-" + std::to_string(i);
    std::copy(text.begin(), text.end(), out.bufs[i].begin());
    out.packets[i].len = text.size();
    out.packets[i].addr = tx.RemoteAddr().valid() ? UDPAddr{} : rx.LocalAddr();
  }
  std::span<const net::Packet> rest(out.packets);
  while (!rest.empty()) {
    auto sent = tx.WriteBatch(rest);
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
    ASSERT_GT(*sent, 0u);
    rest = rest.subspan(*sent);
  }

  BatchData in(16, 64);
  std::vector<bool> seen(count);
  std::size_t got = 0;
  ASSERT_FALSE(rx.SetReadDeadline(base::Now() + kHangGuard));
  while (got < count) {
    auto n = rx.ReadBatch(in.packets);
    ASSERT_TRUE(n.has_value()) << n.error().Text() << " after " << got;
    ASSERT_GE(*n, 1u);
    for (std::size_t i = 0; i < *n; ++i) {
      const net::Packet& p = in.packets[i];
      EXPECT_EQ(p.addr, tx.LocalAddr());
      const std::string text = Text(in.bufs[i], p.len);
      ASSERT_EQ(text.rfind("pkt-", 0), 0u) << text;
      const std::size_t index = std::stoul(text.substr(4));
      ASSERT_LT(index, count);
      EXPECT_FALSE(seen[index]) << "duplicate " << text;
      seen[index] = true;
      ++got;
    }
  }
  ASSERT_FALSE(rx.SetReadDeadline(std::nullopt));
}

TEST(UDPConn, BatchRoundTrip) {
  auto rx = MustListen();
  ASSERT_TRUE(rx);
  (void)rx->SetBuffers(1 << 20, 0);  // room for the whole burst; a refusal only shrinks the margin
  auto unconnected = MustListen();
  ASSERT_TRUE(unconnected);
  auto connected = MustDial(rx->LocalAddr());
  ASSERT_TRUE(connected);
  // More than one system call's worth, so the batch is split.
  for (UDPConn* tx : {unconnected.get(), connected.get()}) {
    SCOPED_TRACE(tx->RemoteAddr().valid() ? "connected" : "unconnected");
    BatchRoundTrip(*tx, *rx, 3);
    BatchRoundTrip(*tx, *rx, net::kMaxBatch + 36);
  }
}

// Where the system segments runs of equal datagrams itself, a run must come
// out as the same datagrams, each whole and in order, whatever ends it: a
// shorter datagram, another address, a longer one.
TEST(UDPConn, WriteBatchRunsArriveAsTheDatagramsTheyWere) {
  auto a = MustListen();
  auto b = MustListen();
  ASSERT_TRUE(a && b);
  (void)a->SetBuffers(1 << 20, 0);
  struct Want {
    std::size_t size;
    UDPConn* to;
  };
  std::vector<Want> wants;
  for (int i = 0; i < 5; ++i) wants.push_back({1200, a.get()});
  wants.push_back({700, a.get()});
  for (int i = 0; i < 3; ++i) wants.push_back({1200, a.get()});
  wants.push_back({1200, b.get()});
  wants.push_back({1300, a.get()});
  for (int i = 0; i < 70; ++i) wants.push_back({1000, a.get()});  // past one run's limit
  wants.push_back({1, a.get()});

  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "unconnected");
    auto tx = connected ? MustDial(a->LocalAddr()) : MustListen();
    ASSERT_TRUE(tx);
    std::vector<std::vector<std::uint8_t>> bufs;
    std::vector<net::Packet> packets;
    for (std::size_t i = 0; i < wants.size(); ++i) {
      if (connected && wants[i].to != a.get()) continue;
      bufs.emplace_back(wants[i].size, static_cast<std::uint8_t>(i));
    }
    std::size_t k = 0;
    for (std::size_t i = 0; i < wants.size(); ++i) {
      if (connected && wants[i].to != a.get()) continue;
      packets.push_back(
          net::Packet{bufs[k], bufs[k].size(), connected ? UDPAddr{} : wants[i].to->LocalAddr()});
      ++k;
    }
    std::span<const net::Packet> rest(packets);
    while (!rest.empty()) {
      auto sent = tx->WriteBatch(rest);
      ASSERT_TRUE(sent.has_value()) << sent.error().Text();
      rest = rest.subspan(*sent);
    }
    ASSERT_FALSE(a->SetReadDeadline(base::Now() + kHangGuard));
    ASSERT_FALSE(b->SetReadDeadline(base::Now() + kHangGuard));
    std::vector<std::uint8_t> buf(65536);
    for (std::size_t i = 0; i < wants.size(); ++i) {
      if (connected && wants[i].to != a.get()) continue;
      SCOPED_TRACE(i);
      UDPAddr from;
      auto n = wants[i].to->ReadFrom(buf, &from);
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      ASSERT_EQ(*n, wants[i].size);
      EXPECT_EQ(from, tx->LocalAddr());
      EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n),
                              [&](std::uint8_t v) { return v == static_cast<std::uint8_t>(i); }));
    }
  }
}

// With receive offload, runs the system joined come out of ReadBatch as
// one entry with their datagram size; split at it, they are the datagrams
// that were sent, in order, with the short last one of a run.
TEST(UDPConn, JoinedReadsSplitIntoTheDatagramsSent) {
  auto rx = MustListen();
  auto tx = MustListen();
  ASSERT_TRUE(rx && tx);
  (void)rx->SetBuffers(1 << 20, 0);
  if (!rx->EnableReceiveOffload()) GTEST_SKIP() << "no receive offload on this system";
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 10; ++i) sizes.push_back(1200);
  sizes.push_back(77);
  for (int i = 0; i < 4; ++i) sizes.push_back(300);
  std::vector<std::vector<std::uint8_t>> bufs;
  std::vector<net::Packet> packets;
  for (std::size_t i = 0; i < sizes.size(); ++i) bufs.emplace_back(sizes[i], static_cast<std::uint8_t>(i));
  for (auto& b : bufs) packets.push_back(net::Packet{b, b.size(), rx->LocalAddr()});
  std::span<const net::Packet> rest(packets);
  while (!rest.empty()) {
    auto sent = tx->WriteBatch(rest);
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
    rest = rest.subspan(*sent);
  }
  BatchData in(16, 65536);
  ASSERT_FALSE(rx->SetReadDeadline(base::Now() + kHangGuard));
  std::vector<std::vector<std::uint8_t>> got;
  bool joined = false;
  while (got.size() < sizes.size()) {
    auto n = rx->ReadBatch(in.packets);
    ASSERT_TRUE(n.has_value()) << n.error().Text() << " after " << got.size();
    for (std::size_t i = 0; i < *n; ++i) {
      const net::Packet& p = in.packets[i];
      EXPECT_EQ(p.addr, tx->LocalAddr());
      joined = joined || p.segment != 0;
      const std::size_t step = p.segment == 0 ? p.len : p.segment;
      for (std::size_t off = 0; off < p.len; off += step) {
        const std::size_t len = std::min(step, p.len - off);
        got.emplace_back(in.bufs[i].begin() + static_cast<std::ptrdiff_t>(off),
                         in.bufs[i].begin() + static_cast<std::ptrdiff_t>(off + len));
      }
    }
  }
  ASSERT_EQ(got.size(), bufs.size());
  for (std::size_t i = 0; i < bufs.size(); ++i) EXPECT_EQ(got[i], bufs[i]) << i;
  EXPECT_TRUE(joined) << "the runs arrived one datagram a read";
}

TEST(UDPConn, ReadBatchThatPollsFirstStillReadsWhatIsQueuedAndWaits) {
  auto rx = MustListen();
  auto tx = MustListen();
  ASSERT_TRUE(rx && tx);
  BatchData in(4, 64);
  ASSERT_FALSE(tx->WriteTo(base::AsBytes("queued"), rx->LocalAddr()));
  ASSERT_FALSE(rx->SetReadDeadline(base::Now() + kHangGuard));
  auto n = rx->ReadBatch(in.packets, {}, true);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(Text(in.bufs[0], in.packets[0].len), "queued");

  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(tx->WriteTo(base::AsBytes("late"), rx->LocalAddr()));
  });
  n = rx->ReadBatch(in.packets, {}, true);
  late.join();
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(Text(in.bufs[0], in.packets[0].len), "late");

  ASSERT_FALSE(rx->SetReadDeadline(base::Now() + 20ms));
  n = rx->ReadBatch(in.packets, {}, true);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(base::Is(n.error(), net::ErrTimeout));
}

TEST(UDPConn, WriteBatchStopsAtTheFirstBadPacket) {
  auto rx = MustListen();
  ASSERT_TRUE(rx);
  auto tx = MustListen();
  ASSERT_TRUE(tx);
  auto dialed = MustDial(rx->LocalAddr());
  ASSERT_TRUE(dialed);
  std::vector<std::uint8_t> buf = {'a', 'b', 'c'};
  const auto v6 = net::ParseIP("2001:db8::1");
  ASSERT_TRUE(v6.has_value());
  const net::Packet good{buf, 3, rx->LocalAddr()};

  struct Case {
    const char* name;
    UDPConn* conn;
    net::Packet bad;
    const base::ErrorCode* want;
  };
  const Case cases[] = {
      {"IPv6 destination", tx.get(), net::Packet{buf, 3, UDPAddr{*v6, 9}}, &net::ErrNotIPv4},
      {"no destination", tx.get(), net::Packet{buf, 3, UDPAddr{}}, &net::ErrMissingAddress},
      {"length past the buffer", tx.get(), net::Packet{buf, 4, rx->LocalAddr()}, &net::ErrInvalidArgument},
      {"address on a connected socket", dialed.get(), net::Packet{buf, 3, rx->LocalAddr()},
       &net::ErrWriteToConnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Packet first = good;
    if (c.conn == dialed.get()) first.addr = UDPAddr{};
    const net::Packet batch[] = {first, c.bad, first};
    auto sent = c.conn->WriteBatch(batch);
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
    EXPECT_EQ(*sent, 1u);
    auto again = c.conn->WriteBatch(std::span(batch).subspan(1));
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(base::Is(again.error(), *c.want)) << again.error().Text();
    EXPECT_EQ(ReadText(*rx), "abc");
  }
}

// The one-datagram-at-a-time batches serve Windows and POSIX systems without
// recvmmsg; they run here against the same real sockets.
TEST(UDPConn, OneByOneBatchFallback) {
  auto open = [](net::internal::Socket** out) {
    auto s = net::internal::Socket::Open();
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_FALSE((*s)->Bind(Loopback()));
    *out = s->get();
    return std::move(*s);
  };
  net::internal::Socket* a = nullptr;
  net::internal::Socket* b = nullptr;
  auto hold_a = open(&a);
  auto hold_b = open(&b);
  auto b_addr = b->LocalAddr();
  ASSERT_TRUE(b_addr.has_value());

  BatchData out(5, 8);
  for (std::size_t i = 0; i < out.packets.size(); ++i) {
    out.bufs[i][0] = static_cast<std::uint8_t>('0' + i);
    out.packets[i].len = 1;
    out.packets[i].addr = *b_addr;
  }
  out.packets[3].addr = UDPAddr{};  // stops the batch there
  auto sent = net::internal::SendManyOneByOne(*a, out.packets, false);
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  EXPECT_EQ(*sent, 3u);
  auto refused = net::internal::SendManyOneByOne(*a, std::span(out.packets).subspan(3), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), net::ErrMissingAddress));

  BatchData in(8, 8);
  std::size_t got = 0;
  std::string text;
  for (int spins = 0; got < 3 && spins < 200; ++spins) {
    auto n = net::internal::RecvManyOneByOne(*b, std::span(in.packets).subspan(got));
    if (!n.has_value()) {
      ASSERT_TRUE(base::Is(n.error(), net::internal::ErrWouldBlock)) << n.error().Text();
      ASSERT_TRUE(b->Wait(false, 20ms).has_value());
      continue;
    }
    got += *n;
  }
  ASSERT_EQ(got, 3u);
  for (std::size_t i = 0; i < got; ++i) text += Text(in.bufs[i], in.packets[i].len);
  EXPECT_EQ(text, "012");
  auto empty = net::internal::RecvManyOneByOne(*b, in.packets);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(base::Is(empty.error(), net::internal::ErrWouldBlock));
}

TEST(UDPConn, ReusePortSharesOnePort) {
  net::ListenOptions shared{.reuse_port = true};
  auto first = UDPConn::Listen(Loopback(), shared);
  if (!first && base::Is(first.error(), net::ErrReusePortUnsupported)) {
    GTEST_SKIP() << first.error().Text();
  }
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  const UDPAddr addr = (*first)->LocalAddr();
  auto second = MustListen(addr, shared);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->LocalAddr(), addr);

  auto exclusive = UDPConn::Listen(addr);
  ASSERT_FALSE(exclusive.has_value());
  EXPECT_TRUE(base::Is(exclusive.error(), net::ErrAddrInUse)) << exclusive.error().Text();
  EXPECT_EQ(exclusive.error().Text(), "net: listen udp " + addr.ToString() + ": address already in use");

  // The kernel spreads senders over the two sockets by their addresses; with
  // this many senders both get some (all on one would be a 1 in 2^31 chance).
  constexpr int kSenders = 32;
  std::vector<std::unique_ptr<UDPConn>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(MustDial(addr));
    ASSERT_TRUE(senders.back());
    ASSERT_FALSE(senders.back()->Write(base::AsBytes("x")));
  }
  int counts[2] = {0, 0};
  UDPConn* socks[2] = {first->get(), second.get()};
  std::vector<std::uint8_t> buf(16);
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(socks[i]->SetReadDeadline(base::Now() + 200ms));
    while (socks[i]->Read(buf).has_value()) ++counts[i];
  }
  EXPECT_EQ(counts[0] + counts[1], kSenders);
  EXPECT_GT(counts[0], 0);
  EXPECT_GT(counts[1], 0);
}

TEST(UDPConn, AddressErrors) {
  auto taken = MustListen();
  ASSERT_TRUE(taken);
  auto dialed = MustDial(taken->LocalAddr());
  ASSERT_TRUE(dialed);
  const auto v6 = net::ParseIP("::1");
  ASSERT_TRUE(v6.has_value());

  struct Case {
    const char* name;
    base::Error err;
    const base::ErrorCode* want;
    std::string text;  // empty: not checked
  };
  const Case cases[] = {
      {"listen on IPv6", UDPConn::Listen(UDPAddr{*v6, 0}).err(), &net::ErrNotIPv4,
       "net: listen udp [::1]:0: not an IPv4 address"},
      {"listen on a taken port", UDPConn::Listen(taken->LocalAddr()).err(), &net::ErrAddrInUse,
       "net: listen udp " + taken->LocalAddr().ToString() + ": address already in use"},
      {"dial nothing", UDPConn::Dial(UDPAddr{}).err(), &net::ErrMissingAddress, ""},
      {"dial IPv6", UDPConn::Dial(UDPAddr{*v6, 9}).err(), &net::ErrNotIPv4, ""},
      {"write unconnected", taken->Write(base::AsBytes("x")), &net::ErrMissingAddress, ""},
      {"write to from connected", dialed->WriteTo(base::AsBytes("x"), Loopback(9)), &net::ErrWriteToConnected,
       "net: write udp 127.0.0.1:9: use of WriteTo with pre-connected connection"},
      {"write to IPv6", taken->WriteTo(base::AsBytes("x"), UDPAddr{*v6, 9}), &net::ErrNotIPv4, ""},
      {"negative buffer", taken->SetBuffers(-1, 0), &net::ErrInvalidArgument, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    EXPECT_TRUE(base::Is(c.err, *c.want)) << c.err.Text();
    if (!c.text.empty()) {
      EXPECT_EQ(c.err.Text(), c.text);
    }
  }

  // An IPv4-mapped address is IPv4.
  const auto mapped = net::ParseIP("::ffff:127.0.0.1");
  ASSERT_TRUE(mapped.has_value());
  auto conn = UDPConn::Dial(UDPAddr{*mapped, taken->LocalAddr().port});
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_EQ((*conn)->RemoteAddr(), taken->LocalAddr());
}

TEST(UDPConn, SetBuffersGrantsOrSaysWhatItGot) {
  auto conn = MustListen();
  ASSERT_TRUE(conn);
  const base::Error err = conn->SetBuffers(4 << 20, 4 << 20);
  if (err) {
    EXPECT_TRUE(base::Is(err, net::ErrBufferLimited)) << err.Text();
    EXPECT_NE(err.Text().find("of 4194304 bytes"), std::string_view::npos) << err.Text();
  }
  EXPECT_FALSE(conn->SetBuffers(0, 0)) << "zero leaves both as they are";
  // The socket still works whatever was granted.
  auto sender = MustDial(conn->LocalAddr());
  ASSERT_TRUE(sender);
  ASSERT_FALSE(sender->Write(base::AsBytes("fine")));
  EXPECT_EQ(ReadText(*conn), "fine");
}

// Close racing with readers, writers and deadline changes on other threads:
// every call ends, with data or ErrClosed, and the descriptor outlives them
// (the sanitizer builds catch a use after release).
TEST(UDPConn, CloseRacesWithCallsInFlight) {
  for (int round = 0; round < 30; ++round) {
    auto conn = MustListen();
    ASSERT_TRUE(conn);
    const UDPAddr self = conn->LocalAddr();
    std::atomic<bool> stop{false};
    auto reader = [&] {
      std::vector<std::uint8_t> buf(64);
      for (;;) {
        auto r = conn->Read(buf);
        if (!r && base::Is(r.error(), net::ErrClosed)) return base::Error();
        if (!r && !base::Is(r.error(), net::ErrTimeout)) return r.error();
      }
    };
    auto writer = [&] {
      for (;;) {
        base::Error err = conn->WriteTo(base::AsBytes("loop"), self);
        if (base::Is(err, net::ErrClosed)) return base::Error();
        if (err && !base::Is(err, net::ErrNoBufferSpace)) return err;
      }
    };
    auto mover = [&] {
      while (!stop.load()) {
        base::Error err = conn->SetReadDeadline(base::Now() + 1ms);
        if (base::Is(err, net::ErrClosed)) return base::Error();
        std::this_thread::yield();
      }
      return base::Error();
    };
    std::vector<std::future<base::Error>> tasks;
    tasks.push_back(std::async(std::launch::async, reader));
    tasks.push_back(std::async(std::launch::async, reader));
    tasks.push_back(std::async(std::launch::async, writer));
    tasks.push_back(std::async(std::launch::async, mover));
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    EXPECT_FALSE(conn->Close());
    stop = true;
    for (auto& t : tasks) {
      ASSERT_TRUE(FinishesInTime(t, *conn)) << "round " << round;
      const base::Error err = t.get();
      EXPECT_FALSE(err) << err.Text();
    }
  }
}

}  // namespace
