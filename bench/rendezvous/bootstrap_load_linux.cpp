// bootstrap_load: rooms of members against a running tq-rendezvous, each
// member with the console client's timing and sockets of its own on an
// address of its own (127.x.y.z), spread over several processes. Members
// register (the first of a room creates it, the others join once it
// exists), bind to the relay, then heartbeat every 1.2 s with a full sync
// every 5 s, ping the relay every 2 s, and register again after 15 s
// without a roster or at once when the server no longer knows them.
// Prints one summary: join and heartbeat latency (p50/p99), refusals by
// reason, registrations the server dropped although the member was alive
// ("wrong expiries"), and the service's CPU and memory when -service-pid
// names it.
//
// Thousands of sockets would exhaust the host's ports: run it in a network
// namespace of its own (scripts/bench-rendezvous.sh does, and starts the
// service there too). Linux only: epoll over plain non-blocking sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/flags.h"
#include "crypto/hash.h"
#include "net/address.h"
#include "wire/envelope.h"
#include "wire/messages.h"
#include "wire/room.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The console client's timing (src/nat/constants.h, src/client/constants.h).
constexpr milliseconds kAttemptWait{700};
constexpr milliseconds kSyncInterval{1200};
constexpr milliseconds kFullSyncPeriod{5000};
// Longer than kSyncInterval, so an unanswered exchange overruns the next interval boundary; Tick
// then resumes at twice the interval after the send, 2400 ms, not at 1200 ms.
constexpr milliseconds kSyncWait{2000};
constexpr milliseconds kLostAfter{15000};
constexpr milliseconds kBindWait{1000};

// Latencies in microseconds, 64 sub-buckets per power of two (about 1.6 %
// resolution), up to about 70 s.
class Histogram {
 public:
  static constexpr int kSub = 64;
  static constexpr int kOctaves = 27;
  void Add(std::int64_t us) {
    // The cast below is unsigned, so a negative latency would otherwise become a huge value and be
    // counted in the last bucket.
    if (us < 0) us = 0;
    counts_[Index(static_cast<std::uint64_t>(us))]++;
    ++total_;
  }
  // Percentiles of several processes cannot be averaged, so the parent adds the bucket counts
  // first and takes quantiles of the sum.
  void Merge(const Histogram& o) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
    total_ += o.total_;
  }
  std::uint64_t total() const { return total_; }
  // The upper end of the bucket holding the q-quantile, in milliseconds.
  double QuantileMs(double q) const {
    if (total_ == 0) return 0;
    // The rank is rounded up, so a small sample still yields an observed bucket: p50 of 3 values
    // gives ceil(1.5) = 2, and the walk stops at the bucket holding the second smallest.
    const auto want = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total_)));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= want) return static_cast<double>(Upper(i)) / 1000.0;
    }
    return static_cast<double>(Upper(counts_.size() - 1)) / 1000.0;
  }

 private:
  static std::size_t Index(std::uint64_t v) {
    if (v < kSub) return static_cast<std::size_t>(v);
    const int octave = 63 - __builtin_clzll(v) - 5;  // v >> octave lies in [64, 128)
    const std::size_t i =
        static_cast<std::size_t>(octave) * kSub + static_cast<std::size_t>((v >> octave) - kSub) + kSub;
    // Values too large for the table share the last counter, which keeps the array access in
    // range: 64 * 28 - 1 = 1791.
    return std::min(i, static_cast<std::size_t>(kSub * (kOctaves + 1) - 1));
  }
  static std::uint64_t Upper(std::size_t i) {
    if (i < kSub) return i;
    const std::size_t octave = (i - kSub) / kSub;
    const std::uint64_t sub = (i - kSub) % kSub + kSub;
    return ((sub + 1) << octave) - 1;
  }
  std::array<std::uint64_t, kSub*(kOctaves + 1)> counts_{};
  std::uint64_t total_ = 0;
};

// What one process counted; sent to the parent as raw bytes through a pipe.
struct Counts {
  Histogram join, heartbeat;
  std::uint64_t members = 0, registered = 0, never_registered = 0, retries = 0;
  std::uint64_t refused[5] = {};  // reasons 1 to 4, then anything else
  std::uint64_t heartbeats = 0, heartbeat_timeouts = 0, wrong_expiries = 0, lost = 0;
  std::uint64_t binds = 0, bind_failures = 0, pings = 0, pongs = 0;
  void Merge(const Counts& o) {
    join.Merge(o.join);
    heartbeat.Merge(o.heartbeat);
    members += o.members;
    registered += o.registered;
    never_registered += o.never_registered;
    retries += o.retries;
    for (int i = 0; i < 5; ++i) refused[i] += o.refused[i];
    heartbeats += o.heartbeats;
    heartbeat_timeouts += o.heartbeat_timeouts;
    wrong_expiries += o.wrong_expiries;
    lost += o.lost;
    binds += o.binds;
    bind_failures += o.bind_failures;
    pings += o.pings;
    pongs += o.pongs;
  }
};

// Filled in completely by main before the first fork. Each child's Worker keeps a reference to its
// copy, so the object has to outlive the Worker.
struct Options {
  sockaddr_in bootstrap{}, relay{};
  std::int64_t rooms = 0, size = 0, procs = 0, ramp = 0, seconds = 0, ping_ms = 0;
  std::uint32_t first_ip = 0;  // host order
  std::string run;             // a random tag that keeps labels of two runs apart
};

struct Room {
  std::string label;
  // Built once per room from the label and used to seal and open each datagram of that room's
  // members. The pointer makes Room move-only.
  std::unique_ptr<crypto::HmacSha256Key> mac;
  bool exists = false;
};

// The usual path is kIdle, kRegistering, kBinding, kAlive. A live member that is lost or forgotten
// passes through kIdle straight back to kRegistering; kDone is entered when the room is full or
// there are too many rooms, and is not left again.
enum class Phase { kIdle, kRegistering, kBinding, kAlive, kDone };

// One simulated client. It is addressed by its index in members_, which timers and epoll tags
// carry, so the vector must not be reordered or shrunk while a run is going.
struct Member {
  std::uint32_t room = 0;
  bool creator = false;
  int boot = -1, relay = -1;
  Phase phase = Phase::kIdle;
  wire::PublicKey key{};
  wire::Identifier self{};
  wire::RelayToken token{};
  std::uint32_t gen = 0;  // bumps on every new wait, so stale timers are ignored
  // sent is the time of the latest bootstrap datagram and the base for heartbeat latency and the
  // next interval; registration_start stays put over repeated attempts, so join latency includes
  // them.
  Clock::time_point sent{}, registration_start{}, last_roster{}, last_full{}, next_ping{};
  bool waiting = false;  // an exchange is outstanding on the bootstrap socket
  bool ever_registered = false;
  // Create rather than join next: the first registration of a room's first
  // member, and the client's automatic mode when it registers again.
  bool use_create = false;
  std::uint32_t attempt = 0;
};

// An entry cannot be removed from the priority queue, so a replaced timer stays there until it
// comes due and is dropped because its gen no longer matches the member's.
struct Timer {
  Clock::time_point at;
  std::uint32_t member;
  std::uint32_t gen;
  // Together with std::greater this puts the earliest time on top of the queue; priority_queue
  // would otherwise put the latest there.
  bool operator>(const Timer& o) const { return at > o.at; }
};

// In a child this ends only that generator process; the parent notices the non-zero status and
// reports the figures as incomplete.
[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::_Exit(1);
}

// The port is left at zero, so the kernel picks a free one. A member's two sockets share an
// address and differ by port.
int MemberSocket(std::uint32_t ip) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(ip);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) Die("bind");
  return fd;
}

// The n-th member address from `first`, skipping host parts 0 and 255.
std::uint32_t MemberIP(std::uint32_t first, std::uint64_t n) {
  std::uint32_t ip = first;
  const std::uint64_t per256 = 254;
  ip += static_cast<std::uint32_t>((n / per256) * 256 + n % per256);
  return ip;
}

// Runs the members of one range of rooms in a single thread: timers and received datagrams are
// both handled from the loop in Run, so no state needs a lock. Due advances a member when its
// timer fires, OnBootstrap and OnRelay when an answer arrives, and both end by scheduling the next
// timer where one is needed.
class Worker {
 public:
  Worker(const Options& o, std::int64_t room_lo, std::int64_t room_hi)
      : o_(o), rng_(static_cast<std::uint32_t>(room_lo * 7919 + 1)) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) Die("epoll_create1");
    for (std::int64_t r = room_lo; r < room_hi; ++r) {
      Room room;
      room.label = "qiv-load-" + o.run + "-" + std::to_string(r);
      room.mac = std::make_unique<crypto::HmacSha256Key>(base::AsBytes(room.label));
      rooms_.push_back(std::move(room));
      for (std::int64_t k = 0; k < o.size; ++k) {
        Member m;
        m.room = static_cast<std::uint32_t>(rooms_.size() - 1);
        m.creator = k == 0;
        m.use_create = m.creator;
        // Counted over the rooms of the whole run, not of this process, so members in different
        // processes get different addresses and keys. With 5 per room, member 2 of room 100 is
        // number 502.
        const std::uint64_t global = static_cast<std::uint64_t>(r * o.size + k);
        const std::uint32_t ip = MemberIP(o.first_ip, global);
        m.boot = MemberSocket(ip);
        m.relay = MemberSocket(ip);
        // The number and the address make the key distinct for each member. It is kept for the
        // member's lifetime, so registering again presents the same key.
        base::PutU64BE(m.key.data(), global + 1);
        base::PutU32BE(m.key.data() + 8, ip);
        members_.push_back(m);
      }
    }
    for (std::uint32_t i = 0; i < members_.size(); ++i) {
      // The tag packs member and socket: even for bootstrap, odd for relay. Member 7 has tags 14
      // and 15, and Run gets the member back as tag / 2.
      Watch(members_[i].boot, i * 2);
      Watch(members_[i].relay, i * 2 + 1);
    }
    counts_.members = members_.size();
  }

  // Drives the members until end_ and returns the counts. Call it once: it closes the member
  // sockets before returning.
  Counts Run() {
    start_ = Clock::now();
    measure_from_ = start_ + std::chrono::seconds(o_.ramp);
    end_ = measure_from_ + std::chrono::seconds(o_.seconds);
    // Creators arrive spread evenly over the ramp; joiners follow when their
    // room exists.
    std::uint32_t creators = 0;
    for (std::uint32_t i = 0; i < members_.size(); ++i) {
      // Joiners get no timer here; OnBootstrap gives them their first one once the creator has its
      // roster.
      if (!members_[i].creator) continue;
      // With a ramp of 10 s and 500 rooms in this process, creator 250 starts at 10 * 1000 * 250 /
      // 500 = 5000 ms. Each process spreads its own rooms over the full ramp.
      const auto offset = o_.ramp * 1000 * creators / std::max<std::size_t>(rooms_.size(), 1);
      Schedule(i, start_ + milliseconds(static_cast<std::int64_t>(offset)));
      ++creators;
    }
    std::vector<epoll_event> events(1024);
    base::Bytes buf(65536);
    for (;;) {
      Clock::time_point now = Clock::now();
      if (now >= end_) break;
      // Due timers run before the wait, so a busy stream of answers cannot hold back heartbeats.
      // Handlers may push new timers meanwhile, which is why the top is copied and popped first.
      while (!timers_.empty() && timers_.top().at <= now) {
        const Timer t = timers_.top();
        timers_.pop();
        if (members_[t.member].gen == t.gen) Due(t.member, now);
      }
      int wait_ms = 10;
      if (!timers_.empty()) {
        const auto until = std::chrono::duration_cast<milliseconds>(timers_.top().at - now).count();
        // Capped at 10 ms so the end of the run is noticed soon. A remainder under one millisecond
        // truncates to 0, which makes epoll_wait poll instead of oversleeping the timer.
        wait_ms = static_cast<int>(std::clamp<std::int64_t>(until, 0, 10));
      }
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_ms);
      // Read again because up to 10 ms may have passed in epoll_wait; the older time would make
      // latencies too short. The events of one batch share this time.
      now = Clock::now();
      for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
        Member& m = members_[tag / 2];
        const int fd = tag % 2 == 0 ? m.boot : m.relay;
        // One datagram per event: a member waits for one answer at a time,
        // and the level-triggered epoll reports a socket again while it
        // holds more, so no read is spent on finding it empty.
        const ssize_t got = recv(fd, buf.data(), buf.size(), 0);
        if (got <= 0) continue;
        const base::ByteView d(buf.data(), static_cast<std::size_t>(got));
        if (tag % 2 == 0) {
          OnBootstrap(static_cast<std::uint32_t>(tag / 2), d, now);
        } else {
          OnRelay(static_cast<std::uint32_t>(tag / 2), d, now);
        }
      }
    }
    for (Member& m : members_) {
      if (!m.ever_registered) ++counts_.never_registered;
      // Only members holding a registration have a self to leave with. The leave is sent once and
      // no answer is awaited, as the sockets close right after.
      if (m.phase == Phase::kAlive || m.phase == Phase::kBinding) SendLeave(m);
      close(m.boot);
      close(m.relay);
    }
    return counts_;
  }

 private:
  void Watch(int fd, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) Die("epoll_ctl");
  }
  // Each member has at most one live timer: raising gen invalidates the one set before. An answer
  // therefore cancels a pending timeout simply by scheduling the next step.
  void Schedule(std::uint32_t i, Clock::time_point at) {
    Member& m = members_[i];
    ++m.gen;
    timers_.push(Timer{at, i, m.gen});
  }
  // Gates heartbeats, their timeouts and latencies, pings and pongs. Registrations, refusals,
  // binds, losses and wrong expiries are counted from the start, ramp included. No upper bound is
  // needed because Run stops at end_.
  bool Measuring(Clock::time_point now) const { return now >= measure_from_; }

  // The result is ignored on purpose of the protocol's own timers: a datagram that was not sent
  // looks like one that got lost, and the member's wait runs out.
  void Send(int fd, const sockaddr_in& to, const base::Bytes& d) {
    (void)sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Starts an exchange: it stamps sent and sets waiting, without which OnBootstrap discards the
  // answer. The caller must schedule the timeout itself.
  void SendBootstrap(Member& m, std::uint8_t type, const base::Bytes& body, Clock::time_point now) {
    const Room& room = rooms_[m.room];
    base::Result<base::Bytes> d = wire::Seal(wire::kServiceBootstrap, type, {body}, *room.mac);
    if (!d) return;
    Send(m.boot, o_.bootstrap, *d);
    m.sent = now;
    m.waiting = true;
  }
  void SendLeave(Member& m) {
    const Room& room = rooms_[m.room];
    base::Result<base::Bytes> d = wire::Seal(wire::kServiceBootstrap, wire::kMsgLeave,
                                             {wire::PeerPayload(room.label, m.self)}, *room.mac);
    if (d) Send(m.boot, o_.bootstrap, *d);
  }
  // Serves both as the first bind and as the later ping: the message is the same, and OnRelay
  // tells the answers apart by the member's phase.
  void SendRelay(Member& m) {
    const Room& room = rooms_[m.room];
    base::Result<base::Bytes> d = wire::Seal(wire::kServiceRelay, wire::kMsgBind, {m.token}, *room.mac);
    if (d) Send(m.relay, o_.relay, *d);
  }

  // Sends one create or join and arms the attempt's timeout. The first call of a registration
  // resets its start time and attempt count; calls made while the phase is already kRegistering
  // continue it. Callers that want a fresh registration set kIdle first.
  void Register(std::uint32_t i, Clock::time_point now) {
    Member& m = members_[i];
    const Room& room = rooms_[m.room];
    if (m.phase != Phase::kRegistering) {
      m.phase = Phase::kRegistering;
      m.registration_start = now;
      m.attempt = 0;
      if (m.ever_registered) m.use_create = true;
    } else if (m.ever_registered && !m.use_create && m.attempt % 2 == 1) {
      m.use_create = true;  // joins unanswered: the room may have gone
    }
    ++m.attempt;
    if (m.use_create) {
      base::Result<base::Bytes> body = wire::CreatePayload(room.label, m.key);
      if (body) SendBootstrap(m, wire::kMsgCreate, *body, now);
    } else {
      SendBootstrap(m, wire::kMsgJoin, wire::JoinPayload(room.label, m.key), now);
    }
    // Armed even when no payload could be built or sealed, so the member tries again after 700 ms
    // instead of stalling without a timer.
    Schedule(i, now + kAttemptWait);
  }

  // Called only for a timer whose gen is current, so the phase alone tells what the timer meant: a
  // start, an attempt or bind without an answer, or a heartbeat tick.
  void Due(std::uint32_t i, Clock::time_point now) {
    Member& m = members_[i];
    switch (m.phase) {
      case Phase::kIdle:
        Register(i, now);
        return;
      case Phase::kRegistering:
        // The 500 ms pause after a refusal ends here as well, so such a repeat is counted as a
        // retry too.
        ++counts_.retries;  // the attempt's wait ran out
        m.waiting = false;
        Register(i, now);
        return;
      case Phase::kBinding:
        ++counts_.bind_failures;
        SendRelay(m);
        Schedule(i, now + kBindWait);
        return;
      case Phase::kAlive:
        Tick(i, now);
        return;
      // The timer of the final attempt may still fire after the refusal; the member then stays
      // silent.
      case Phase::kDone:
        return;
    }
  }

  // One sync-task tick: the last exchange's wait has run out or the next
  // interval has come.
  void Tick(std::uint32_t i, Clock::time_point now) {
    Member& m = members_[i];
    if (m.waiting) {
      // No answer within the wait: the client's next tick is the first
      // interval boundary after it.
      m.waiting = false;
      // Charged to the time of the send, so a heartbeat from the ramp that times out during the
      // measured stretch is left out.
      if (Measuring(m.sent)) ++counts_.heartbeat_timeouts;
      // A heartbeat sent at t times out at t + 2000 ms, and the next tick comes at t + 2400 ms.
      Schedule(i, m.sent + 2 * kSyncInterval);
      return;
    }
    // Checked only when no exchange is outstanding, so the loss is noticed at the first such tick
    // after 15 s, not at the exact moment.
    if (now - m.last_roster >= kLostAfter) {
      ++counts_.lost;
      m.phase = Phase::kIdle;
      Register(i, now);
      return;
    }
    if (o_.ping_ms > 0 && now >= m.next_ping) {
      SendRelay(m);
      if (Measuring(now)) ++counts_.pings;
      m.next_ping = now + milliseconds(o_.ping_ms);
    }
    const Room& room = rooms_[m.room];
    std::uint8_t type = wire::kMsgHeartbeat;
    // Ticks fall on interval boundaries, so the period is rounded up to one: with quick answers,
    // ticks at 1.2, 2.4, 3.6 and 4.8 s send heartbeats and the one at 6.0 s sends the sync.
    // last_full moves at the send, so a lost sync is not repeated early.
    if (now - m.last_full >= kFullSyncPeriod) {
      type = wire::kMsgSync;
      m.last_full = now;
    }
    SendBootstrap(m, type, wire::PeerPayload(room.label, m.self), now);
    if (Measuring(now)) ++counts_.heartbeats;
    // The client waits up to 2 s for the answer; the next tick comes at the
    // later of the interval and the answer.
    Schedule(i, now + kSyncWait);
  }

  // Handles an answer on the bootstrap socket: a refusal decides whether to register again, pause
  // or give up; a roster completes a registration or a heartbeat.
  void OnBootstrap(std::uint32_t i, base::ByteView d, Clock::time_point now) {
    Member& m = members_[i];
    Room& room = rooms_[m.room];
    base::Result<wire::Message> msg = wire::Open(wire::kServiceBootstrap, d, *room.mac);
    // Datagrams that do not open under the room's key are dropped, and so are answers arriving
    // after the wait ran out, which keeps them from counting both as a timeout and as an answer.
    if (!msg || !m.waiting) return;
    const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(now - m.sent).count();
    if (msg->type == wire::kMsgReject) {
      const std::uint8_t reason = msg->payload.empty() ? 0 : msg->payload[0];
      // Reasons 1 to 4 go to slots 0 to 3; an empty payload (reason 0) or any higher number goes
      // to slot 4.
      counts_.refused[reason >= 1 && reason <= 4 ? reason - 1 : 4]++;
      // A live member refused for another reason keeps the timer set by Tick. With waiting
      // cleared, that tick sends a new heartbeat 2 s after the old one and counts no timeout.
      m.waiting = false;
      if (m.phase == Phase::kAlive && reason == wire::kReasonUnknownMember) {
        // The member is alive and heartbeating: the server forgot it.
        ++counts_.wrong_expiries;
        // kIdle makes Register start afresh, with a new registration_start; left in kAlive, the
        // join latency would be right but the reason for the reset would be hidden in Register's
        // phase check.
        m.phase = Phase::kIdle;
        Register(i, now);
      } else if (m.phase == Phase::kRegistering && reason == wire::kReasonRoomExists) {
        room.exists = true;
        m.use_create = false;
        // The phase remains kRegistering, so registration_start is kept and the refused create is
        // part of the join latency. No pause is made here.
        Register(i, now);
      } else if (m.phase == Phase::kRegistering &&
                 (reason == wire::kReasonRoomFull || reason == wire::kReasonTooManyRooms)) {
        m.phase = Phase::kDone;  // final for the client too
      } else if (m.phase == Phase::kRegistering) {
        Schedule(i, now + milliseconds(500));  // the client's pause after a refusal
      }
      return;
    }
    base::Result<wire::Roster> roster = wire::ParseRoster(msg->payload);
    if (!roster) return;
    m.waiting = false;
    // Rosters and bind answers both bring a token; the one that arrived last is used for the next
    // bind or ping.
    m.token = roster->Token;
    m.last_roster = now;
    if (m.phase == Phase::kRegistering && (msg->type == wire::kMsgCreated || msg->type == wire::kMsgJoined)) {
      counts_.join.Add(
          std::chrono::duration_cast<std::chrono::microseconds>(now - m.registration_start).count());
      ++counts_.registered;
      m.ever_registered = true;
      m.use_create = false;
      m.self = roster->Self;
      m.last_full = now;
      m.phase = Phase::kBinding;
      SendRelay(m);
      Schedule(i, now + kBindWait);
      // exists is not cleared again, so a creator that registers a second time does not restart
      // the timers of the others.
      if (m.creator && !room.exists) {
        room.exists = true;
        // The others of the room arrive within half a second.
        for (std::uint32_t j = i + 1; j < members_.size() && members_[j].room == m.room; ++j) {
          Schedule(j, now + milliseconds(std::uniform_int_distribution<int>(0, 500)(rng_)));
        }
      }
      return;
    }
    if (m.phase == Phase::kAlive &&
        (msg->type == wire::kMsgSyncRoster || msg->type == wire::kMsgHeartbeatRoster)) {
      if (Measuring(m.sent)) counts_.heartbeat.Add(latency);
      const Clock::time_point next = m.sent + kSyncInterval;
      // An answer after 30 ms to a heartbeat sent at t sets the next tick to t + 1200 ms; one
      // after 1500 ms has passed that point, so the tick is due at once.
      Schedule(i, std::max(next, now));
    }
  }

  void OnRelay(std::uint32_t i, base::ByteView d, Clock::time_point now) {
    Member& m = members_[i];
    base::Result<wire::Message> msg = wire::Open(wire::kServiceRelay, d, *rooms_[m.room].mac);
    if (!msg || msg->type != wire::kMsgBindOK) return;
    base::Result<wire::BindOK> ok = wire::ParseBindOK(msg->payload);
    if (!ok) return;
    m.token = ok->Token;
    if (m.phase == Phase::kBinding) {
      ++counts_.binds;
      m.phase = Phase::kAlive;
      m.next_ping = now + milliseconds(o_.ping_ms);
      // Replaces the bind timeout. The first heartbeat is timed from the create or join that was
      // answered, not from the bind, and comes at once if binding took longer than the interval.
      Schedule(i, m.sent + kSyncInterval > now ? m.sent + kSyncInterval : now);
    } else if (Measuring(now)) {
      ++counts_.pongs;
    }
  }

  const Options& o_;
  std::mt19937 rng_;
  int epoll_ = -1;
  std::vector<Room> rooms_;
  std::vector<Member> members_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  Clock::time_point start_, measure_from_, end_;
  Counts counts_;
};

// utime + stime of a process in seconds, and its resident and peak memory in KiB.
struct ProcessUse {
  double cpu_seconds = 0;
  long rss_kib = 0, hwm_kib = 0;
  bool ok = false;
};

// Reads Linux's /proc. If the process is gone or the line is short, ok stays false and main prints
// no service figures.
ProcessUse ReadProcess(long pid) {
  ProcessUse use;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return use;
  // The command name may hold spaces; the fields after it are fixed.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  if (f.size() < 13) return use;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  use.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(status, l);) {
    if (l.rfind("VmRSS:", 0) == 0) use.rss_kib = std::stol(l.substr(6));
    if (l.rfind("VmHWM:", 0) == 0) use.hwm_kib = std::stol(l.substr(6));
  }
  use.ok = true;
  return use;
}

// Accepts IPv4 only. Port and address are stored in network order: htons converts the port, while
// the address bytes are copied as they stand.
bool ParseAddr(const std::string& text, sockaddr_in* out) {
  base::Result<net::UDPAddr> a = net::ParseUDPAddr(text);
  if (!a || !a->ip.is_v4()) return false;
  out->sin_family = AF_INET;
  out->sin_port = htons(a->port);
  std::memcpy(&out->sin_addr, a->ip.bytes().data(), 4);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bootstrap_text, relay_text, first_text;
  Options o;
  std::int64_t service_pid = 0;
  base::FlagSet flags{"bootstrap_load"};
  flags.SetOutput(base::OutputTo(stderr));
  flags.String(&bootstrap_text, "bootstrap", "127.0.0.1:27015", "bootstrap `address`");
  flags.String(&relay_text, "relay", "127.0.0.1:27016", "relay `address`");
  flags.Int64(&o.rooms, "rooms", 2000, "rooms");
  flags.Int64(&o.size, "room-size", 5, "members per room");
  flags.Int64(&o.procs, "procs", 4, "generator processes (rooms are split between them)");
  flags.Int64(&o.ramp, "ramp", 10, "`seconds` over which the rooms arrive (not measured)");
  flags.Int64(&o.seconds, "seconds", 30, "measured `seconds` after the ramp");
  flags.Int64(&o.ping_ms, "ping-ms", 2000, "relay ping interval of a member, ms (0: none)");
  flags.String(&first_text, "first-address", "127.1.0.1", "address of the first member; the others follow");
  flags.Int64(&service_pid, "service-pid", 0, "process id of tq-rendezvous, for its CPU and memory");
  if (base::Error err = flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    return base::Is(err, base::ErrHelp) ? 0 : 2;
  }
  in_addr first{};
  if (!ParseAddr(bootstrap_text, &o.bootstrap) || !ParseAddr(relay_text, &o.relay) ||
      inet_pton(AF_INET, first_text.c_str(), &first) != 1 || o.rooms < 1 || o.size < 1 || o.size > 32 ||
      o.procs < 1 || o.procs > 64 || o.ramp < 0 || o.seconds < 1 || o.ramp + o.seconds > 600 ||
      o.ping_ms < 0) {
    std::fprintf(stderr,
                 "bootstrap_load: addresses are numeric ip:port, rooms >= 1, room-size 1..32, procs 1..64, "
                 "ramp + seconds at most 600\n");
    return 2;
  }
  o.first_ip = ntohl(first.s_addr);
  const std::uint64_t total = static_cast<std::uint64_t>(o.rooms * o.size);
  if ((o.first_ip >> 24) != 127 || MemberIP(o.first_ip, total) >> 24 != 127) {
    std::fprintf(stderr, "bootstrap_load: the members' addresses must stay inside 127.0.0.0/8\n");
    return 2;
  }
  std::uint8_t tag[4];
  (void)base::CryptoRandom(base::MutableByteView(tag, sizeof tag));
  o.run = base::HexEncode(base::ByteView(tag, sizeof tag));
  // Two sockets per member, all in this process's children.
  rlimit files{};
  // Raising the hard limit needs privilege. Where it is refused, the soft limit is raised to the
  // existing hard limit, which an ordinary process may do.
  files.rlim_cur = files.rlim_max = 1 << 20;
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
  }
  getrlimit(RLIMIT_NOFILE, &files);
  // Where the process may not open that many, more processes share the rooms.
  const std::uint64_t per_proc = files.rlim_cur > 200 ? (files.rlim_cur - 100) / 2 : 50;
  const auto needed = static_cast<std::int64_t>((total + per_proc - 1) / per_proc);
  if (needed > o.procs) {
    if (needed > 256) {
      std::fprintf(stderr, "bootstrap_load: %llu members need more open files than this system allows\n",
                   static_cast<unsigned long long>(total));
      return 2;
    }
    o.procs = needed;
  }

  std::fprintf(
      stderr,
      "bootstrap_load: %llu members in %lld rooms of %lld, %lld processes, ramp %llds, %llds measured\n",
      static_cast<unsigned long long>(total), static_cast<long long>(o.rooms), static_cast<long long>(o.size),
      static_cast<long long>(o.procs), static_cast<long long>(o.ramp), static_cast<long long>(o.seconds));
  std::vector<pid_t> children;
  std::vector<int> pipes;
  for (std::int64_t p = 0; p < o.procs; ++p) {
    int fds[2];
    if (pipe(fds) != 0) Die("pipe");
    // Neighbouring ranges meet exactly, so each room belongs to one process even when the division
    // leaves a remainder: 10 rooms over 4 processes split at 0, 2, 5, 7 and 10.
    const std::int64_t lo = o.rooms * p / o.procs, hi = o.rooms * (p + 1) / o.procs;
    const pid_t pid = fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
      close(fds[0]);
      // Bounded even if the parent is gone: the run's own end, plus set-up.
      alarm(static_cast<unsigned>(o.ramp + o.seconds + 120));
      Worker worker(o, lo, hi);
      const Counts counts = worker.Run();
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&counts);
      for (std::size_t off = 0; off < sizeof counts;) {
        const ssize_t w = write(fds[1], bytes + off, sizeof counts - off);
        if (w <= 0) std::_Exit(1);
        off += static_cast<std::size_t>(w);
      }
      // _Exit skips the exit handlers and stream buffers inherited from the parent.
      std::_Exit(0);
    }
    // While the parent held the write end, its read would not see the end of the pipe if a child
    // died. Closing it before the next fork also keeps later children from inheriting it.
    close(fds[1]);
    children.push_back(pid);
    pipes.push_back(fds[0]);
  }

  // The service's use over the measured stretch only.
  const Clock::time_point start = Clock::now();
  ProcessUse before, after;
  std::this_thread::sleep_until(start + std::chrono::seconds(o.ramp));
  if (service_pid > 0) before = ReadProcess(service_pid);
  const Clock::time_point measured_from = Clock::now();
  std::this_thread::sleep_until(start + std::chrono::seconds(o.ramp + o.seconds) - milliseconds(200));
  if (service_pid > 0) after = ReadProcess(service_pid);
  // Divides by the time that really passed, since sleeps may overrun: with the defaults about 29.8
  // s, as the second reading is taken 200 ms before the nominal end.
  const double measured = std::chrono::duration<double>(Clock::now() - measured_from).count();

  Counts all;
  bool complete = true;
  for (std::size_t p = 0; p < children.size(); ++p) {
    auto counts = std::make_unique<Counts>();
    auto* bytes = reinterpret_cast<std::uint8_t*>(counts.get());
    std::size_t off = 0;
    // Drained before waitpid: a child whose bytes did not fit in the pipe would block in write and
    // not exit. A read may return only part, so it repeats until the whole struct or the end of
    // the pipe.
    while (off < sizeof(Counts)) {
      const ssize_t r = read(pipes[p], bytes + off, sizeof(Counts) - off);
      if (r <= 0) break;
      off += static_cast<std::size_t>(r);
    }
    int status = 0;
    waitpid(children[p], &status, 0);
    // A partly received struct is not merged, so the totals hold only processes that finished.
    if (off != sizeof(Counts) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      complete = false;
      continue;
    }
    all.Merge(*counts);
  }

  std::printf("members %llu, registered %llu, never registered %llu, registration retries %llu\n",
              static_cast<unsigned long long>(all.members), static_cast<unsigned long long>(all.registered),
              static_cast<unsigned long long>(all.never_registered),
              static_cast<unsigned long long>(all.retries));
  std::printf("join latency p50 %.2f ms, p99 %.2f ms (from the first attempt to the roster)\n",
              all.join.QuantileMs(0.5), all.join.QuantileMs(0.99));
  std::printf(
      "heartbeats %llu, answered %llu, timed out %llu; latency p50 %.2f ms, p99 %.2f ms, p99.9 %.2f ms\n",
      static_cast<unsigned long long>(all.heartbeats), static_cast<unsigned long long>(all.heartbeat.total()),
      static_cast<unsigned long long>(all.heartbeat_timeouts), all.heartbeat.QuantileMs(0.5),
      all.heartbeat.QuantileMs(0.99), all.heartbeat.QuantileMs(0.999));
  std::printf(
      "refusals: room exists %llu, room full %llu, too many rooms %llu, unknown member %llu, other %llu\n",
      static_cast<unsigned long long>(all.refused[0]), static_cast<unsigned long long>(all.refused[1]),
      static_cast<unsigned long long>(all.refused[2]), static_cast<unsigned long long>(all.refused[3]),
      static_cast<unsigned long long>(all.refused[4]));
  std::printf("wrong expiries %llu (alive members the server forgot), registrations lost after 15 s %llu\n",
              static_cast<unsigned long long>(all.wrong_expiries), static_cast<unsigned long long>(all.lost));
  std::printf("relay binds %llu (retried %llu), pings %llu, answered %llu\n",
              static_cast<unsigned long long>(all.binds), static_cast<unsigned long long>(all.bind_failures),
              static_cast<unsigned long long>(all.pings), static_cast<unsigned long long>(all.pongs));
  // The share may exceed 100 % when several threads are busy: 44.7 CPU seconds in 29.8 s print as
  // 150 %.
  if (before.ok && after.ok) {
    std::printf("service: %.0f %% of a core over the measured %.1f s, resident %.1f MiB (peak %.1f MiB)\n",
                100.0 * (after.cpu_seconds - before.cpu_seconds) / measured, measured,
                static_cast<double>(after.rss_kib) / 1024.0, static_cast<double>(after.hwm_kib) / 1024.0);
  }
  // One line for a table of several runs.
  const std::uint64_t forgotten = all.wrong_expiries + all.lost;
  // The refusals column holds too many rooms, room full and unknown member, in that order; room
  // exists is left out because a create may meet it in normal running. The temporary strings
  // behind c_str() live until printf returns.
  std::printf(
      "| %llu | %llu | %.2f / %.2f | %.2f / %.2f | %llu | %llu/%llu/%llu | %llu | %s | %s |\n",
      static_cast<unsigned long long>(all.members), static_cast<unsigned long long>(all.never_registered),
      all.join.QuantileMs(0.5), all.join.QuantileMs(0.99), all.heartbeat.QuantileMs(0.5),
      all.heartbeat.QuantileMs(0.99), static_cast<unsigned long long>(all.heartbeat_timeouts),
      static_cast<unsigned long long>(all.refused[2]), static_cast<unsigned long long>(all.refused[1]),
      static_cast<unsigned long long>(all.refused[3]), static_cast<unsigned long long>(forgotten),
      before.ok && after.ok
          ? (std::to_string(static_cast<int>(100.0 * (after.cpu_seconds - before.cpu_seconds) / measured)) +
             " %")
                .c_str()
          : "-",
      after.ok ? (std::to_string(after.rss_kib / 1024) + " MiB").c_str() : "-");
  if (!complete) {
    std::fprintf(stderr, "bootstrap_load: a generator process failed; the figures are incomplete\n");
    return 1;
  }
  return 0;
}
