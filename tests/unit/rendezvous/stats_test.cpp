// The periodic relay statistics: written while something changes, silent
// otherwise, counting what the relay forwarded per room.
#include "rendezvous/stats.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "world.h"

namespace rendezvous::testing {
namespace {

// Turns a relay worker's running totals into the plain sums that StatsReporter::Report takes. The
// test drives rooms and traffic through a World, calls Report by hand and reads the captured log
// for one summary record and one record per changed room. Report's result says whether it wrote
// anything, so the order of traffic, report and capture clearing matters.
RelaySums SumsOf(const RelayWorker& w) {
  RelaySums s;
  w.totals().AddTo(&s);
  return s;
}

TEST(RendezvousStats, ReportsForwardedTrafficPerRoomOnlyWhenItChanged) {
  base::log::ScopedCapture capture;
  World w;
  StatsReporter reporter(w.rooms);
  EXPECT_FALSE(reporter.Report(SumsOf(w.relay))) << "nothing to say at start";

  wire::Roster a = w.Register(kLabelA, Key(1), Addr("198.51.100.1:1"));
  wire::Roster b = w.Register(kLabelA, Key(2), Addr("198.51.100.2:2"));
  // The second room has a member but no bind and no traffic. It must still be counted and
  // reported, with 0 datagrams.
  w.Register(kLabelB, Key(3), Addr("198.51.100.3:3"));
  w.Bind(kLabelA, a, Addr("203.0.113.1:1"));
  w.Bind(kLabelA, b, Addr("203.0.113.2:2"));
  const base::Bytes data(200, 7);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(w.Relay(Addr("203.0.113.1:1"), UnicastReq(kLabelA, a.Token, b.Self, data)));
  // Drops what registering and binding logged, so the counts below see only the report's own
  // records.
  capture->Clear();
  EXPECT_TRUE(reporter.Report(SumsOf(w.relay)));
  std::vector<base::log::Record> total = capture->Find(kLogStats);
  ASSERT_EQ(total.size(), 1u);
  EXPECT_EQ(total[0].Get("rooms"), "2");
  EXPECT_EQ(total[0].Get("members"), "3");
  EXPECT_EQ(total[0].Get("datagrams"), "3");
  // Bytes are counted as sent on, not as payload: each datagram is the 200 data bytes plus the
  // envelope and the delivery header, three times over.
  const std::size_t one = wire::kEnvelopeOverhead + wire::kDeliveryHeaderSize + data.size();
  EXPECT_EQ(total[0].Get("bytes"), std::to_string(3 * one));
  std::vector<base::log::Record> per_room = capture->Find(kLogRoomStats);
  ASSERT_EQ(per_room.size(), 2u);
  // The records may come in either order, so the room's fingerprint decides which values to
  // expect.
  for (const base::log::Record& r : per_room) {
    if (r.Get("room") == w.tokens.Fingerprint(kLabelA)) {
      EXPECT_EQ(r.Get("datagrams"), "3");
      EXPECT_EQ(r.Get("members"), "2");
    } else {
      EXPECT_EQ(r.Get("room"), w.tokens.Fingerprint(kLabelB));
      EXPECT_EQ(r.Get("datagrams"), "0");
    }
  }

  capture->Clear();
  EXPECT_FALSE(reporter.Report(SumsOf(w.relay))) << "nothing changed";
  EXPECT_TRUE(capture->Records().empty());

  ASSERT_TRUE(w.Relay(Addr("203.0.113.1:1"), UnicastReq(kLabelA, a.Token, b.Self, data)));
  EXPECT_TRUE(reporter.Report(SumsOf(w.relay)));
  ASSERT_EQ(capture->Find(kLogRoomStats).size(), 1u) << "only the room that changed";
  // The count runs on from the start: 3 earlier datagrams and 1 new one give 4, not the 1 since
  // the last report.
  EXPECT_EQ(capture->Find(kLogRoomStats)[0].Get("datagrams"), "4");
}

}  // namespace
}  // namespace rendezvous::testing
