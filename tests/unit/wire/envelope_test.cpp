// Envelope sealing and opening: known answers, the exact layout, every way a
// datagram is refused, and the refusal of payloads the length cannot carry.
#include "wire/envelope.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/bytes.h"
#include "vectors.h"

namespace {

using base::Bytes;
using base::ByteView;

// This is a view, not a copy; the string literal behind it lives for the whole program, so the
// view stays valid in all tests.
const ByteView kKey = base::AsBytes("tq-room-lan");

// Seals or records a test failure. It uses EXPECT because ASSERT returns without a value and
// cannot be used in a function that returns Bytes. After a failure the caller gets an empty
// buffer, which then fails its own size or content check.
Bytes MustSeal(std::uint8_t service, std::uint8_t type, ByteView payload, ByteView key = kKey) {
  auto sealed = wire::Seal(service, type, payload, key);
  EXPECT_TRUE(sealed.has_value()) << sealed.err().Text();
  return sealed.has_value() ? *sealed : Bytes{};
}

TEST(Envelope, KnownAnswers) {
  // Columns of a row: service, type, key, payload and the complete envelope. The key is plain
  // text, the others are hex.
  for (const auto& row : wiretest::ReadVectors("envelope.txt")) {
    ASSERT_EQ(row.size(), 5u);
    const auto service = base::HexDecode(row[0]);
    const auto type = base::HexDecode(row[1]);
    const auto payload = base::HexDecode(row[3]);
    const auto want = base::HexDecode(row[4]);
    ASSERT_TRUE(service && type && payload && want) << row[4];
    const ByteView key = base::AsBytes(row[2]);

    EXPECT_EQ(base::HexEncode(MustSeal((*service)[0], (*type)[0], *payload, key)), row[4]);
    // Opens the envelope from the vector file rather than the one just sealed, so a mistake shared
    // by Seal and Open cannot cancel out.
    auto opened = wire::Open((*service)[0], *want, key);
    ASSERT_TRUE(opened.has_value()) << opened.err().Text();
    EXPECT_EQ(opened->type, (*type)[0]);
    EXPECT_EQ(base::HexEncode(opened->payload), row[3]);
  }
}

TEST(Envelope, EmptyPayloadLayout) {
  const Bytes env = MustSeal(wire::kServiceRelay, wire::kMsgBind, {});
  ASSERT_EQ(env.size(), wire::kEnvelopeOverhead);
  // Byte by byte: a7 for the relay service, version 01, type 11, a reserved 00, then the payload
  // length 0000 in big-endian order. The MAC follows and is not compared here.
  EXPECT_EQ(base::HexEncode(ByteView(env).first(6)), "a70111000000");
  auto opened = wire::Open(wire::kServiceRelay, env, kKey);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->type, wire::kMsgBind);
  EXPECT_TRUE(opened->payload.empty());
}

TEST(Envelope, OpenReturnsViewIntoDatagram) {
  const Bytes payload = {1, 2, 3, 4, 5};
  const Bytes env = MustSeal(wire::kServiceBootstrap, wire::kMsgSync, payload);
  ASSERT_EQ(env.size(), payload.size() + wire::kEnvelopeOverhead);
  EXPECT_EQ(env[4], 0);
  EXPECT_EQ(env[5], 5);
  auto opened = wire::Open(wire::kServiceBootstrap, env, kKey);
  ASSERT_TRUE(opened.has_value());
  // The same address proves that Open does not copy the payload. The datagram buffer must
  // therefore outlive the opened result.
  EXPECT_EQ(opened->payload.data(), env.data() + wire::kHeaderSize);
  EXPECT_TRUE(base::Equal(opened->payload, payload));
}

// Each case spoils one thing about a good envelope or the way it is opened and names the error
// expected. Together they fix the order of the checks: minimum size first, then the header, then
// the MAC. A changed version or length is reported as a bad header even though the MAC would not
// match either.
TEST(Envelope, OpenRefusals) {
  const Bytes payload = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x42};
  const Bytes good = MustSeal(wire::kServiceBootstrap, wire::kMsgHeartbeat, payload);
  const Bytes empty_good = MustSeal(wire::kServiceBootstrap, wire::kMsgHeartbeat, {});

  // The rows are initialised by position and want comes last, so each row has to spell out service
  // and key despite their defaults.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    std::uint8_t service = wire::kServiceBootstrap;
    std::string key = "tq-room-lan";
    const base::ErrorCode* want;
  };
  // The length must match exactly. The good datagram has 6 payload bytes and 22 bytes of overhead,
  // 28 in all, so claiming 5 or 7, or adding or dropping a byte, breaks the header check. A
  // changed type passes that check and is caught by the MAC, which shows that the MAC covers the
  // type byte as well as the payload.
  const Case cases[] = {
      {"empty datagram", [](Bytes& d) { d.clear(); }, wire::kServiceBootstrap, "tq-room-lan",
       &wire::ErrShortDatagram},
      {"21 bytes", [&](Bytes& d) { d.assign(empty_good.begin(), empty_good.end() - 1); },
       wire::kServiceBootstrap, "tq-room-lan", &wire::ErrShortDatagram},
      {"version 2", [](Bytes& d) { d[1] = 2; }, wire::kServiceBootstrap, "tq-room-lan", &wire::ErrBadHeader},
      {"version 0", [](Bytes& d) { d[1] = 0; }, wire::kServiceBootstrap, "tq-room-lan", &wire::ErrBadHeader},
      {"reserved byte set", [](Bytes& d) { d[3] = 1; }, wire::kServiceBootstrap, "tq-room-lan",
       &wire::ErrBadHeader},
      {"byte appended after the mac", [](Bytes& d) { d.push_back(0); }, wire::kServiceBootstrap,
       "tq-room-lan", &wire::ErrBadHeader},
      {"last byte missing", [](Bytes& d) { d.pop_back(); }, wire::kServiceBootstrap, "tq-room-lan",
       &wire::ErrBadHeader},
      {"length claims one byte more", [](Bytes& d) { d[5] += 1; }, wire::kServiceBootstrap, "tq-room-lan",
       &wire::ErrBadHeader},
      {"length claims one byte less", [](Bytes& d) { d[5] -= 1; }, wire::kServiceBootstrap, "tq-room-lan",
       &wire::ErrBadHeader},
      {"length high byte set", [](Bytes& d) { d[4] = 1; }, wire::kServiceBootstrap, "tq-room-lan",
       &wire::ErrBadHeader},
      {"opened as the other service", [](Bytes&) {}, wire::kServiceRelay, "tq-room-lan", &wire::ErrBadHeader},
      {"payload bit flipped", [](Bytes& d) { d[wire::kHeaderSize + 2] ^= 0x10; }, wire::kServiceBootstrap,
       "tq-room-lan", &wire::ErrBadMAC},
      {"type changed", [](Bytes& d) { d[2] = wire::kMsgSync; }, wire::kServiceBootstrap, "tq-room-lan",
       &wire::ErrBadMAC},
      {"first mac byte flipped", [](Bytes& d) { d[d.size() - wire::kMACSize] ^= 1; }, wire::kServiceBootstrap,
       "tq-room-lan", &wire::ErrBadMAC},
      {"last mac byte flipped", [](Bytes& d) { d.back() ^= 0x80; }, wire::kServiceBootstrap, "tq-room-lan",
       &wire::ErrBadMAC},
      {"another room's key", [](Bytes&) {}, wire::kServiceBootstrap, "tq-room-lam", &wire::ErrBadMAC},
      {"empty key", [](Bytes&) {}, wire::kServiceBootstrap, "", &wire::ErrBadMAC},
  };
  for (const Case& c : cases) {
    // Works on a copy, so one case's damage does not carry over to the next.
    Bytes d = good;
    c.mutate(d);
    auto opened = wire::Open(c.service, d, base::AsBytes(c.key));
    ASSERT_FALSE(opened.has_value()) << c.name;
    // Matching the precise code matters: a refusal for another reason would mean the intended
    // check did not run.
    EXPECT_TRUE(base::Is(opened.error(), *c.want)) << c.name << ": " << opened.error().Text();
  }
}

TEST(Envelope, PayloadSizeLimit) {
  // The length field is 16 bits wide, so the largest payload is 65535 bytes and both length bytes
  // read ff.
  const Bytes largest(wire::kMaxPayload, 0x5c);
  const Bytes env = MustSeal(wire::kServiceRelay, wire::kMsgUnicast, largest);
  ASSERT_EQ(env.size(), wire::kMaxPayload + wire::kEnvelopeOverhead);
  EXPECT_EQ(env[4], 0xff);
  EXPECT_EQ(env[5], 0xff);
  auto opened = wire::Open(wire::kServiceRelay, env, kKey);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->payload.size(), wire::kMaxPayload);

  // One byte more would have been sealed with a wrapped length of 0 and
  // refused by every receiver; it must not be sealed at all.
  const Bytes too_large(wire::kMaxPayload + 1, 0);
  auto refused = wire::Seal(wire::kServiceRelay, wire::kMsgUnicast, too_large, kKey);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), wire::ErrPayloadTooLarge));
  EXPECT_EQ(refused.error().Text(), "wire: payload too large");

  // Each part is 65535 / 2 + 1 = 32768 bytes and would fit alone, but together they make 65536.
  // The limit has to apply to the total, not to each part.
  const Bytes half(wire::kMaxPayload / 2 + 1, 0);
  auto parts_refused = wire::Seal(wire::kServiceRelay, wire::kMsgUnicast, {half, half}, kKey);
  ASSERT_FALSE(parts_refused.has_value());
  EXPECT_TRUE(base::Is(parts_refused.error(), wire::ErrPayloadTooLarge));
}

// A payload may be handed over in pieces without joining them first. The result must be identical
// to sealing the joined bytes, and an empty piece in the middle must add nothing.
TEST(Envelope, SealOfPartsEqualsSealOfWhole) {
  const Bytes token(wire::kTokenSize, 0x77);
  const Bytes id(wire::kIDSize, 0x01);
  const Bytes data = {9, 8, 7};
  Bytes whole = token;
  whole.insert(whole.end(), id.begin(), id.end());
  whole.insert(whole.end(), data.begin(), data.end());

  auto parts = wire::Seal(wire::kServiceRelay, wire::kMsgUnicast, {token, id, ByteView{}, data}, kKey);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(*parts, MustSeal(wire::kServiceRelay, wire::kMsgUnicast, whole));
}

TEST(Envelope, SealInPlaceEqualsSealAroundTheSamePayload) {
  const Bytes payload = {1, 2, 3, 4, 5};
  // The caller leaves room for the header in front of the payload and for the MAC behind it.
  // Filling with 0xEE shows that SealInPlace writes all of those bytes, including the reserved one
  // that has to be zero.
  Bytes buf(wire::kHeaderSize + payload.size() + wire::kMACSize, 0xEE);
  std::copy(payload.begin(), payload.end(), buf.begin() + wire::kHeaderSize);
  const crypto::HmacSha256Key key(kKey);
  // The returned error converts to false on success, hence ASSERT_FALSE for a call that should
  // work.
  ASSERT_FALSE(wire::SealInPlace(wire::kServiceRelay, wire::kMsgUnicast, buf, key));
  EXPECT_EQ(buf, MustSeal(wire::kServiceRelay, wire::kMsgUnicast, payload));

  // A buffer of exactly the overhead is the smallest one accepted and holds an empty payload; one
  // byte less, as in tiny, is refused.
  Bytes empty(wire::kEnvelopeOverhead);
  ASSERT_FALSE(wire::SealInPlace(wire::kServiceBootstrap, wire::kMsgBind, empty, key));
  EXPECT_EQ(empty, MustSeal(wire::kServiceBootstrap, wire::kMsgBind, {}));
  Bytes tiny(wire::kEnvelopeOverhead - 1);
  EXPECT_TRUE(
      base::Is(wire::SealInPlace(wire::kServiceRelay, wire::kMsgBind, tiny, key), wire::ErrShortDatagram));
  // With the overhead taken off, 65536 bytes remain for the payload, one more than the length
  // field can express.
  Bytes huge(wire::kEnvelopeOverhead + wire::kMaxPayload + 1);
  EXPECT_TRUE(
      base::Is(wire::SealInPlace(wire::kServiceRelay, wire::kMsgBind, huge, key), wire::ErrPayloadTooLarge));
}

}  // namespace
