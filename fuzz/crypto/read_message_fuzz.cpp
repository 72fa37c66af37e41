// Feeds handshake messages to ReadMessage: the responder reading message 0
// and the initiator reading message 1, with fixed keys on both sides. The
// first input byte picks the reader and whether the rest is a whole message
// or a change (XOR mask, length) to the genuine one. The oracle: without the
// peers' keys nobody can make a reader accept anything but the genuine
// message, so acceptance of any other bytes is a forgery and aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/noise.h"

namespace {

base::Bytes Fill(std::uint8_t seed) {
  base::Bytes b(32);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return b;
}

crypto::KeyPair Completed(std::uint8_t seed) {
  crypto::KeyPair k(base::SecretBytes(Fill(seed)), {});
  if (k.complete()) std::abort();
  return k;
}

struct Fixture {
  crypto::HandshakeConfig initiator, responder;
  base::Bytes msg0, msg1;  // the genuine exchange

  Fixture() {
    initiator.Initiator = true;
    initiator.Prologue = responder.Prologue = base::ToBytes("tq-tunnel-v1");
    initiator.PSK = responder.PSK = base::SecretBytes(Fill(9));
    initiator.Static = Completed(1);
    responder.Static = Completed(2);
    initiator.Ephemeral = Completed(3);
    responder.Ephemeral = Completed(4);
    initiator.RemoteStatic = responder.Static.Public;
    auto hi = crypto::NewHandshake(initiator);
    auto hr = crypto::NewHandshake(responder);
    if (!hi || !hr) std::abort();
    auto w0 = hi->WriteMessage(base::AsBytes("slot"));
    if (!w0 || !hr->ReadMessage(w0->message)) std::abort();
    auto w1 = hr->WriteMessage(base::AsBytes("slot"));
    if (!w1 || !hi->ReadMessage(w1->message)) std::abort();
    msg0 = w0->message;
    msg1 = w1->message;
  }
};

// The genuine message changed by `input`: its first byte is the new length
// (modulo a little more than the message), the rest XORed over the message.
base::Bytes Mutate(const base::Bytes& genuine, const std::uint8_t* data, std::size_t size) {
  base::Bytes m = genuine;
  if (size == 0) return m;
  m.resize(data[0] % (genuine.size() + 8), 0);
  for (std::size_t i = 1; i < size && i - 1 < m.size(); ++i) m[i - 1] ^= data[i];
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fx;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 4;
  const bool as_responder = mode % 2 == 0;
  const base::Bytes& genuine = as_responder ? fx.msg0 : fx.msg1;
  const base::Bytes message =
      mode < 2 ? base::Bytes(data + 1, data + size) : Mutate(genuine, data + 1, size - 1);

  auto hs = crypto::NewHandshake(as_responder ? fx.responder : fx.initiator);
  if (!hs) std::abort();
  if (!as_responder && !hs->WriteMessage(base::AsBytes("slot"))) std::abort();
  auto read = hs->ReadMessage(message);
  if (!read) {
    if (!base::Is(read.error(), crypto::ErrHandshakeFailed)) std::abort();
    return 0;
  }
  if (!base::Equal(message, genuine)) std::abort();  // accepted a forgery
  if (base::AsText(read->payload) != "slot") std::abort();
  if (as_responder != (read->session == nullptr)) std::abort();
  return 0;
}
