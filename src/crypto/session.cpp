// Sealing and opening of transport datagrams. The Into forms allocate
// nothing, the others exactly one buffer (their result); the error values
// of rejected datagrams are built once, so a flood of forgeries costs no
// allocations beyond the attempt.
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
  base::Bytes out(SealedSize(payload.size()));
  TRY(SealDatagramInto(out, {payload}));
  return out;
}

base::Result<std::size_t> Session::SealDatagramInto(std::span<std::uint8_t> out,
                                                    std::initializer_list<base::ByteView> payload) {
  std::size_t size = 0;
  for (base::ByteView part : payload) size += part.size();
  const std::size_t sealed = SealedSize(size);
  if (out.size() < sealed) return ErrShortBuffer;
  std::lock_guard lock(muSend_);
  const std::uint64_t c = send_.n();
  // seal() refuses kMaxNonce itself; checked here too so that the failure
  // never depends on the cipher state having a key.
  if (c == kMaxNonce) return ErrNonceOverflow;
  base::PutU64LE(out.data(), c);
  TRY(send_.seal(std::span<const base::ByteView>(payload.begin(), payload.size()),
                 out.data() + kCounterSize));
  return sealed;
}

base::Result<base::Bytes> Session::OpenDatagram(base::ByteView datagram) {
  if (datagram.size() < kDatagramOverhead) return ShortDatagramError();
  base::Bytes out(datagram.size() - kDatagramOverhead);
  TRY(OpenDatagramInto(datagram, out));
  return out;
}

base::Result<std::size_t> Session::OpenDatagramInto(base::ByteView datagram, std::span<std::uint8_t> out) {
  if (datagram.size() < kDatagramOverhead) return ShortDatagramError();
  const std::size_t size = datagram.size() - kDatagramOverhead;
  if (out.size() < size) return ErrShortBuffer;
  const std::uint64_t c = base::U64LE(datagram.data());
  const base::ByteView sealed = datagram.subspan(kCounterSize);
  std::lock_guard lock(muRecv_);
  TRY(window_.check(c));
  if (base::Error err = recv_.openAt(c, {}, sealed, out.data())) {
    if (base::Is(err, ErrAuthFailed)) return AuthFailedError();
    return base::Errorf(kFmtDecryptCause, ErrDecryptFailed, err);
  }
  window_.record(c);
  return size;
}

std::array<std::uint8_t, kHashSize> Session::HandshakeHash() const {
  std::array<std::uint8_t, kHashSize> out{};
  for (std::size_t i = 0; i < kHashSize; ++i) out[i] = hash_[i];
  return out;
}

}  // namespace crypto
