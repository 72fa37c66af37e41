/*
 * Runs a two-message handshake between an initiator and a responder in one process, and checks the
 * bytes sent, the payloads read, the errors and the sessions that result. Peers holds a matching
 * pair of configs; a test changes what it needs there and hands it to RunExchange, which drives
 * write, read, write, read and collects the outcome in an Exchange. Tests that must step in
 * between those calls, or compare each message with stored bytes, drive the two handshakes
 * themselves. The responder gets its session from writing the second message and the initiator
 * from reading it, so neither has one before then.
 */
#include "crypto/noise.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/vectors.h"

namespace crypto {
namespace {

// Byte i is seed + 3 * i modulo 256, so keys repeat from run to run: Fill(0xE0) starts E0, E3, E6
// and wraps to 01 at i = 11. Two different seeds differ in every byte, so neighbouring seeds still
// give distinct keys after X25519 masks a few bits of the first and last byte.
base::Bytes Fill(std::uint8_t seed, std::size_t n = 32) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + 3 * i);
  return b;
}

// The public argument is left empty. NewHandshake accepts such a pair, while a public key that
// contradicts the private one is refused, as ConfigErrors shows.
KeyPair Pair(std::uint8_t seed) { return KeyPair(base::SecretBytes(Fill(seed)), {}); }

// Names a peer's public key by its seed alone: PublicOf(kRespStatic) belongs to Pair(kRespStatic).
base::Bytes PublicOf(std::uint8_t seed) { return PublicFromPrivate(Fill(seed)).value(); }

// Seeds, not keys. They must stay distinct, or two roles would share one key and a mix-up between
// them could go unnoticed.
constexpr std::uint8_t kInitStatic = 0x10, kRespStatic = 0x40, kInitEph = 0x70, kRespEph = 0xA0;

// Fixed keys on both sides, so that every run exchanges the same messages.
struct Peers {
  HandshakeConfig initiator;
  HandshakeConfig responder;

  Peers() {
    // The responder leaves this field at its default, which must therefore mean "not the
    // initiator".
    initiator.Initiator = true;
    initiator.Prologue = base::ToBytes("tq-tunnel-v1");
    initiator.PSK = base::SecretBytes(Fill(0xE0));
    initiator.Static = Pair(kInitStatic);
    initiator.Ephemeral = Pair(kInitEph);
    initiator.RemoteStatic = PublicOf(kRespStatic);
    // Prologue and PSK have to be equal on both sides. A different prologue already fails at
    // message 0, a different PSK only at message 1; see Failures.
    responder.Prologue = initiator.Prologue;
    responder.PSK = initiator.PSK;
    // RemoteStatic stays unset here, because the responder learns the initiator's key from message
    // 0.
    responder.Static = Pair(kRespStatic);
    responder.Ephemeral = Pair(kRespEph);
  }
};

struct Exchange {
  // The messages as sent, filled only when the whole exchange has succeeded.
  base::Bytes msg0, msg1;
  base::Bytes payload0, payload1;  // as read by the other side
  // Null when the exchange stopped early, so tests check them before use.
  std::shared_ptr<Session> initiator, responder;
  base::Bytes responder_learnt;  // RemoteStatic after reading message 0
};

// Drives both sides through one exchange and checks whose turn it is along the way. It uses EXPECT
// plus an early return since googletest's ASSERT macros need a function returning void. After a
// failure the caller gets an Exchange with null sessions.
Exchange RunExchange(const Peers& peers, base::ByteView payload0 = {}, base::ByteView payload1 = {}) {
  Exchange x;
  auto hi = NewHandshake(peers.initiator);
  auto hr = NewHandshake(peers.responder);
  EXPECT_TRUE(hi.has_value() && hr.has_value());
  if (!hi || !hr) return x;
  EXPECT_TRUE(hi->ourTurn());
  EXPECT_FALSE(hr->ourTurn());
  auto w0 = hi->WriteMessage(payload0);
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(w0.has_value()) << w0.error().Text();
  if (!w0) return x;
  // The initiator cannot finish yet: its session depends on what message 1 brings.
  EXPECT_EQ(w0->session, nullptr);
  // Expected even if the responder's config names a key, as at the end of ConfigErrors: the
  // accessor reports one only after message 0 has been read.
  EXPECT_TRUE(hr->RemoteStatic().empty());
  auto r0 = hr->ReadMessage(w0->message);
  EXPECT_TRUE(r0.has_value()) << r0.error().Text();
  if (!r0) return x;
  EXPECT_EQ(r0->session, nullptr);
  EXPECT_FALSE(hi->ourTurn());
  EXPECT_TRUE(hr->ourTurn());
  x.responder_learnt = hr->RemoteStatic();
  auto w1 = hr->WriteMessage(payload1);
  EXPECT_TRUE(w1.has_value()) << w1.error().Text();
  if (!w1) return x;
  auto r1 = hi->ReadMessage(w1->message);
  EXPECT_TRUE(r1.has_value()) << r1.error().Text();
  if (!r1) return x;
  // With both messages through, the handshake is over and neither side has a turn left.
  EXPECT_FALSE(hi->ourTurn());
  EXPECT_FALSE(hr->ourTurn());
  x.msg0 = w0->message;
  x.msg1 = w1->message;
  x.payload0 = r0->payload;
  x.payload1 = r1->payload;
  // The sessions come from opposite operations: the initiator's from its read, the responder's
  // from its write.
  x.initiator = r1->session;
  x.responder = w1->session;
  return x;
}

TEST(NoiseHandshake, FullExchange) {
  struct Case {
    const char* name;
    base::Bytes payload0, payload1;
  };
  const Case cases[] = {
      {"empty payloads", {}, {}},
      {"slot announcements", base::ToBytes("slot 7"), base::ToBytes("slot 12, mac 02:00:00:00:00:0c")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peers peers;
    Exchange x = RunExchange(peers, c.payload0, c.payload1);
    // These stop the test because the sessions are dereferenced below.
    ASSERT_NE(x.initiator, nullptr);
    ASSERT_NE(x.responder, nullptr);
    // 96 is the 32-byte ephemeral key, the sealed static key of 32 + 16 and the payload's 16-byte
    // tag. "slot 7" adds 6 bytes, giving 102.
    EXPECT_EQ(x.msg0.size(), 96 + c.payload0.size());
    // 48 is the 32-byte ephemeral key and the payload's tag; no static key travels back. The
    // 30-byte announcement makes it 78.
    EXPECT_EQ(x.msg1.size(), 48 + c.payload1.size());
    EXPECT_EQ(base::AsText(x.payload0), base::AsText(c.payload0));
    EXPECT_EQ(base::AsText(x.payload1), base::AsText(c.payload1));
    EXPECT_EQ(base::HexEncode(x.responder_learnt), base::HexEncode(PublicOf(kInitStatic)));
    // The hash covers the transcript, so equal values show that both sides took in the same data
    // in the same order.
    EXPECT_EQ(x.initiator->HandshakeHash(), x.responder->HandshakeHash());

    // Keys cross over: each side opens what the other sealed, never its own
    // (checked first, while both windows are still empty).
    auto from_i = x.initiator->SealDatagram(base::AsBytes("from initiator"));
    auto from_r = x.responder->SealDatagram(base::AsBytes("from responder"));
    ASSERT_TRUE(from_i.has_value() && from_r.has_value());
    // Both datagrams carry counter 0. Had the initiator already opened from_r, its own datagram
    // could be turned away as a replay of counter 0, and the check would say nothing about keys.
    base::Error own = x.initiator->OpenDatagram(*from_i).err();
    EXPECT_TRUE(base::Is(own, ErrDecryptFailed)) << own.Text();
    own = x.responder->OpenDatagram(*from_r).err();
    EXPECT_TRUE(base::Is(own, ErrDecryptFailed)) << own.Text();
    // The empty fallback turns a refused datagram into a text mismatch, where value() would need a
    // success.
    EXPECT_EQ(base::AsText(x.responder->OpenDatagram(*from_i).value_or(base::Bytes{})), "from initiator");
    EXPECT_EQ(base::AsText(x.initiator->OpenDatagram(*from_r).value_or(base::Bytes{})), "from responder");
  }
}

// Both messages, the handshake hash and the split pinned to bytes computed
// independently (tests/vectors/crypto/noise_ikpsk2.py): two copies of the
// same mistake on both sides (a token swapped, a hash left out) still agree
// with each other, but not with these.
TEST(NoiseHandshake, KnownAnswers) {
  for (const auto& v : support::LoadVectors("crypto/noise_ikpsk2.txt")) {
    SCOPED_TRACE(v.name);
    HandshakeConfig ic;
    ic.Initiator = true;
    ic.Prologue = v.Bytes("prologue");
    ic.PSK = base::SecretBytes(v.Bytes("psk"));
    // Static and ephemeral keys both come from the vector; a generated ephemeral would change the
    // messages on every run and nothing could be pinned.
    ic.Static = KeyPair(base::SecretBytes(v.Bytes("initiator_static")), {});
    ic.Ephemeral = KeyPair(base::SecretBytes(v.Bytes("initiator_ephemeral")), {});
    // The vector supplies the responder's private key only as input; the initiator's view of it is
    // derived here.
    ic.RemoteStatic = PublicFromPrivate(v.Bytes("responder_static")).value();
    HandshakeConfig rc;
    rc.Prologue = ic.Prologue;
    rc.PSK = ic.PSK;
    rc.Static = KeyPair(base::SecretBytes(v.Bytes("responder_static")), {});
    rc.Ephemeral = KeyPair(base::SecretBytes(v.Bytes("responder_ephemeral")), {});

    auto ini = NewHandshake(ic);
    auto res = NewHandshake(rc);
    ASSERT_TRUE(ini && res);
    // Counting starts at 1 in this test: m1 and m2 are what the other tests call message 0 and
    // message 1.
    auto m1 = ini->WriteMessage(v.Bytes("payload1"));
    ASSERT_TRUE(m1) << m1.error().Text();
    EXPECT_EQ(base::HexEncode(m1->message), v.Text("msg1"));
    auto r1 = res->ReadMessage(m1->message);
    ASSERT_TRUE(r1) << r1.error().Text();
    EXPECT_EQ(r1->payload, v.Bytes("payload1"));
    auto m2 = res->WriteMessage(v.Bytes("payload2"));
    ASSERT_TRUE(m2 && m2->session);
    EXPECT_EQ(base::HexEncode(m2->message), v.Text("msg2"));
    auto r2 = ini->ReadMessage(m2->message);
    // A read can also succeed without a session, and then there is no error to print, hence the
    // choice of text.
    ASSERT_TRUE(r2 && r2->session) << (r2 ? "no session" : r2.error().Text());
    EXPECT_EQ(r2->payload, v.Bytes("payload2"));

    EXPECT_EQ(base::HexEncode(r2->session->HandshakeHash()), v.Text("handshake_hash"));
    EXPECT_EQ(base::HexEncode(m2->session->HandshakeHash()), v.Text("handshake_hash"));
    const base::Bytes payload = v.Bytes("datagram_payload");
    // Each side seals its first datagram here, with the same payload. Since both are compared with
    // their own expected bytes, send and receive keys swapped on both sides would show, although
    // the two sessions would still understand each other.
    EXPECT_EQ(base::HexEncode(r2->session->SealDatagram(payload).value()), v.Text("initiator_datagram"));
    EXPECT_EQ(base::HexEncode(m2->session->SealDatagram(payload).value()), v.Text("responder_datagram"));
  }
}

// Fixed inputs give the same transcript; fresh ephemeral keys (the normal
// case) give a different one each time, and still agree.
TEST(NoiseHandshake, EphemeralKeys) {
  Peers fixed;
  // RunExchange takes the peers by const reference and builds new handshakes from them, so one
  // Peers can serve several runs.
  EXPECT_EQ(base::HexEncode(RunExchange(fixed).msg0), base::HexEncode(RunExchange(fixed).msg0));

  Peers fresh;
  // An empty ephemeral pair asks for a generated one. An empty static pair is an error instead;
  // see ConfigErrors.
  fresh.initiator.Ephemeral = KeyPair();
  fresh.responder.Ephemeral = KeyPair();
  Exchange a = RunExchange(fresh);
  Exchange b = RunExchange(fresh);
  ASSERT_NE(a.initiator, nullptr);
  ASSERT_NE(b.initiator, nullptr);
  EXPECT_NE(base::HexEncode(a.msg0), base::HexEncode(b.msg0));
  EXPECT_NE(a.initiator->HandshakeHash(), b.initiator->HandshakeHash());
  EXPECT_EQ(a.initiator->HandshakeHash(), a.responder->HandshakeHash());

  // A pair generated beforehand, as the mesh engine does, is used as given.
  Peers pregen;
  // Only the initiator's pair is replaced, as its public half is what message 0 shows.
  pregen.initiator.Ephemeral = GenerateKey().value();
  const std::string eph = base::HexEncode(pregen.initiator.Ephemeral.Public);
  Exchange c = RunExchange(pregen);
  ASSERT_NE(c.initiator, nullptr);
  // Message 0 begins with the ephemeral public key in the clear, so its first 32 bytes can be
  // compared directly.
  EXPECT_EQ(base::HexEncode(base::ByteView(c.msg0).first(32)), eph);
}

// Every way the exchange can fail, with the error the failing side reports.
TEST(NoiseHandshake, Failures) {
  // One way to break an exchange. A null function leaves that step as it is, so a row names just
  // the change it makes.
  struct Case {
    const char* name;
    std::function<void(Peers&)> setup;
    std::function<void(base::Bytes&)> msg0;  // changes message 0 in transit
    std::function<void(base::Bytes&)> msg1;  // changes message 1 in transit
    int failing_read;                        // 0: responder reading message 0; 1: initiator reading message 1
    // Compared as the whole text. One that ends in a space is completed with the cipher's error
    // before comparing.
    const char* err;
  };
  // The first 32 bytes of both messages are the sender's ephemeral key, so this works on either.
  auto zero_eph = [](base::Bytes& m) { std::fill(m.begin(), m.begin() + 32, 0); };
  // X25519 reads the key as little-endian, so a first byte of 1 followed by zeros is the point u =
  // 1, which has small order.
  auto one_eph = [](base::Bytes& m) {
    std::fill(m.begin(), m.begin() + 32, 0);
    m[0] = 1;
  };
  auto truncate = [](std::size_t n) { return [n](base::Bytes& m) { m.resize(n); }; };
  // In the 96-byte message 0, index 40 falls into the sealed static key (bytes 32 to 79) and 95 is
  // the last byte of the payload tag. Index 3 of message 1 is part of the ephemeral key.
  auto flip = [](std::size_t i) { return [i](base::Bytes& m) { m[i] ^= 0x80; }; };
  const std::string auth = "chacha20-poly1305: message authentication failed";
  // The lengths sit one byte below each boundary of message 0: 31 of 32 for the ephemeral key, 79
  // of 80 with the sealed static key, 95 of 96 with the payload tag. At 95 bytes a 15-byte
  // remainder is left, which reaches the cipher and fails there, so the text is the cipher's; 47
  // of 48 in message 1 is the same case. A different PSK shows up only at message 1, because
  // message 0 does not depend on it.
  const Case cases[] = {
      {"other pre-shared key", [](Peers& p) { p.responder.PSK = base::SecretBytes(Fill(0xE1)); }, nullptr,
       nullptr, 1, "crypto: handshake failed: "},
      {"other prologue", [](Peers& p) { p.responder.Prologue = base::ToBytes("tq-tunnel-v2"); }, nullptr,
       nullptr, 0, "crypto: handshake failed: static key: "},
      {"wrong responder key", [](Peers& p) { p.initiator.RemoteStatic = PublicOf(0x41); }, nullptr, nullptr,
       0, "crypto: handshake failed: static key: "},
      {"message 0 of 31 bytes", nullptr, truncate(31), nullptr, 0,
       "crypto: handshake failed: short ephemeral"},
      {"message 0 of 79 bytes", nullptr, truncate(79), nullptr, 0,
       "crypto: handshake failed: short static key"},
      {"message 0 of 95 bytes", nullptr, truncate(95), nullptr, 0, "crypto: handshake failed: "},
      {"message 0 empty", nullptr, truncate(0), nullptr, 0, "crypto: handshake failed: short ephemeral"},
      {"all-zero ephemeral in message 0", nullptr, zero_eph, nullptr, 0,
       "crypto: handshake failed: x25519: low-order point"},
      {"low-order ephemeral in message 0", nullptr, one_eph, nullptr, 0,
       "crypto: handshake failed: x25519: low-order point"},
      {"static key tampered", nullptr, flip(40), nullptr, 0, "crypto: handshake failed: static key: "},
      {"payload tag tampered", nullptr, flip(95), nullptr, 0, "crypto: handshake failed: "},
      {"message 1 of 31 bytes", nullptr, nullptr, truncate(31), 1,
       "crypto: handshake failed: short ephemeral"},
      {"message 1 of 47 bytes", nullptr, nullptr, truncate(47), 1, "crypto: handshake failed: "},
      {"all-zero ephemeral in message 1", nullptr, nullptr, zero_eph, 1,
       "crypto: handshake failed: x25519: low-order point"},
      {"message 1 ephemeral tampered", nullptr, nullptr, flip(3), 1, "crypto: handshake failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peers peers;
    if (c.setup) c.setup(peers);
    auto hi = NewHandshake(peers.initiator);
    auto hr = NewHandshake(peers.responder);
    ASSERT_TRUE(hi.has_value() && hr.has_value());
    auto w0 = hi->WriteMessage({});
    ASSERT_TRUE(w0.has_value());
    base::Bytes m0 = w0->message;
    if (c.msg0) c.msg0(m0);
    auto r0 = hr->ReadMessage(m0);
    base::Error err = r0.err();
    // For failures at message 1, message 0 has to pass first; otherwise the test would see an
    // error from the wrong step.
    if (c.failing_read == 1) {
      ASSERT_FALSE(err) << "message 0 must still be read: " << err.Text();
      auto w1 = hr->WriteMessage({});
      ASSERT_TRUE(w1.has_value());
      // The responder finishes when it writes, before it can know that the initiator will refuse
      // the message.
      ASSERT_NE(w1->session, nullptr);
      base::Bytes m1 = w1->message;
      if (c.msg1) c.msg1(m1);
      auto r1 = hi->ReadMessage(m1);
      err = r1.err();
      if (!err) {
        EXPECT_EQ(r1->session, nullptr);
      }
    }
    ASSERT_TRUE(err) << "the exchange must fail";
    EXPECT_TRUE(base::Is(err, ErrHandshakeFailed)) << err.Text();
    // The text must not be empty, since back() is called on it next.
    std::string want = c.err;
    if (want.back() == ' ') want += auth;  // the cipher's error ends these texts
    EXPECT_EQ(err.Text(), want);
  }
}

TEST(NoiseHandshake, TurnErrors) {
  Peers peers;
  auto hi = NewHandshake(peers.initiator);
  auto hr = NewHandshake(peers.responder);
  ASSERT_TRUE(hi.has_value() && hr.has_value());
  // 96 zero bytes have the right length for message 0, but the initiator is refused for its turn
  // before the content matters.
  EXPECT_EQ(hi->ReadMessage(base::Bytes(96)).err().Text(), "crypto: not this peer's turn to read");
  EXPECT_EQ(hr->WriteMessage({}).err().Text(), "crypto: not this peer's turn to write");
  auto w0 = hi->WriteMessage({});
  ASSERT_TRUE(w0.has_value());
  EXPECT_EQ(hi->WriteMessage({}).err().Text(), "crypto: not this peer's turn to write");
  ASSERT_TRUE(hr->ReadMessage(w0->message).has_value());
  // Reading the same genuine message twice is refused as a turn error, and the handshake goes on
  // undisturbed: the write that follows succeeds.
  EXPECT_EQ(hr->ReadMessage(w0->message).err().Text(), "crypto: not this peer's turn to read");
  auto w1 = hr->WriteMessage({});
  ASSERT_TRUE(w1.has_value());
  ASSERT_TRUE(hi->ReadMessage(w1->message).has_value());
  for (Handshake* hs : {&*hi, &*hr}) {
    EXPECT_EQ(hs->WriteMessage({}).err().Text(), "crypto: handshake complete");
    EXPECT_EQ(hs->ReadMessage(w1->message).err().Text(), "crypto: handshake complete");
    // A call after completion is misuse by the local caller, so it must not look like a handshake
    // that the peer made fail.
    EXPECT_FALSE(base::Is(hs->ReadMessage(w1->message).err(), ErrHandshakeFailed));
  }
}

TEST(NoiseHandshake, ConfigErrors) {
  // Each row spoils one field of a config that is otherwise valid, so the error can only come from
  // that field.
  struct Case {
    const char* name;
    std::function<void(HandshakeConfig&, HandshakeConfig&)> change;  // initiator, responder
    bool initiator;                                                  // which config is checked
    const char* err;
  };
  // An absent remote static key is an error just for the initiator, which needs it to write
  // message 0. The responder may leave it out, but a key it does give must have 32 bytes. Likewise
  // an empty ephemeral pair is allowed and a 16-byte private key is not.
  const Case cases[] = {
      {"31-byte psk", [](auto& i, auto&) { i.PSK = base::SecretBytes(Fill(1, 31)); }, true,
       "crypto: psk must be 32 bytes"},
      {"empty psk", [](auto&, auto& r) { r.PSK = base::SecretBytes(); }, false,
       "crypto: psk must be 32 bytes"},
      {"initiator without remote static", [](auto& i, auto&) { i.RemoteStatic.clear(); }, true,
       "crypto: initiator requires the responder static public key"},
      {"initiator with 31-byte remote static", [](auto& i, auto&) { i.RemoteStatic.resize(31); }, true,
       "crypto: initiator requires the responder static public key"},
      {"responder with 31-byte remote static", [](auto&, auto& r) { r.RemoteStatic = Fill(1, 31); }, false,
       "crypto: remote static public key must be 32 bytes"},
      {"no static private key", [](auto& i, auto&) { i.Static = KeyPair(); }, true,
       "crypto: private key must be 32 bytes"},
      {"mismatched static public key", [](auto& i, auto&) { i.Static.Public = PublicOf(0x11); }, true,
       "crypto: public key does not match private key"},
      {"mismatched ephemeral public key", [](auto&, auto& r) { r.Ephemeral.Public = PublicOf(0x11); }, false,
       "crypto: public key does not match private key"},
      {"short ephemeral private key",
       [](auto& i, auto&) { i.Ephemeral.Private = base::SecretBytes(Fill(1, 16)); }, true,
       "crypto: private key must be 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peers peers;
    c.change(peers.initiator, peers.responder);
    // NewHandshake itself reports the error, so the other side is not built.
    auto hs = NewHandshake(c.initiator ? peers.initiator : peers.responder);
    ASSERT_FALSE(hs.has_value());
    EXPECT_EQ(hs.error().Text(), c.err);
  }

  // The responder may be given the initiator's key; it learns it anyway.
  Peers peers;
  // This must equal the key that message 0 will deliver, so it is derived from the initiator's own
  // seed.
  peers.responder.RemoteStatic = PublicOf(kInitStatic);
  EXPECT_NE(RunExchange(peers).responder, nullptr);
}

// Handshakes with several peers run on different threads with copies of one
// static pair, which share its checked key object.
TEST(NoiseHandshake, ConcurrentHandshakesShareStaticKey) {
  const KeyPair node = GenerateKey().value();
  std::vector<std::thread> threads;
  threads.reserve(4);
  // Sized before any thread starts. Each thread writes only its own element, so no lock is needed,
  // and the totals are read after the joins.
  std::vector<int> completed(4, 0);
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Peers peers;
        // Copies the shared pair inside the thread, so copying and use of its key object overlap
        // between threads.
        peers.initiator.Static = node;
        peers.initiator.Ephemeral = KeyPair();
        peers.responder.Ephemeral = KeyPair();
        Exchange x = RunExchange(peers);
        // Comparing the learnt key with node.Public shows that the shared pair was really the one
        // used in the exchange.
        if (x.initiator != nullptr && x.responder_learnt == node.Public) ++completed[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(completed, std::vector<int>(4, 10));
}

}  // namespace
}  // namespace crypto
