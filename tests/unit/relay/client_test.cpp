/*
 * Runs relay::Client against fake UDP servers and checks both what the client returns and which
 * bytes reached the server. A typical test dials the server, calls Bind so that the relay's token
 * replaces the initial one, then sends or receives and opens the recorded datagrams with the same
 * key. Direct packets, round-trip samples and batch ends come back through handlers set on the
 * client, and those run while Bind or RecvPacket is reading. A server records a datagram some time
 * after the send has returned, so tests poll its count before they look at it.
 */
#include "relay/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "relay/constants.h"
#include "support/fake_udp_server.h"
#include "wire/envelope.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeUDPServer;

// The client and the fake relay must share this key: an envelope sealed under another one does not
// open and is dropped.
const base::Bytes kKey = base::ToBytes("room-label-for-tests");

// Fills a whole token with one byte, so that a failed comparison shows at once which token was
// used: 0xAA is an initial token, 0xBB the relay's, 0xEE a forged one.
wire::RelayToken TokenOf(std::uint8_t fill) {
  wire::RelayToken t;
  t.fill(fill);
  return t;
}

// Seals a body as a relay envelope. The result of Seal is dereferenced unchecked, so pass only
// input that can be sealed. A different key gives an envelope that is well formed but belongs to
// another room.
base::Bytes Env(std::uint8_t type, base::ByteView body, base::ByteView key = kKey) {
  return *wire::Seal(wire::kServiceRelay, type, body, key);
}

// The address placed here is the one Bind reports as observed, so handlers pass the sender address
// they were given.
base::Bytes BindOKBody(const net::UDPAddr& addr, std::uint8_t token_fill) {
  return *wire::BuildBindOK(addr, TokenOf(token_fill));
}

// A relay that answers every bind with a bind OK carrying token 0xBB.
FakeUDPServer::Handler AnswerBinds() {
  // Anything that does not open under kKey, or is not a bind, stays unanswered. A ping is itself a
  // bind message carrying the current token, so this handler answers pings too.
  return [](FakeUDPServer& s, base::ByteView d, const net::UDPAddr& from) {
    auto msg = wire::Open(wire::kServiceRelay, d, kKey);
    if (msg && msg->type == wire::kMsgBind) s.Send(Env(wire::kMsgBindOK, BindOKBody(from, 0xBB)), from);
  };
}

TEST(RelayClient, SetTokenKeepsOnlyWholeTokens) {
  FakeUDPServer relay(AnswerBinds());
  auto c = relay::Client::Dial(relay.AddrText(), kKey);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(base::Is((*c)->Ping(), relay::ErrPingNoToken));
  // One byte short of and one byte beyond the 57 of a whole token. Neither may be padded or cut
  // into a token, so the ping below must still fail as if none had been set.
  base::Bytes t56(56, 1), t58(58, 1);
  (*c)->SetToken(t56);
  (*c)->SetToken(t58);
  EXPECT_TRUE(base::Is((*c)->Ping(), relay::ErrPingNoToken));
  EXPECT_TRUE(
      base::Is((*c)->SendUnicast({}, base::AsBytes("x"), wire::Identifier{}), relay::ErrUnicastNoToken));
  (*c)->SetToken(TokenOf(7));
  EXPECT_FALSE((*c)->Ping());
}

TEST(RelayClient, BindReturnsTheObservedAddressAndTheNewToken) {
  FakeUDPServer relay(AnswerBinds());
  auto c = relay::Client::Dial(relay.AddrText(), kKey);
  ASSERT_TRUE(c.has_value());
  // Two kinds of token meet here: base::Token carries the deadline and cancellation, while the
  // second argument is the relay token to present. Since 0xAA goes out and 0xBB comes back, an
  // echo of the initial token would be noticed.
  auto bound = (*c)->Bind(base::Token::Root().WithTimeout(5s), TokenOf(0xAA));
  ASSERT_TRUE(bound.has_value()) << bound.error().Text();
  EXPECT_EQ(bound->Token, TokenOf(0xBB));
  EXPECT_EQ(bound->Addr.port, (*c)->LocalAddr().port);
  // The bind carried the initial token.
  const auto received = relay.Received();
  auto msg = wire::Open(wire::kServiceRelay, received.at(0), kKey);
  ASSERT_TRUE(msg.has_value());
  EXPECT_TRUE(base::Equal(msg->payload, TokenOf(0xAA)));
}

TEST(RelayClient, BindRetriesEverySecondAndFailsWithTheToken) {
  FakeUDPServer silent(nullptr);
  auto c = relay::Client::Dial(silent.AddrText(), kKey);
  ASSERT_TRUE(c.has_value());
  // The deadline falls halfway between two attempts: binds go out at 0, 1 and 2 s, and the one due
  // at 3 s is never reached. The half second on either side keeps the count of 3 stable on a slow
  // machine.
  auto bound = (*c)->Bind(base::Token::Root().WithTimeout(2500ms), TokenOf(1));
  ASSERT_FALSE(bound.has_value());
  EXPECT_TRUE(base::Is(bound.error(), base::ErrDeadlineExceeded)) << bound.error().Text();
  // The error text gains a 13-character prefix, yet base::Is above still finds the deadline error
  // inside it.
  EXPECT_EQ(bound.error().Text().substr(0, 13), "relay: bind: ");
  EXPECT_EQ(silent.Count(), 3u);  // at 0, 1 and 2 seconds
}

// During Bind a direct packet goes to the handler and is never taken for an
// envelope; envelopes from any address but the relay's are ignored.
TEST(RelayClient, BindDispatchesDirectPacketsAndIgnoresOtherSenders) {
  std::atomic<bool> direct_seen{false};
  net::UDPAddr client_addr;
  std::mutex mu;
  FakeUDPServer stranger(nullptr);
  FakeUDPServer relay([&](FakeUDPServer& s, base::ByteView d, const net::UDPAddr& from) {
    // The first byte of an envelope is its service byte, which is enough here to recognise the
    // bind without opening it.
    if (d.empty() || d[0] != wire::kServiceRelay) return;
    {
      std::lock_guard lock(mu);
      client_addr = from;
    }
    // First a forged bind OK from another socket, then a direct packet, then
    // the real answer after the client had time to read both.
    stranger.Send(Env(wire::kMsgBindOK, BindOKBody(from, 0xEE)), from);
    // The first byte alone marks this as a direct packet; the rest is filler, and the handler
    // checks the length of 57.
    base::Bytes probe(57, 0x11);
    probe[0] = relay::kDirectProbeReply;
    stranger.Send(probe, from);
    // Without this pause the real answer could end Bind before the other two packets were read,
    // and direct_seen might stay false. 50 ms is also far below the one-second retry, so no second
    // bind interferes.
    std::this_thread::sleep_for(50ms);
    s.Send(Env(wire::kMsgBindOK, BindOKBody(from, 0xBB)), from);
  });
  auto c = relay::Client::Dial(relay.AddrText(), kKey);
  ASSERT_TRUE(c.has_value());
  (*c)->SetDirectHandler([&](const net::UDPAddr& from, base::ByteView data) {
    EXPECT_EQ(from, stranger.Addr());
    EXPECT_EQ(data.size(), 57u);
    direct_seen = true;
  });
  auto bound = (*c)->Bind(base::Token::Root().WithTimeout(5s), TokenOf(0xAA));
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->Token, TokenOf(0xBB));  // the forged 0xEE was ignored
  // RecvPacket was never called, so the dispatch can only have happened inside Bind.
  EXPECT_TRUE(direct_seen);
}

struct RecvCase {
  const char* name;
  std::function<base::Bytes(const net::UDPAddr& client)> datagram;
  // Also picks the timeout: 5 s for a packet that must arrive, 600 ms where the test has to wait
  // out the silence.
  bool delivered;
};

// Each case spoils one property of a delivery and leaves the others valid, so a failure points at
// a single filter. The first two cases lie close together: a delivery built with no data is
// returned with empty Data, while the bare 16-byte identifier is too short.
TEST(RelayClient, RecvPacketFiltersWhatArrives) {
  wire::Identifier sender;
  sender.fill(0x42);
  const RecvCase cases[] = {
      {"delivery of 17 bytes gives empty data",
       [&](const net::UDPAddr&) { return Env(wire::kMsgDelivery, wire::BuildDelivery(sender, {})); }, true},
      {"16-byte delivery body is skipped",
       [&](const net::UDPAddr&) { return Env(wire::kMsgDelivery, base::ByteView(sender)); }, false},
      {"another room's key is ignored",
       [&](const net::UDPAddr&) {
         return Env(wire::kMsgDelivery, wire::BuildDelivery(sender, base::AsBytes("x")),
                    base::AsBytes("other-room"));
       },
       false},
      {"bootstrap service byte is ignored",
       [&](const net::UDPAddr&) {
         // Sealed with the right key and a valid body, so only the service byte can be the reason
         // to drop it.
         return *wire::Seal(wire::kServiceBootstrap, wire::kMsgDelivery, wire::BuildDelivery(sender, {}),
                            kKey);
       },
       false},
      {"unknown type is ignored",
       [&](const net::UDPAddr&) { return Env(0x77, wire::BuildDelivery(sender, {})); }, false},
  };
  for (const RecvCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new relay and client for each case, so that no datagram left over from one case can be
    // received in the next.
    FakeUDPServer relay(AnswerBinds());
    auto c = relay::Client::Dial(relay.AddrText(), kKey);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->Bind(base::Token::Root().WithTimeout(5s), TokenOf(1)).has_value());
    net::UDPAddr client{net::IP::V4(127, 0, 0, 1), (*c)->LocalAddr().port};
    relay.Send(tc.datagram(client), client);
    auto got = (*c)->RecvPacket(base::Token::Root().WithTimeout(tc.delivered ? 5s : 600ms));
    if (tc.delivered) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_TRUE(got->Data.empty());
      EXPECT_EQ(got->Sender, sender);
    } else {
      ASSERT_FALSE(got.has_value());
      // A dropped datagram must not end RecvPacket with an error of its own; the call goes on
      // waiting until the deadline.
      EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded)) << got.error().Text();
    }
  }
}

// A receiver that holds work until the batch ends is told so after every
// datagram of a read was handed on (deliveries returned, direct packets
// dispatched), before the client reads again, and never for an empty read.
TEST(RelayClient, BatchEndComesAfterEveryDatagramOfARead) {
  wire::Identifier sender;
  sender.fill(0x42);
  FakeUDPServer relay(AnswerBinds());
  auto c = relay::Client::Dial(relay.AddrText(), kKey);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->Bind(base::Token::Root().WithTimeout(5s), TokenOf(1)).has_value());
  // Needs no lock, because the handlers run on the thread that calls RecvPacket, which here is the
  // test's own.
  std::string events;  // the receiving thread's own record: d direct, p delivery, e batch end
  (*c)->SetDirectHandler([&](const net::UDPAddr&, base::ByteView) { events += 'd'; });
  (*c)->SetBatchEndHandler([&] { events += 'e'; });
  const net::UDPAddr client{net::IP::V4(127, 0, 0, 1), (*c)->LocalAddr().port};
  base::Bytes probe(57, 0x11);
  probe[0] = relay::kDirectProbeReply;
  // How these six datagrams are spread over reads is not fixed, so the checks below describe a
  // pattern and not one exact string. A single read could give "pdpdpde", six separate reads
  // "pedepedepede"; both pass.
  for (int i = 0; i < 3; ++i) {
    relay.Send(Env(wire::kMsgDelivery, wire::BuildDelivery(sender, base::AsBytes("x"))), client);
    relay.Send(probe, client);
  }
  int delivered = 0;
  while (delivered < 3) {
    auto got = (*c)->RecvPacket(base::Token::Root().WithTimeout(5s));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    events += 'p';
    ++delivered;
  }
  // Nothing more arrives: the batch that held the last datagram ends
  // before the client waits.
  EXPECT_FALSE((*c)->RecvPacket(base::Token::Root().WithTimeout(300ms)).has_value());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), 'e') << events;
  EXPECT_NE(events.front(), 'e') << events;
  EXPECT_EQ(events.find("ee"), std::string::npos) << "a batch end without a datagram: " << events;
  // The last probe is sent after the last delivery, so it may be dispatched only in the extra
  // RecvPacket above. Counting before that call could find 2.
  EXPECT_EQ(std::count(events.begin(), events.end(), 'd'), 3) << events;
}

TEST(RelayClient, DeliveryFromAnAddressOtherThanTheRelayIsIgnored) {
  FakeUDPServer relay(AnswerBinds());
  FakeUDPServer stranger(nullptr);
  auto c = relay::Client::Dial(relay.AddrText(), kKey);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->Bind(base::Token::Root().WithTimeout(5s), TokenOf(1)).has_value());
  net::UDPAddr client{net::IP::V4(127, 0, 0, 1), (*c)->LocalAddr().port};
  wire::Identifier sender;
  sender.fill(9);
  // The forgery has the right key, type and sender, so only its source address gives it away. It
  // is sent first: a client that accepted it would return "forged" below.
  stranger.Send(Env(wire::kMsgDelivery, wire::BuildDelivery(sender, base::AsBytes("forged"))), client);
  relay.Send(Env(wire::kMsgDelivery, wire::BuildDelivery(sender, base::AsBytes("real"))), client);
  auto got = (*c)->RecvPacket(base::Token::Root().WithTimeout(5s));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(base::AsText(got->Data), "real");
}

TEST(RelayClient, PingMeasuresEvenWhenTheBindOKDoesNotParse) {
  std::atomic<int> binds{0};
  FakeUDPServer relay([&](FakeUDPServer& s, base::ByteView d, const net::UDPAddr& from) {
    auto msg = wire::Open(wire::kServiceRelay, d, kKey);
    if (!msg || msg->type != wire::kMsgBind) return;
    // The first bind gets a proper answer, so the client holds 0xBB. Later ones, the pings, get an
    // envelope that opens correctly but whose body is no bind OK.
    if (binds++ == 0) {
      s.Send(Env(wire::kMsgBindOK, BindOKBody(from, 0xBB)), from);
    } else {
      s.Send(Env(wire::kMsgBindOK, base::AsBytes("not a bind ok")), from);
    }
  });
  auto c = relay::Client::Dial(relay.AddrText(), kKey);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->Bind(base::Token::Root().WithTimeout(5s), TokenOf(1)).has_value());
  std::atomic<int> samples{0};
  (*c)->SetRTTHandler([&](base::Duration rtt) {
    EXPECT_GE(rtt.count(), 0);
    ++samples;
  });
  ASSERT_FALSE((*c)->Ping());
  base::ScopedCancel recv;
  // Ping only sends; its answer is read, and the sample reported, by whoever is in RecvPacket. No
  // delivery ever comes, so the call needs its own thread and returns only when cancelled, which
  // is why Cancel must precede join.
  std::thread th([&] { (void)(*c)->RecvPacket(recv.token()); });
  for (int i = 0; i < 500 && samples == 0; ++i) std::this_thread::sleep_for(10ms);
  recv.Cancel();
  th.join();
  EXPECT_EQ(samples, 1);
  // The unparsable bind OK left the token from the first bind in place: the
  // next ping still carries it.
  ASSERT_FALSE((*c)->Ping());
  // Waits up to one second for the third datagram: the bind, the first ping and this one.
  for (int i = 0; i < 200 && relay.Count() < 3; ++i) std::this_thread::sleep_for(5ms);
  const auto received = relay.Received();
  ASSERT_EQ(received.size(), 3u);
  auto last = wire::Open(wire::kServiceRelay, received.back(), kKey);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(base::Equal(last->payload, TokenOf(0xBB)));
}

TEST(RelayClient, UnicastCarriesTokenDestinationAndData) {
  FakeUDPServer relay(AnswerBinds());
  auto c = relay::Client::Dial(relay.AddrText(), kKey);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->Bind(base::Token::Root().WithTimeout(5s), TokenOf(1)).has_value());
  wire::Identifier dest;
  dest.fill(0x5D);
  ASSERT_FALSE((*c)->SendUnicast({}, base::AsBytes("hello"), dest));
  for (int i = 0; i < 200 && relay.Count() < 2; ++i) std::this_thread::sleep_for(5ms);
  const auto received = relay.Received();
  auto msg = wire::Open(wire::kServiceRelay, received.at(1), kKey);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->type, wire::kMsgUnicast);
  // The payload is token, destination, data: 57 + 16 + 5 = 78 bytes, so the data starts at offset
  // 73.
  ASSERT_EQ(msg->payload.size(), 57u + 16u + 5u);
  EXPECT_TRUE(base::Equal(msg->payload.first(57), TokenOf(0xBB)));
  EXPECT_TRUE(base::Equal(msg->payload.subspan(57, 16), dest));
  EXPECT_EQ(base::AsText(msg->payload.subspan(73)), "hello");
}

// Builds one entry for SendBatch. Reserve must come before room(), which is where the text is
// written; the buffer also holds headroom in front and space behind, so a unicast can be framed
// without copying the data. With a direct address set, the text goes to that address unframed and
// dest plays no part.
relay::Outgoing Datagram(std::string_view text, std::optional<net::UDPAddr> direct, std::uint8_t dest_fill) {
  relay::Outgoing out;
  out.Reserve(text.size());
  std::copy(text.begin(), text.end(), out.room().begin());
  out.len = text.size();
  out.direct = direct;
  out.dest.fill(dest_fill);
  return out;
}

TEST(RelayClient, SendBatchFramesUnicastsInPlaceAndSendsDirectOnesAsTheyAre) {
  FakeUDPServer relay(AnswerBinds());
  FakeUDPServer peer(nullptr);
  auto c = relay::Client::Dial(relay.AddrText(), kKey);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->Bind(base::Token::Root().WithTimeout(5s), TokenOf(1)).has_value());
  std::vector<relay::Outgoing> batch;
  batch.push_back(Datagram("one", std::nullopt, 0x01));
  batch.push_back(Datagram("two", peer.Addr(), 0));
  batch.push_back(Datagram("three", std::nullopt, 0x03));
  // Spare room behind a datagram is left alone.
  batch[2].buf.resize(batch[2].buf.size() + 10, 0xEE);
  auto sent = (*c)->SendBatch({}, batch);
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  EXPECT_EQ(*sent, 3u);
  for (int i = 0; i < 200 && (relay.Count() < 3 || peer.Count() < 1); ++i) std::this_thread::sleep_for(5ms);

  const auto received = relay.Received();
  ASSERT_EQ(received.size(), 3u);  // the bind, then the two unicasts in order
  const std::pair<std::string_view, std::uint8_t> unicasts[] = {{"one", 0x01}, {"three", 0x03}};
  // Index 0 is the bind, so unicast i is found at 1 + i. The direct datagram between them in the
  // batch leaves no gap here, as it went to the peer.
  for (std::size_t i = 0; i < 2; ++i) {
    auto msg = wire::Open(wire::kServiceRelay, received[1 + i], kKey);
    ASSERT_TRUE(msg.has_value()) << i;
    EXPECT_EQ(msg->type, wire::kMsgUnicast);
    EXPECT_TRUE(base::Equal(msg->payload.first(57), TokenOf(0xBB)));
    wire::Identifier dest;
    dest.fill(unicasts[i].second);
    EXPECT_TRUE(base::Equal(msg->payload.subspan(57, 16), dest));
    EXPECT_EQ(base::AsText(msg->payload.subspan(73)), unicasts[i].first);
  }
  EXPECT_EQ(peer.Received(), std::vector<base::Bytes>{base::ToBytes("two")});
  EXPECT_TRUE(
      std::all_of(batch[2].buf.end() - 10, batch[2].buf.end(), [](std::uint8_t b) { return b == 0xEE; }));
}

TEST(RelayClient, SendBatchStopsAtTheFirstDatagramItCannotSend) {
  FakeUDPServer relay(AnswerBinds());
  auto c = relay::Client::Dial(relay.AddrText(), kKey);
  ASSERT_TRUE(c.has_value());
  std::vector<relay::Outgoing> batch;
  // This entry is refused now and sent after the bind, so a refusal must leave its buffer usable.
  batch.push_back(Datagram("no token yet", std::nullopt, 0x01));
  auto refused = (*c)->SendBatch({}, batch);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), relay::ErrUnicastNoToken));

  ASSERT_TRUE((*c)->Bind(base::Token::Root().WithTimeout(5s), TokenOf(1)).has_value());
  // The optional is set but holds an empty address: the entry counts as direct and fails, and does
  // not fall back to the relay.
  batch.push_back(Datagram("nowhere", net::UDPAddr{}, 0));
  batch.push_back(Datagram("never", std::nullopt, 0x02));
  // Once something was sent, a failure further on shows only as a short count: entry 0 goes out,
  // entry 1 fails, entry 2 is not tried, and the result is 1. The caller learns the reason by
  // submitting the rest, where the failing entry comes first and its error is returned.
  auto sent = (*c)->SendBatch({}, batch);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 1u);
  auto rest = (*c)->SendBatch({}, std::span(batch).subspan(1));
  ASSERT_FALSE(rest.has_value());
  EXPECT_TRUE(base::Is(rest.error(), relay::ErrNilDirectAddr));

  relay::Outgoing cramped = Datagram("x", std::nullopt, 0x01);
  // Leaves the headroom and the one byte of data but nothing behind them, where the envelope needs
  // space as well.
  cramped.buf.resize(relay::kUnicastHeadroom + cramped.len);
  EXPECT_FALSE((*c)->SendBatch({}, std::span(&cramped, 1)).has_value());

  base::Token cancelled = base::Token::Root();
  cancelled.Cancel();
  // Entry 0 could be sent by now, so the refusal comes from the cancelled token alone. The final
  // count of 2 confirms that neither this call nor the one after Close sent it.
  EXPECT_FALSE((*c)->SendBatch(cancelled, batch).has_value());
  (void)(*c)->Close();
  auto closed = (*c)->SendBatch({}, batch);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(base::Is(closed.error(), net::ErrClosed));
  for (int i = 0; i < 50 && relay.Count() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(relay.Count(), 2u);  // the bind and the one unicast
}

TEST(RelayClient, CloseWakesTheReceiverAndIsIdempotent) {
  FakeUDPServer relay(AnswerBinds());
  auto c = relay::Client::Dial(relay.AddrText(), kKey);
  ASSERT_TRUE(c.has_value());
  base::Error recv_err;
  std::thread th([&] { recv_err = (*c)->RecvPacket({}).err(); });
  // Gives the thread time to be waiting in RecvPacket, since waking a blocked receiver is what is
  // tested. recv_err is read only after join, so it needs no lock.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE((*c)->Close());
  th.join();
  EXPECT_TRUE(base::Is(recv_err, net::ErrClosed)) << recv_err.Text();
  EXPECT_FALSE((*c)->Close());
  EXPECT_TRUE(base::Is((*c)->SendDirect(relay.Addr(), base::AsBytes("x")), net::ErrClosed));
  // The client is closed here too, yet the address error is returned: the address is checked
  // before the closed state.
  EXPECT_TRUE(base::Is((*c)->SendDirect(net::UDPAddr{}, base::AsBytes("x")), relay::ErrNilDirectAddr));
}

TEST(RelayClient, RecvPacketWithACancelledTokenReturnsAtOnce) {
  FakeUDPServer relay(AnswerBinds());
  auto c = relay::Client::Dial(relay.AddrText(), kKey);
  ASSERT_TRUE(c.has_value());
  base::Token t = base::Token::Root();
  t.Cancel();
  // The relay sends nothing and the token has no deadline, so a client that started to wait before
  // checking the token could hang here.
  auto got = (*c)->RecvPacket(t);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
}

TEST(RelayClient, DialFailsClearlyForABadAddress) {
  // The .invalid top-level domain is reserved and never resolves, so Dial fails at name
  // resolution, which the prefix "relay: resolve: " confirms.
  auto c = relay::Client::Dial("no-such-host.invalid:27016", kKey);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text().substr(0, 16), "relay: resolve: ");
}

}  // namespace
