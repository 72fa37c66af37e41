/*
 * Each session test starts a fake relay and a fake bootstrap server, opens a session against them,
 * and judges the outcome from the returned session or error text, the datagrams the bootstrap
 * server recorded, and sometimes the captured log. The server handlers open every request with the
 * room key and pick the reply, so the choice of handler decides which path the session takes.
 * Deadlines are chosen to fall between two retries, which makes the number of recorded requests a
 * measure of the session's pacing. Handlers and callbacks hold references to local counters, so
 * those are declared before the server or session that uses them, and are atomic or guarded by a
 * mutex.
 */
#include "nat/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "nat/constants.h"
#include "support/fake_udp_server.h"
#include "wire/envelope.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeUDPServer;

// Serves both as the room key given to the session and as the MAC key of the fake servers. If the
// two differed, no handler could open a request and every server would look silent.
constexpr const char* kRoomKey = "nat-test-room";

base::ByteView Key() { return base::AsBytes(kRoomKey); }  // the label: already 8..64 bytes

// Seals with the room key, so the session accepts the result as authentic. A test that needs a bad
// MAC has to call wire::Seal itself.
base::Bytes Boot(std::uint8_t type, base::ByteView body) {
  return *wire::Seal(wire::kServiceBootstrap, type, body, Key());
}

// No peers are set, so the roster announces none. The identifier is one repeated byte, which lets
// a test tell from Self[0] alone which reply the session took.
base::Bytes RosterBody(std::uint8_t self_fill, const net::UDPAddr& addr) {
  wire::Roster r;
  r.Self.fill(self_fill);
  r.Addr = addr;
  r.Token.fill(0x70);
  r.Creator.emplace().fill(0x33);  // the key every session of these tests registers with
  return *wire::BuildRoster(r);
}

// A relay that answers every bind.
FakeUDPServer::Handler RelayAnswers() {
  return [](FakeUDPServer& s, base::ByteView d, const net::UDPAddr& from) {
    auto msg = wire::Open(wire::kServiceRelay, d, Key());
    // Datagrams that do not open under the room key and messages other than a bind are dropped
    // without an answer.
    if (!msg || msg->type != wire::kMsgBind) return;
    wire::RelayToken t;
    t.fill(0x71);
    // The bind answer reports the address the request came from.
    s.Send(*wire::Seal(wire::kServiceRelay, wire::kMsgBindOK, *wire::BuildBindOK(from, t), Key()), from);
  };
}

// Bootstrap behaviours: what to answer to create, join and sync requests.
struct Behaviour {
  int create_reply = wire::kMsgCreated;  // or wire::kMsgReject, or 0 for silence
  std::uint8_t create_reason = 0;
  int join_reply = wire::kMsgJoined;
  std::uint8_t join_reason = 0;
  // Used for full syncs and heartbeats alike.
  int sync_reply = wire::kMsgSyncRoster;
  std::uint8_t sync_reason = 0;
};

// The behaviour is copied into the handler, so a temporary may be passed. The counter is kept as a
// pointer and has to outlive the server.
FakeUDPServer::Handler BootAnswers(const Behaviour& b, std::atomic<int>* sync_calls = nullptr) {
  return [b, sync_calls](FakeUDPServer& s, base::ByteView d, const net::UDPAddr& from) {
    auto msg = wire::Open(wire::kServiceBootstrap, d, Key());
    if (!msg) return;
    int reply = 0;
    std::uint8_t reason = 0;
    switch (msg->type) {
      case wire::kMsgCreate:
        reply = b.create_reply, reason = b.create_reason;
        break;
      case wire::kMsgJoin:
        reply = b.join_reply, reason = b.join_reason;
        break;
      case wire::kMsgSync:
      case wire::kMsgHeartbeat:
        // Counted before the reply is chosen, so a server told to stay silent still shows that a
        // sync arrived.
        if (sync_calls) ++*sync_calls;
        reply = b.sync_reply, reason = b.sync_reason;
        break;
      // Whatever else arrives, a leave for example, is recorded by the server but gets no answer.
      default:
        return;
    }
    if (reply == 0) return;
    if (reply == wire::kMsgReject) {
      // A rejection's body is the single reason byte.
      s.Send(Boot(wire::kMsgReject, base::ByteView(&reason, 1)), from);
    } else {
      s.Send(Boot(static_cast<std::uint8_t>(reply), RosterBody(0x5E, from)), from);
    }
  };
}

// The returned options are valid as they stand; tests change single fields afterwards. The static
// key repeats 0x33 so that it equals the creator key in RosterBody.
nat::SessionOptions Options(const FakeUDPServer& boot, const FakeUDPServer& relay, std::string mode = "") {
  nat::SessionOptions o;
  o.BootstrapAddr = boot.AddrText();
  o.RelayAddr = relay.AddrText();
  o.RoomKey = kRoomKey;
  o.StaticPublic = base::Bytes(32, 0x33);
  o.Mode = std::move(mode);
  // Short periods, so that several exchanges fit into a fraction of a second.
  o.SyncInterval = 100ms;
  o.FullSyncPeriod = 500ms;
  return o;
}

// Datagrams that do not open under the room key are left out, so the result can be shorter than
// boot.Count().
std::vector<std::uint8_t> RequestTypes(const FakeUDPServer& boot) {
  std::vector<std::uint8_t> types;
  for (const auto& d : boot.Received()) {
    if (auto m = wire::Open(wire::kServiceBootstrap, d, Key())) types.push_back(m->type);
  }
  return types;
}

TEST(RoomSession, AutomaticModeCreatesAFreshRoom) {
  base::log::ScopedCapture logs;
  FakeUDPServer relay(RelayAnswers());
  FakeUDPServer boot(BootAnswers({}));
  auto s = nat::OpenRoomSession(base::Token::Root().WithTimeout(5s), Options(boot, relay));
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_TRUE((*s)->CreatedRoom());
  auto open = logs->Find("room session open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Get("via"), "create");
  // Builds "5e" sixteen times, the hex form of an identifier filled with 0x5E: the first '5' stays
  // and the other 31 characters are replaced by "e5e5…e".
  EXPECT_EQ(open[0].Get("self"), std::string(32, '5').replace(1, 31, "e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e"));
  EXPECT_EQ(open[0].Get("peers"), "0");
  // The log shows only sixteen hex digits, eight bytes of the key, so the key's last byte is
  // checked separately on the roster below.
  EXPECT_EQ(open[0].Get("creator"), "3333333333333333");
  ASSERT_TRUE((*s)->InitialRoster().Creator);
  EXPECT_EQ((*s)->InitialRoster().Creator->back(), 0x33) << "the roster reaches the engine whole";
  EXPECT_EQ((*s)->External(), open[0].Get("observed"));
  // Only the first request is fixed; syncs may already have followed it.
  EXPECT_EQ(RequestTypes(boot).at(0), wire::kMsgCreate);
}

TEST(RoomSession, AutomaticModeJoinsAnExistingRoomAtOnce) {
  FakeUDPServer relay(RelayAnswers());
  FakeUDPServer boot(
      BootAnswers({.create_reply = wire::kMsgReject, .create_reason = wire::kReasonRoomExists}));
  auto s = nat::OpenRoomSession(base::Token::Root().WithTimeout(5s), Options(boot, relay));
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_FALSE((*s)->CreatedRoom());
  auto types = RequestTypes(boot);
  // A lower bound, because syncs can arrive after the join. It also guards the indexing below.
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], wire::kMsgCreate);
  EXPECT_EQ(types[1], wire::kMsgJoin);
  // The join follows the answer at once: the pause after other rejections
  // would put at least kRejectPause between the two requests.
  const auto arrivals = boot.Arrivals();
  EXPECT_LT(arrivals[1] - arrivals[0], nat::kRejectPause);
}

TEST(RoomSession, FinalRejections) {
  struct Case {
    const char* name;
    std::string mode;
    Behaviour b;
    const char* want;
    const base::ErrorCode* identity;
  };
  // In the join case the server would still accept a create, so a session that sent one would open
  // and fail the test. The full room case shows that automatic mode does not go on to join after
  // every rejected create.
  const Case cases[] = {
      {"create mode with an existing room",
       "create",
       {.create_reply = wire::kMsgReject, .create_reason = wire::kReasonRoomExists},
       "nat: room already exists",
       &nat::ErrRoomExists},
      {"full room",
       "",
       {.create_reply = wire::kMsgReject, .create_reason = wire::kReasonRoomFull},
       "nat: room full",
       &nat::ErrRoomFull},
      {"too many rooms",
       "join",
       {.join_reply = wire::kMsgReject, .join_reason = wire::kReasonTooManyRooms},
       "nat: too many rooms",
       &nat::ErrTooManyRooms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUDPServer relay(RelayAnswers());
    FakeUDPServer boot(BootAnswers(c.b));
    auto s = nat::OpenRoomSession(base::Token::Root().WithTimeout(5s), Options(boot, relay, c.mode));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.want);
    // Callers tell these errors apart by identity, so it is checked as well as the text.
    EXPECT_TRUE(base::Is(s.error(), *c.identity));
    EXPECT_EQ(boot.Count(), 1u);  // ended at the first answer
  }
}

// Only reasons 1 to 3 are final; any other answer keeps the retries going.
TEST(RoomSession, OtherRejectionsCarryNoFinalIdentity) {
  FakeUDPServer relay(RelayAnswers());
  FakeUDPServer boot(BootAnswers({.create_reply = wire::kMsgReject, .create_reason = 4}));
  // With 500 ms between rejected attempts, 700 ms leaves time for a second request before the
  // deadline ends the retries.
  auto s = nat::OpenRoomSession(base::Token::Root().WithTimeout(700ms), Options(boot, relay));
  ASSERT_FALSE(s.has_value());
  for (const base::ErrorCode* code : {&nat::ErrRoomExists, &nat::ErrRoomFull, &nat::ErrTooManyRooms}) {
    EXPECT_FALSE(base::Is(s.error(), *code)) << s.error().Text();
  }
}

// A broken or hostile server that answers every request at once with
// something unusable gets the pace of a rejection, not a flood.
TEST(RoomSession, UnusableRepliesArePacedLikeRejections) {
  const net::UDPAddr v4{net::IP::V4(127, 0, 0, 1), 9};
  base::Bytes bad_family = RosterBody(1, v4);
  // The 16-byte identifier comes first in a roster, so byte 16 is the first byte of the address,
  // its family.
  bad_family[16] = 5;
  base::Bytes short_body = RosterBody(1, v4);
  // One byte below the smallest roster, the nearest length that has to be refused.
  short_body.resize(wire::kRosterMinSize - 1);
  base::Bytes missing_peer = RosterBody(1, v4);
  // The index steps over the identifier, the IPv4 address and the token, then one byte more.
  missing_peer[16 + wire::kAddrV4Size + wire::kTokenSize + 1] = 3;  // three peers announced, none there
  struct Case {
    const char* name;
    std::uint8_t type;  // 0: the type that the request expects
    base::Bytes body;
    const char* last;
  };
  // These replies carry a valid MAC, so they get past authentication and fail only on their body
  // or type. The last column is the cause expected inside the final error text.
  const Case cases[] = {
      {"bad address family", 0, bad_family, "wire: bad address family 5"},
      {"short body", 0, short_body, "wire: short datagram"},
      {"fewer peers than counted", 0, missing_peer, "wire: short datagram"},
      {"unexpected type", wire::kMsgSyncRoster, RosterBody(1, v4), "unexpected bootstrap response type 0x84"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::ScopedCapture logs;
    FakeUDPServer relay(RelayAnswers());
    FakeUDPServer boot([&c](FakeUDPServer& s, base::ByteView d, const net::UDPAddr& from) {
      auto msg = wire::Open(wire::kServiceBootstrap, d, Key());
      if (!msg) return;
      std::uint8_t type = c.type;
      // Matching the type to the request leaves the body as the only thing wrong with the reply.
      if (type == 0) type = msg->type == wire::kMsgJoin ? wire::kMsgJoined : wire::kMsgCreated;
      s.Send(Boot(type, c.body), from);
    });
    for (std::string mode : {"", "join"}) {
      SCOPED_TRACE("mode " + mode);
      // Both modes use the same server, so the requests of the earlier mode are subtracted.
      const std::size_t before = boot.Count();
      auto s = nat::OpenRoomSession(base::Token::Root().WithTimeout(1200ms), Options(boot, relay, mode));
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Text(),
                std::string("nat: bootstrap registration: base: deadline exceeded (last: ") + c.last + ")");
      // One request per kRejectPause: at 0, 0.5 and 1 s.
      const std::size_t sent = boot.Count() - before;
      // Two requests prove that the session retried, and three is the most the pace allows. The
      // lower bound leaves room for a slow machine.
      EXPECT_GE(sent, 2u);
      EXPECT_LE(sent, 3u);
      // Checked for automatic mode only, which runs first: during the join pass the server's
      // record still holds the earlier creates.
      if (mode.empty()) {
        for (auto t : RequestTypes(boot)) EXPECT_EQ(t, wire::kMsgCreate);
      }
    }
  }
}

TEST(RoomSession, JoinModeRetriesRejectionsUntilCancelled) {
  FakeUDPServer relay(RelayAnswers());
  // Creates would be accepted here, so falling back from join to create would open the session and
  // fail the test.
  FakeUDPServer boot(BootAnswers({.join_reply = wire::kMsgReject, .join_reason = 9}));
  auto s = nat::OpenRoomSession(base::Token::Root().WithTimeout(1200ms), Options(boot, relay, "join"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(
      s.error().Text(),
      "nat: bootstrap registration: base: deadline exceeded (last: server rejected join: error code 9)");
  auto types = RequestTypes(boot);
  EXPECT_GE(types.size(), 2u);
  EXPECT_LE(types.size(), 3u);  // one every 500 ms
  for (auto t : types) EXPECT_EQ(t, wire::kMsgJoin);
}

TEST(RoomSession, SilentServerIsRetriedEvery700msWithAWarningEveryFourth) {
  base::log::ScopedCapture logs;
  FakeUDPServer relay(RelayAnswers());
  FakeUDPServer boot(nullptr);
  // The fifth attempt starts at 2.8 s and a sixth would start at 3.5 s. A deadline of 3.3 s lies
  // between them and tolerates up to half a second of accumulated delay.
  auto s = nat::OpenRoomSession(base::Token::Root().WithTimeout(3300ms), Options(boot, relay));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(),
            "nat: bootstrap registration: base: deadline exceeded (last: nat: bootstrap response timeout)");
  EXPECT_EQ(boot.Count(), 5u);  // at 0, 0.7, 1.4, 2.1, 2.8 s
  // Five attempts pass the fourth but not the eighth, hence a single warning.
  EXPECT_EQ(logs->Count("bootstrap registration retry"), 1u);
  // Automatic mode starts with create and, without answers, keeps to it.
  for (auto t : RequestTypes(boot)) EXPECT_EQ(t, wire::kMsgCreate);
}

// A send that fails at once (a firewall refusing it, no route; here a
// closed socket) still paces the retries instead of spinning.
TEST(RoomSession, FailingSendsAreRetriedAtTheUsualPace) {
  base::log::ScopedCapture logs;
  FakeUDPServer boot(nullptr);
  auto conn = net::UDPConn::Dial(boot.Addr());
  ASSERT_TRUE(conn.has_value());
  (void)(*conn)->Close();
  const crypto::HmacSha256Key key(Key());
  wire::PublicKey pub{};
  // Registration is called directly because OpenRoomSession takes addresses, not a socket, and
  // this test needs one that is already closed. The deadline is that of the silent server test, so
  // the same pace again gives five attempts.
  auto r = nat::internal::registerMember(base::Token::Root().WithTimeout(3300ms), **conn, kRoomKey, key, {},
                                         pub, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().Text(),
      "nat: bootstrap registration: base: deadline exceeded (last: net: use of closed network connection)");
  EXPECT_EQ(logs->Count("bootstrap registration retry"), 1u);  // after the 4th of 5 attempts
}

TEST(RoomSession, ReplyWithABadMACDoesNotEndTheAttempt) {
  FakeUDPServer relay(RelayAnswers());
  FakeUDPServer boot([](FakeUDPServer& s, base::ByteView d, const net::UDPAddr& from) {
    auto msg = wire::Open(wire::kServiceBootstrap, d, Key());
    if (!msg || msg->type != wire::kMsgCreate) return;
    // Sealed by hand because Boot would use the right key. Identifier 1 marks this reply as the
    // one that must not be taken.
    s.Send(*wire::Seal(wire::kServiceBootstrap, wire::kMsgCreated, RosterBody(1, from),
                       base::AsBytes("wrong key")),
           from);
    // Well within the 700 ms that an attempt waits, so the same attempt has to be still listening
    // when the good reply comes.
    std::this_thread::sleep_for(100ms);
    s.Send(Boot(wire::kMsgCreated, RosterBody(2, from)), from);
  });
  auto s = nat::OpenRoomSession(base::Token::Root().WithTimeout(5s), Options(boot, relay));
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ((*s)->InitialRoster().Self[0], 2);
  // One request in all: the forged reply caused neither a retry nor an early end.
  EXPECT_EQ(boot.Count(), 1u);
}

// A server that has forgotten the member (it answers syncs with reason 4)
// is registered with again at once, on the same socket, without the caller
// closing anything; the same identifier back means nothing changed.
TEST(RoomSession, UnknownMemberRegistersAgainAtOnce) {
  FakeUDPServer relay(RelayAnswers());
  std::atomic<int> rejected{0};
  std::atomic<int> creates{0};
  FakeUDPServer boot([&](FakeUDPServer& s, base::ByteView d, const net::UDPAddr& from) {
    auto msg = wire::Open(wire::kServiceBootstrap, d, Key());
    if (!msg) return;
    if (msg->type == wire::kMsgCreate) {
      ++creates;
      s.Send(Boot(wire::kMsgCreated, RosterBody(0x5E, from)), from);
    } else if (msg->type == wire::kMsgSync || msg->type == wire::kMsgHeartbeat) {
      // Only the first sync is rejected. From then on rosters come back, so a second loss would
      // have to be the session's own doing.
      if (rejected == 0) {
        ++rejected;
        const std::uint8_t reason = wire::kReasonUnknownMember;
        s.Send(Boot(wire::kMsgReject, base::ByteView(&reason, 1)), from);
      } else {
        s.Send(Boot(wire::kMsgHeartbeatRoster, RosterBody(0x5E, from)), from);
      }
    }
  });
  std::atomic<int> lost{0};
  std::atomic<int> again{0};
  std::atomic<int> changed{0};
  std::atomic<int> rosters{0};
  auto o = Options(boot, relay);
  o.RegistrationLostAfter = 30s;  // the reason alone must do it
  o.OnHeartbeatLost = [&] { ++lost; };
  o.OnRegisteredAgain = [&](const wire::Roster& r, bool self_changed) {
    EXPECT_EQ(r.Self[0], 0x5E);
    ++again;
    changed += self_changed ? 1 : 0;
  };
  o.OnRoster = [&](const wire::Roster&) { ++rosters; };
  const auto start = base::Now();
  auto s = nat::OpenRoomSession(base::Token::Root().WithTimeout(5s), std::move(o));
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // Waits up to 3 s for two rosters, which can only come after the rejected sync and the new
  // registration.
  for (int i = 0; i < 300 && rosters < 2; ++i) std::this_thread::sleep_for(10ms);
  (*s)->Close();
  EXPECT_LT(base::Now() - start, 3s);
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(again, 1);
  // Both registrations return identifier 0x5E, so the callback has to report no change.
  EXPECT_EQ(changed, 0);
  // The opening registration and the one after the rejection. The second also starts with create.
  EXPECT_EQ(creates, 2);
  EXPECT_GE(rosters, 2) << "syncing goes on after registering again";
}

// Single failed exchanges, even many in a row, do not count as a lost
// registration on a lossy link; only a long silence does, and then the
// session registers again once the server answers.
TEST(RoomSession, OnlyALongSilenceCountsAsLost) {
  FakeUDPServer relay(RelayAnswers());
  std::atomic<int> syncs{0};
  std::atomic<bool> silent{false};
  std::atomic<int> self_fill{0x5E};
  FakeUDPServer boot([&](FakeUDPServer& s, base::ByteView d, const net::UDPAddr& from) {
    auto msg = wire::Open(wire::kServiceBootstrap, d, Key());
    if (!msg) return;
    // Creates are answered even while the server is silent to syncs; that is how the session gets
    // back in after it counts itself lost.
    if (msg->type == wire::kMsgCreate) {
      s.Send(Boot(wire::kMsgCreated, RosterBody(static_cast<std::uint8_t>(self_fill.load()), from)), from);
      return;
    }
    if (msg->type != wire::kMsgSync && msg->type != wire::kMsgHeartbeat) return;
    if (silent) return;
    // Five of every six exchanges fail at once (a rejection the session does
    // not act on), the sixth brings a roster.
    if (++syncs % 6 != 0) {
      const std::uint8_t reason = 9;
      s.Send(Boot(wire::kMsgReject, base::ByteView(&reason, 1)), from);
    } else {
      s.Send(Boot(wire::kMsgHeartbeatRoster, RosterBody(static_cast<std::uint8_t>(self_fill.load()), from)),
             from);
    }
  });
  std::atomic<int> lost{0};
  std::atomic<int> changed{0};
  // Guards the two time points, which the callbacks write while the test reads them.
  std::mutex mu;
  base::TimePoint last_roster{};
  base::TimePoint lost_at{};
  auto o = Options(boot, relay);
  // At 20 ms per exchange, a roster on every sixth arrives about every 120 ms, far below the 1 s
  // limit set next.
  o.SyncInterval = 20ms;
  o.RegistrationLostAfter = 1s;
  o.OnRoster = [&](const wire::Roster&) {
    std::lock_guard lock(mu);
    last_roster = base::Now();
  };
  o.OnHeartbeatLost = [&] {
    std::lock_guard lock(mu);
    // Stored before the counter rises, so once the test sees lost == 1 this time is set.
    lost_at = base::Now();
    ++lost;
  };
  o.OnRegisteredAgain = [&](const wire::Roster&, bool self_changed) { changed += self_changed ? 1 : 0; };
  auto s = nat::OpenRoomSession(base::Token::Root().WithTimeout(5s), std::move(o));
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // Sixty exchanges contain fifty rejections and ten rosters, enough for a plain count of failures
  // to have reported a loss.
  for (int i = 0; i < 500 && syncs < 60; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(syncs, 60);
  EXPECT_EQ(lost, 0) << "failures in a row with rosters in between";

  // Now nothing at all: lost after the limit, not before. A server that
  // comes back with another identifier for us says so.
  self_fill = 0x6F;
  silent = true;
  for (int i = 0; i < 500 && lost == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(lost, 1);
  {
    std::lock_guard lock(mu);
    // Measured from the last roster delivered, not from the moment the server went silent.
    EXPECT_GE(lost_at - last_roster, 1s);
  }
  // The new registration returns 0x6F where the first returned 0x5E, so it has to be reported as a
  // changed identifier.
  for (int i = 0; i < 300 && changed == 0; ++i) std::this_thread::sleep_for(10ms);
  (*s)->Close();
  EXPECT_EQ(changed, 1);
}

TEST(RoomSession, RostersFlowToTheCallbackAndResetFailures) {
  FakeUDPServer relay(RelayAnswers());
  std::atomic<int> syncs{0};
  FakeUDPServer boot(BootAnswers({}, &syncs));
  std::atomic<int> rosters{0};
  std::atomic<int> lost{0};
  auto o = Options(boot, relay);
  o.OnRoster = [&](const wire::Roster& r) {
    EXPECT_EQ(r.Self[0], 0x5E);
    ++rosters;
  };
  o.OnHeartbeatLost = [&] { ++lost; };
  auto s = nat::OpenRoomSession(base::Token::Root().WithTimeout(5s), std::move(o));
  ASSERT_TRUE(s.has_value());
  // Three rosters need about 300 ms at the 100 ms interval; the loop allows 3 s and ends early.
  for (int i = 0; i < 300 && rosters < 3; ++i) std::this_thread::sleep_for(10ms);
  (*s)->Close();
  EXPECT_GE(rosters, 3);
  EXPECT_EQ(lost, 0);
  // Heartbeats and, at least every 500 ms here, a full sync.
  auto types = RequestTypes(boot);
  EXPECT_NE(std::find(types.begin(), types.end(), wire::kMsgHeartbeat), types.end());
}

TEST(RoomSession, CloseDuringAnExchangeIsPromptAndSendsLeaveTwice) {
  FakeUDPServer relay(RelayAnswers());
  std::atomic<int> syncs{0};
  FakeUDPServer boot(BootAnswers({.sync_reply = 0}, &syncs));  // syncs are never answered
  auto s = nat::OpenRoomSession(base::Token::Root().WithTimeout(5s), Options(boot, relay));
  ASSERT_TRUE(s.has_value());
  // The counter rises when the server receives a sync. As that sync is never answered, Close below
  // falls in the middle of an exchange.
  for (int i = 0; i < 300 && syncs < 1; ++i) std::this_thread::sleep_for(5ms);
  const auto start = base::Now();
  (*s)->Close();
  // Not waiting out the exchange, which would take kSyncWait.
  EXPECT_LT(base::Now() - start, nat::kSyncWait);
  // Gives the leave datagrams time to reach the server before its record is read.
  std::this_thread::sleep_for(50ms);
  auto types = RequestTypes(boot);
  ASSERT_GE(types.size(), 3u);
  // The leaves have to be the last two requests, so nothing may be sent after them.
  EXPECT_EQ(types[types.size() - 1], wire::kMsgLeave);
  EXPECT_EQ(types[types.size() - 2], wire::kMsgLeave);
}

TEST(RoomSession, InputsAreCheckedBeforeAnyTraffic) {
  FakeUDPServer relay(RelayAnswers());
  FakeUDPServer boot(BootAnswers({}));
  auto o = Options(boot, relay);
  // One byte short of the 32 that the options normally carry.
  o.StaticPublic.resize(31);
  EXPECT_TRUE(base::Is(nat::OpenRoomSession({}, o).error(), nat::ErrBadStaticKey));
  // Starts again from valid options, so the missing relay address is the only thing wrong.
  o = Options(boot, relay);
  o.RelayAddr.clear();
  EXPECT_TRUE(base::Is(nat::OpenRoomSession({}, o).error(), nat::ErrAddressesRequired));
  EXPECT_EQ(boot.Count(), 0u);
}

TEST(ProbeServer, AnswersAndSilence) {
  FakeUDPServer rejecting([](FakeUDPServer& s, base::ByteView d, const net::UDPAddr& from) {
    // The probe's label is its own MAC key: take it from the create body.
    if (d.size() < 7) return;
    // Byte 6 holds the label's length and the label starts at byte 7. A label of 10 bytes
    // therefore needs a datagram of at least 17, which the next check ensures before the label is
    // cut out.
    const std::size_t len = d[6];
    if (d.size() < 7 + len) return;
    const base::ByteView label = d.subspan(7, len);
    const std::uint8_t reason = 1;
    s.Send(*wire::Seal(wire::kServiceBootstrap, wire::kMsgReject, base::ByteView(&reason, 1), label), from);
  });
  // Even a rejection counts as a live server, since it proves that something there speaks the
  // protocol.
  EXPECT_TRUE(nat::ProbeServer({}, rejecting.AddrText(), 1s));

  std::string closed_port;
  {
    // Lives just long enough to obtain an address. Its socket is gone after this block, so nothing
    // answers there.
    FakeUDPServer gone(nullptr);
    closed_port = gone.AddrText();
  }
  const auto start = base::Now();
  EXPECT_FALSE(nat::ProbeServer({}, closed_port, 600ms));
  // The probe has to give up near its own 600 ms limit; the rest is slack for a slow machine.
  EXPECT_LT(base::Now() - start, 2s);
  EXPECT_FALSE(nat::ProbeServer({}, "", 600ms));
}

TEST(LabelForLog, HidesPasswordDerivedLabels) {
  // The prefix and the first six digits stay, enough to match log lines without showing the whole
  // label.
  EXPECT_EQ(nat::LabelForLog("qiv-0123456789abcdef0123456789abcdef"), "qiv-012345…");
  EXPECT_EQ(nat::LabelForLog("12345678"), "12345678");
  // As long as the shortened form above, yet kept whole, so length alone does not decide.
  EXPECT_EQ(nat::LabelForLog("tq-room-tq"), "tq-room-tq");
}

}  // namespace
