// rendezvous_load: a load generator for the relay. It registers many members
// in rooms (of two by default) on a running tq-rendezvous, binds each to the
// relay, and then has every member send unicasts of a fixed size to its room
// mates, counting what arrives as deliveries. By default as fast as the
// relay takes them, printing the forwarded datagrams per second; with -pps,
// each member sends that many frames a second to every mate (a game's
// broadcast through the relay), and what the relay dropped is the figure:
//
//   rendezvous_load -members 32 -room-size 32 -pps 60 -seconds 30
//
//   taskset -c 2 tq-rendezvous -config bench/rendezvous/load.toml
//       -bootstrap 127.0.0.1:27015 -relay 127.0.0.1:27016 &   (one line)
//   taskset -c 4-11 rendezvous_load -bootstrap 127.0.0.1:27015 -relay 127.0.0.1:27016
//
// Linux only: plain non-blocking sockets with sendmmsg and recvmmsg, so that
// the generator is not what limits the figure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/flags.h"
#include "base/format.h"
#include "net/address.h"
#include "wire/envelope.h"
#include "wire/messages.h"

namespace {

using Clock = std::chrono::steady_clock;

// Gives the socket calls their form of the address: the port is swapped to network order, while
// the four IP bytes are copied as they stand and so must already be in that order.
sockaddr_in ToSockaddr(const net::UDPAddr& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port);
  std::memcpy(&s.sin_addr, a.ip.bytes().data(), 4);
  return s;
}

int Socket() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("socket");
    std::exit(1);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  // Asks for 4 MiB each way so that bursts fit between two drains. The results are ignored: the
  // kernel may cap the size, and the run goes on with less.
  const int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

// Sends `req` to `to` until an envelope of `service` opening with `label`
// comes back (three tries, one second each).
std::optional<wire::Message> Exchange(int fd, const net::UDPAddr& to, const base::Bytes& req,
                                      std::uint8_t service, const std::string& label, base::Bytes& buf) {
  const sockaddr_in dst = ToSockaddr(to);
  for (int attempt = 0; attempt < 3; ++attempt) {
    sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
    pollfd p{fd, POLLIN, 0};
    // The second is counted afresh after each datagram that does not open, so stray traffic
    // prolongs an attempt. Silence for a whole second ends it and the request is sent again.
    while (poll(&p, 1, 1000) > 0) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      base::Result<wire::Message> m =
          wire::Open(service, base::ByteView(buf.data(), static_cast<std::size_t>(n)), base::AsBytes(label));
      if (m) return *m;
    }
  }
  return std::nullopt;
}

// One simulated player. `boot` carries registration, heartbeats and the leave; `relay` carries the
// bind and the load. The descriptors are plain ints without a destructor, so main closes them at
// the end. While the threads run, the keepalive uses `boot`, `label` and `roster`, and one worker
// uses `relay`, `unicasts` and `next`, so no lock is needed.
struct Member {
  int boot = -1;
  int relay = -1;
  std::string label;
  wire::Roster roster;
  std::vector<base::Bytes> unicasts;  // the prebuilt datagrams, one per room mate
  Clock::time_point next{};           // paced: when the next frame is due
};

}  // namespace

// Runs the phases in a fixed order: register and bind the members, seal their datagrams, start the
// keepalive and the workers, warm up, measure, join, report and leave. Workers hold pointers into
// `members`, so the vector must keep its size from the moment they start until they are joined.
int main(int argc, char** argv) {
  std::string bootstrap_text, relay_text;
  std::int64_t members_n = 0, seconds = 0, size = 0, threads_n = 0, batch = 0, room_size = 0, pps = 0;
  base::FlagSet flags{"rendezvous_load"};
  flags.SetOutput(base::OutputTo(stderr));
  flags.String(&bootstrap_text, "bootstrap", "127.0.0.1:27015", "bootstrap `address`");
  flags.String(&relay_text, "relay", "127.0.0.1:27016", "relay `address`");
  flags.Int64(&members_n, "members", 128, "simulated members");
  flags.Int64(&room_size, "room-size", 2, "members per room (each sends to all its mates)");
  flags.Int64(&pps, "pps", 0, "frames per second each member sends to every mate (0: as fast as it can)");
  flags.Int64(&seconds, "seconds", 10, "measured seconds (at most 40: tokens are not renewed)");
  flags.Int64(&size, "size", 200, "payload bytes per unicast");
  flags.Int64(&threads_n, "threads", 4, "generator threads");
  flags.Int64(&batch, "batch", 32, "unicasts per member per round");
  bool echo = false;
  flags.Bool(&echo, "echo", false, "the relay address is udp_echo: count the unicasts that come back");
  if (base::Error err = flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    return base::Is(err, base::ErrHelp) ? 0 : 2;
  }
  // The divisibility check makes each room full: 128 members in rooms of 2 give 64 rooms. At least
  // two per room also guarantees that each member has a mate to send to, which the modulo in the
  // send loop relies on.
  if (room_size < 2 || room_size > 64 || members_n < room_size || members_n % room_size != 0 ||
      threads_n < 1 || seconds < 1 || seconds > 40 || size < 0 || size > 1400 || batch < 1 || batch > 64 ||
      pps < 0 || pps > 10000) {
    std::fprintf(
        stderr,
        "rendezvous_load: room-size 2..64 dividing members, seconds 1..40, size 0..1400, batch 1..64, "
        "pps 0..10000\n");
    return 2;
  }
  const auto per_room = static_cast<std::size_t>(room_size);
  base::Result<net::UDPAddr> boot_addr = net::ParseUDPAddr(bootstrap_text);
  base::Result<net::UDPAddr> relay_addr = net::ParseUDPAddr(relay_text);
  if (!boot_addr || !relay_addr) {
    std::fprintf(stderr, "rendezvous_load: addresses must be numeric ip:port\n");
    return 2;
  }

  // Registration and binding, one member at a time.
  std::uint8_t run[4];
  (void)base::CryptoRandom(base::MutableByteView(run, sizeof run));
  std::vector<Member> members(static_cast<std::size_t>(members_n));
  base::Bytes buf(65535);
  // The first index of each room creates it and the others join. Waiting for each reply before
  // going on ensures that the room exists by the time its first join is sent.
  for (std::size_t i = 0; i < members.size(); ++i) {
    Member& m = members[i];
    m.boot = Socket();
    m.relay = Socket();
    // Room mates share a label and the random part tells runs apart: with rooms of 2, members 4
    // and 5 both end in "-2".
    m.label =
        "qiv-load-" + base::HexEncode(base::ByteView(run, sizeof run)) + "-" + std::to_string(i / per_room);
    // A placeholder that merely differs between members: member 0 gets the number 1 in its first
    // eight bytes, so no key is all zero.
    wire::PublicKey key{};
    base::PutU64BE(key.data(), i + 1);
    const bool first = i % per_room == 0;
    base::Bytes req = first ? *wire::Seal(wire::kServiceBootstrap, wire::kMsgCreate,
                                          *wire::CreatePayload(m.label, key), base::AsBytes(m.label))
                            : *wire::Seal(wire::kServiceBootstrap, wire::kMsgJoin,
                                          wire::JoinPayload(m.label, key), base::AsBytes(m.label));
    std::optional<wire::Message> reply =
        Exchange(m.boot, *boot_addr, req, wire::kServiceBootstrap, m.label, buf);
    if (!reply || (reply->type != wire::kMsgCreated && reply->type != wire::kMsgJoined)) {
      std::fprintf(stderr, "rendezvous_load: member %zu was not registered (is tq-rendezvous running?)\n", i);
      return 1;
    }
    // Only `Self` and `Token` are read later, so it does not matter that the creator's roster
    // dates from before its mates joined.
    m.roster = *wire::ParseRoster(reply->payload);
    if (echo) continue;  // nothing answers binds
    std::optional<wire::Message> ok =
        Exchange(m.relay, *relay_addr,
                 *wire::Seal(wire::kServiceRelay, wire::kMsgBind, m.roster.Token, base::AsBytes(m.label)),
                 wire::kServiceRelay, m.label, buf);
    if (!ok || ok->type != wire::kMsgBindOK) {
      std::fprintf(stderr, "rendezvous_load: member %zu got no bind OK\n", i);
      return 1;
    }
    // The token from the bind reply replaces the one from registration, so the unicasts have to be
    // sealed after this point.
    m.roster.Token = wire::ParseBindOK(ok->payload)->Token;
  }
  const base::Bytes payload(static_cast<std::size_t>(size), 0x5c);
  // This needs a second pass, since a datagram carries the mate's `Self`, and mates with a higher
  // index had none during the first. Sealing here keeps that cost out of the measured loop.
  for (std::size_t i = 0; i < members.size(); ++i) {
    Member& m = members[i];
    // Rounds down to the room's first member: with rooms of 2, i = 5 gives 4, so j runs over 4 and
    // 5, and 5 is skipped as the member itself.
    const std::size_t room_first = i - i % per_room;
    for (std::size_t j = room_first; j < room_first + per_room; ++j) {
      if (j == i) continue;
      m.unicasts.push_back(*wire::Seal(wire::kServiceRelay, wire::kMsgUnicast,
                                       {m.roster.Token, members[j].roster.Self, payload},
                                       base::AsBytes(m.label)));
    }
  }
  std::fprintf(stderr,
               "rendezvous_load: %zu members in %zu rooms bound; sending %lld-byte payloads for %llds%s\n",
               members.size(), members.size() / per_room, static_cast<long long>(size),
               static_cast<long long>(seconds),
               pps > 0 ? base::Format(", %d frames/s to each mate", pps).c_str() : "");

  std::atomic<bool> stop{false}, measuring{false};
  std::atomic<std::uint64_t> delivered{0}, sent{0};
  // An echo returns the unicast itself, while the relay sends a delivery with a header of its own.
  // Size and type together decide what the workers count.
  const std::size_t expected_size =
      echo ? members.front().unicasts.front().size()
           : wire::kEnvelopeOverhead + wire::kDeliveryHeaderSize + payload.size();
  const std::uint8_t expected_type = echo ? wire::kMsgUnicast : wire::kMsgDelivery;

  // Keeps every member registered while the load runs.
  std::thread keepalive([&] {
    base::Bytes kbuf(65535);
    while (!stop.load()) {
      for (Member& m : members) {
        const sockaddr_in dst = ToSockaddr(*boot_addr);
        base::Bytes req = *wire::Seal(wire::kServiceBootstrap, wire::kMsgHeartbeat,
                                      wire::PeerPayload(m.label, m.roster.Self), base::AsBytes(m.label));
        sendto(m.boot, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
        // Replies are read and discarded without waiting, so they do not pile up in the socket's
        // buffer.
        while (recv(m.boot, kbuf.data(), kbuf.size(), MSG_DONTWAIT) > 0) {
        }
      }
      // About a second passes between rounds, slept in slices of 100 ms so that `stop` is noticed
      // soon and the join at the end is short.
      for (int i = 0; i < 10 && !stop.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::vector<std::thread> workers;
  for (std::int64_t t = 0; t < threads_n; ++t) {
    workers.emplace_back([&, t] {
      // Deals members out by stride: with 4 threads, thread 1 takes 1, 5, 9 and so on. Each member
      // thus belongs to exactly one worker. A thread numbered beyond the members gets none.
      std::vector<Member*> mine;
      for (std::size_t i = static_cast<std::size_t>(t); i < members.size();
           i += static_cast<std::size_t>(threads_n)) {
        mine.push_back(&members[i]);
      }
      const sockaddr_in relay = ToSockaddr(*relay_addr);
      // A paced frame is one datagram per mate, so a room of 32 sends 31 and `batch` plays no
      // part. Unpaced, `batch` alone sets the count.
      const std::size_t n = pps > 0 ? per_room - 1 : static_cast<std::size_t>(batch);
      const auto period = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(pps > 0 ? 1.0 / static_cast<double>(pps) : 0.0));
      // Members start spread over one period, as players do.
      for (std::size_t k = 0; k < mine.size(); ++k) {
        // With 8 members at 60 frames a second the period is 16.67 ms, and k = 2 starts about 4.17
        // ms in. An empty `mine` skips the loop, and with it the division by zero.
        mine[k]->next = Clock::now() + period * static_cast<long>(k) / static_cast<long>(mine.size());
      }
      std::vector<mmsghdr> out(n), in(64);
      std::vector<iovec> out_iov(n), in_iov(64);
      std::vector<base::Bytes> in_bufs(64, base::Bytes(2048));
      for (std::size_t k = 0; k < 64; ++k) {
        in_iov[k] = {in_bufs[k].data(), in_bufs[k].size()};
        in[k].msg_hdr = {};
        in[k].msg_hdr.msg_iov = &in_iov[k];
        in[k].msg_hdr.msg_iovlen = 1;
      }
      while (!stop.load(std::memory_order_relaxed)) {
        const Clock::time_point now = Clock::now();
        bool sent_any = false;
        for (Member* m : mine) {
          if (pps > 0) {
            if (now < m->next) continue;
            // Advancing from the due time, not from `now`, keeps the average rate: a member served
            // late is due again at once and catches up by one frame per round.
            m->next += period;
          }
          sent_any = true;
          for (std::size_t k = 0; k < n; ++k) {
            // Cycles through the mates: in a room of 4 the order is 0, 1, 2, 0 and so on. When
            // paced, n equals the number of mates, so each gets exactly one.
            const base::Bytes& u = m->unicasts[k % m->unicasts.size()];
            out_iov[k] = {const_cast<std::uint8_t*>(u.data()), u.size()};
            out[k].msg_hdr = {};
            out[k].msg_hdr.msg_name = const_cast<sockaddr_in*>(&relay);
            out[k].msg_hdr.msg_namelen = sizeof relay;
            out[k].msg_hdr.msg_iov = &out_iov[k];
            out[k].msg_hdr.msg_iovlen = 1;
          }
          // With a full send buffer the kernel takes fewer than n, or none. The rest is not
          // retried, and `sent` counts what was taken.
          const int s = sendmmsg(m->relay, out.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
          if (s > 0 && measuring.load(std::memory_order_relaxed))
            sent.fetch_add(static_cast<std::uint64_t>(s));
        }
        // Drains all of this worker's members, including those that sent nothing this round,
        // because their mates may belong to other threads and send at other times.
        for (Member* m : mine) {
          for (;;) {
            const int r = recvmmsg(m->relay, in.data(), 64, MSG_DONTWAIT, nullptr);
            if (r <= 0) break;
            std::uint64_t good = 0;
            // The length is tested first, so bytes left in the buffer by an earlier datagram
            // cannot make a shorter one count.
            for (int k = 0; k < r; ++k)
              good += in[k].msg_len == expected_size && in_bufs[k][2] == expected_type;
            if (measuring.load(std::memory_order_relaxed)) delivered.fetch_add(good);
            // A batch that is not full means the queue was empty, which saves a call that would
            // find nothing.
            if (r < 64) break;
          }
        }
        // When no frame was due, a short sleep frees the core and delays the next frame little.
        // Unpaced workers spin without a pause.
        if (pps > 0 && !sent_any) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }

  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  measuring.store(true);
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // The window closes while the load still runs, so the end of sending does not slow the measured
  // rate. The real elapsed time is used because the sleep may overrun.
  measuring.store(false);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop.store(true);
  // A worker may have passed the `measuring` check and still be adding to a counter, so the totals
  // are final only after the join.
  for (std::thread& w : workers) w.join();
  keepalive.join();

  const std::uint64_t d = delivered.load();
  const std::uint64_t s_total = sent.load();
  std::printf(
      "sent %llu unicasts, %llu deliveries in %.2fs: %.0f forwarded datagrams/s (%.1f MB/s of deliveries)\n",
      static_cast<unsigned long long>(s_total), static_cast<unsigned long long>(d), elapsed, d / elapsed,
      d * expected_size / elapsed / 1e6);
  // 1,000,000 sent and 990,000 delivered print 1.00 %. Converting to double before subtracting
  // matters: unicasts from the warm-up can arrive inside the window and push deliveries above
  // `sent`, which would wrap around in unsigned arithmetic.
  if (pps > 0) {
    // Deliveries still on their way when measuring stopped count as lost,
    // which at these rates is a few datagrams in millions.
    std::printf("paced: %.2f %% of the unicasts were not delivered\n",
                s_total == 0 ? 0.0
                             : 100.0 * (static_cast<double>(s_total) - static_cast<double>(d)) /
                                   static_cast<double>(s_total));
  }
  // Comes after the keepalive is joined, so no heartbeat can follow a leave. No answer is awaited.
  for (Member& m : members) {
    const sockaddr_in dst = ToSockaddr(*boot_addr);
    base::Bytes leave = *wire::Seal(wire::kServiceBootstrap, wire::kMsgLeave,
                                    wire::PeerPayload(m.label, m.roster.Self), base::AsBytes(m.label));
    sendto(m.boot, leave.data(), leave.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
    close(m.boot);
    close(m.relay);
  }
  // A run without a single counted delivery exits with 1, so a script can tell it from a working
  // one.
  return d > 0 ? 0 : 1;
}
