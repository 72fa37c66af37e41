// The IKpsk2 handshake state machine. Each step of a message is marked with
// its token, so that the code reads like the pattern:
//   <- s
//   -> e, es, s, ss
//   <- e, ee, se, psk
#include "crypto/noise.h"

#include "base/format.h"
#include "crypto/internal/primitives.h"

namespace crypto {
namespace {

base::Error Failed(std::string_view fmt) { return base::Errorf(fmt, ErrHandshakeFailed); }
base::Error Failed(std::string_view fmt, const base::Error& cause) {
  return base::Errorf(fmt, ErrHandshakeFailed, cause);
}

}  // namespace

base::Result<Handshake> NewHandshake(HandshakeConfig config) {
  if (config.PSK.size() != kKeySize) return ErrPSKSize;
  TRY(config.Static.complete());
  if (!config.Ephemeral.Private.empty()) TRY(config.Ephemeral.complete());

  base::ByteView premessage;
  if (config.Initiator) {
    if (config.RemoteStatic.size() != kKeySize) return ErrNoRemoteStatic;
    premessage = config.RemoteStatic;
  } else {
    if (!config.RemoteStatic.empty() && config.RemoteStatic.size() != kKeySize) return ErrRemoteStaticSize;
    premessage = config.Static.Public;
  }

  Handshake hs;
  hs.ss_.InitializeSymmetric(kProtocolName);
  hs.ss_.MixHash(config.Prologue);
  // <- s
  hs.ss_.MixHash(premessage);
  hs.initiator_ = config.Initiator;
  hs.psk_.Assign(config.PSK.view());
  if (config.Initiator) hs.rs_ = config.RemoteStatic;
  hs.static_ = std::move(config.Static);
  hs.eph_ = std::move(config.Ephemeral);
  return hs;
}

// ee, es, se, ss: MixKey(DH(own key, remote key)); the shared secret is a
// Secret and is wiped as soon as MixKey has used it.
base::Error Handshake::dhToken(Token token) {
  const bool i = initiator_;
  const KeyPair* own = nullptr;
  const base::Bytes* remote = nullptr;
  switch (token) {
    case Token::ee:
      own = &eph_;
      remote = &re_;
      break;
    case Token::es:
      own = i ? &eph_ : &static_;
      remote = i ? &rs_ : &re_;
      break;
    case Token::se:
      own = i ? &static_ : &eph_;
      remote = i ? &re_ : &rs_;
      break;
    case Token::ss:
      own = &static_;
      remote = &rs_;
      break;
    default:
      return Failed(kFmtMissingDHKey);
  }
  // The key object is set by complete() or GenerateKey; a pair without one
  // has no usable private key.
  if (own->Private.size() != kKeySize || own->key_ == nullptr || remote->size() != kKeySize) {
    return Failed(kFmtMissingDHKey);
  }
  base::Secret<kKeySize> shared;
  if (base::Error err = own->key_->DH(*remote, shared)) return Failed(kFmtHandshakeCause, err);
  return ss_.MixKey(shared.view());
}

base::Result<std::shared_ptr<Session>> Handshake::advance() {
  ++msgIdx_;
  if (msgIdx_ < kHandshakeMessages) return std::shared_ptr<Session>();
  done_ = true;
  base::Secret<kKeySize> k1;
  base::Secret<kKeySize> k2;
  ss_.Split(&k1, &k2);
  TRY_ASSIGN(internal::cipherState c1, internal::newCipher(k1.view()));
  TRY_ASSIGN(internal::cipherState c2, internal::newCipher(k2.view()));
  // The initiator sends with k1, the responder with k2.
  auto session = initiator_ ? std::make_shared<Session>(std::move(c1), std::move(c2), ss_.h.view())
                            : std::make_shared<Session>(std::move(c2), std::move(c1), ss_.h.view());
  // Nothing of the handshake's secrets is needed any more.
  ss_.ck.Clear();
  ss_.h.Clear();
  ss_.cs = internal::cipherState();
  psk_.Clear();
  eph_ = KeyPair();
  return session;
}

base::Result<HandshakeWrite> Handshake::WriteMessage(base::ByteView payload) {
  if (done_) return ErrHandshakeComplete;
  if (!ourTurn()) return ErrNotTurnToWrite;
  HandshakeWrite out;
  out.message.reserve((msgIdx_ == 0 ? kMessage0Overhead : kMessage1Overhead) + payload.size());
  for (Token token : kMessagePatterns[msgIdx_]) {
    switch (token) {
      case Token::e:
        if (eph_.Public.empty()) {
          TRY_ASSIGN(eph_, GenerateKey());
        }
        out.message.insert(out.message.end(), eph_.Public.begin(), eph_.Public.end());
        ss_.MixHash(eph_.Public);
        // With a pre-shared key in the pattern, e is also mixed into the key.
        TRY(ss_.MixKey(eph_.Public));
        break;
      case Token::s:
        TRY(ss_.EncryptAndHash(static_.Public, out.message));
        break;
      case Token::psk:
        TRY(ss_.MixKeyAndHash(psk_.view()));
        break;
      default:
        TRY(dhToken(token));
        break;
    }
  }
  TRY(ss_.EncryptAndHash(payload, out.message));
  TRY_ASSIGN(out.session, advance());
  return out;
}

base::Result<HandshakeRead> Handshake::ReadMessage(base::ByteView message) {
  if (done_) return ErrHandshakeComplete;
  if (ourTurn()) return ErrNotTurnToRead;
  base::ByteView rest = message;
  for (Token token : kMessagePatterns[msgIdx_]) {
    switch (token) {
      case Token::e:
        if (rest.size() < kKeySize) return Failed(kFmtShortEphemeral);
        re_.assign(rest.begin(), rest.begin() + kKeySize);
        rest = rest.subspan(kKeySize);
        ss_.MixHash(re_);
        if (base::Error err = ss_.MixKey(re_)) return Failed(kFmtHandshakeCause, err);
        break;
      case Token::s: {
        const std::size_t need = ss_.cs.has() ? kEncryptedStaticSize : kKeySize;
        if (rest.size() < need) return Failed(kFmtShortStatic);
        base::Bytes key;
        if (base::Error err = ss_.DecryptAndHash(rest.first(need), key)) return Failed(kFmtStaticKey, err);
        if (key.size() != kKeySize) return Failed(kFmtStaticKeyLength);
        rs_ = std::move(key);
        rest = rest.subspan(need);
        break;
      }
      case Token::psk:
        if (base::Error err = ss_.MixKeyAndHash(psk_.view())) return Failed(kFmtHandshakeCause, err);
        break;
      default:
        if (base::Error err = dhToken(token)) {
          return base::Is(err, ErrHandshakeFailed) ? err : Failed(kFmtHandshakeCause, err);
        }
        break;
    }
  }
  HandshakeRead out;
  if (base::Error err = ss_.DecryptAndHash(rest, out.payload)) return Failed(kFmtHandshakeCause, err);
  TRY_ASSIGN(out.session, advance());
  return out;
}

}  // namespace crypto
