// Sealing and opening of transport datagrams. Each call allocates exactly
// one buffer, its result; the error values of rejected datagrams are built
// once, so a flood of forgeries costs no allocations beyond the attempt.
#include "crypto/session.h"

#include "base/format.h"

namespace crypto {
namespace {

const base::Error& ShortDatagramError() {
  static const base::Error err = base::Errorf(kFmtShortDatagram, ErrDecryptFailed);
  return err;
}

const base::Error& AuthFailedError() {
  static const base::Error err = base::Errorf(kFmtDecryptCause, ErrDecryptFailed, ErrAuthFailed);
  return err;
}

}  // namespace

Session::Session(internal::cipherState send, internal::cipherState recv, base::ByteView hash)
    : send_(std::move(send)), recv_(std::move(recv)), hash_(hash) {}

base::Result<base::Bytes> Session::SealDatagram(base::ByteView payload) {
  base::Bytes out(kDatagramOverhead + payload.size());
  std::lock_guard lock(muSend_);
  const std::uint64_t c = send_.n();
  // seal() refuses kMaxNonce itself; checked here too so that the failure
  // never depends on the cipher state having a key.
  if (c == kMaxNonce) return ErrNonceOverflow;
  base::PutU64LE(out.data(), c);
  TRY(send_.seal({}, payload, out.data() + kCounterSize));
  return out;
}

base::Result<base::Bytes> Session::OpenDatagram(base::ByteView datagram) {
  if (datagram.size() < kDatagramOverhead) return ShortDatagramError();
  const std::uint64_t c = base::U64LE(datagram.data());
  const base::ByteView sealed = datagram.subspan(kCounterSize);
  std::lock_guard lock(muRecv_);
  TRY(window_.check(c));
  base::Bytes out(sealed.size() - kTagSize);
  if (base::Error err = recv_.openAt(c, {}, sealed, out.data())) {
    if (base::Is(err, ErrAuthFailed)) return AuthFailedError();
    return base::Errorf(kFmtDecryptCause, ErrDecryptFailed, err);
  }
  window_.record(c);
  return out;
}

std::array<std::uint8_t, kHashSize> Session::HandshakeHash() const {
  std::array<std::uint8_t, kHashSize> out{};
  for (std::size_t i = 0; i < kHashSize; ++i) out[i] = hash_[i];
  return out;
}

}  // namespace crypto
