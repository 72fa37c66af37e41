// The Noise IKpsk2 handshake (X25519, ChaCha20-Poly1305, BLAKE2s): two
// messages that authenticate both peers' static keys, prove knowledge of the
// room's pre-shared key and yield a transport Session. The initiator knows
// the responder's static key in advance. Transport is in session.h.
//
//   initiator: NewHandshake, WriteMessage (message 0), ReadMessage (message 1) -> Session
//   responder: NewHandshake, ReadMessage (message 0), RemoteStatic to decide,
//              WriteMessage (message 1) -> Session
#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/constants.h"
#include "crypto/internal/symmetric.h"
#include "crypto/keys.h"
#include "crypto/session.h"

namespace crypto {

// What a caller supplies to start a handshake.
struct HandshakeConfig {
  bool Initiator = false;
  base::Bytes Prologue;      // both sides must give the same bytes
  base::SecretBytes PSK;     // exactly 32 bytes
  KeyPair Static;            // private key required; public derived when empty
  base::Bytes RemoteStatic;  // initiator: the responder's 32-byte key; responder: empty or 32 bytes, unused
  KeyPair Ephemeral;         // optional; generated when its public key is empty at the first "e"
};

// The result of one handshake step: the message written (or the payload
// read), and the session when this step finished the handshake.
struct HandshakeWrite {
  base::Bytes message;
  std::shared_ptr<Session> session;
};
struct HandshakeRead {
  base::Bytes payload;
  std::shared_ptr<Session> session;
};

// One handshake, driven by one caller at a time (no lock). Any error leaves
// it partly advanced: discard it and start a new one.
class Handshake {
 public:
  Handshake(Handshake&&) noexcept = default;
  Handshake& operator=(Handshake&&) noexcept = default;

  [[nodiscard]] base::Result<HandshakeWrite> WriteMessage(base::ByteView payload);
  // Reading errors wrap ErrHandshakeFailed.
  [[nodiscard]] base::Result<HandshakeRead> ReadMessage(base::ByteView message);

  // The remote static public key: known in advance by the initiator, learnt
  // from message 0 by the responder (empty before).
  base::Bytes RemoteStatic() const { return rs_; }
  // True when the next message is ours to write.
  bool ourTurn() const { return !done_ && ((msgIdx_ % 2 == 0) == initiator_); }

 private:
  friend base::Result<Handshake> NewHandshake(HandshakeConfig config);
  Handshake() = default;

  [[nodiscard]] base::Error dhToken(Token token);
  [[nodiscard]] base::Result<std::shared_ptr<Session>> advance();

  internal::symmetricState ss_;
  bool initiator_ = false;
  base::Secret<kKeySize> psk_;
  KeyPair static_;
  KeyPair eph_;
  base::Bytes rs_;
  base::Bytes re_;
  int msgIdx_ = 0;
  bool done_ = false;
};

[[nodiscard]] base::Result<Handshake> NewHandshake(HandshakeConfig config);

}  // namespace crypto
