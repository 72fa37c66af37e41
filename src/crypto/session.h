// The transport session a finished handshake yields: sealed datagrams with
// their counter in the clear, opened within a 64-counter replay window, so
// that loss, duplication and reordering on UDP are all tolerated while each
// datagram is accepted at most once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/constants.h"
#include "crypto/internal/cipher.h"

namespace crypto {

class SessionTestAccess;

class Session {
 public:
  // Built by the handshake's split; `send` and `recv` are keyed.
  Session(internal::cipherState send, internal::cipherState recv, base::ByteView hash);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The 8-byte counter (least significant byte first), then the ciphertext
  // and tag of `payload`. ErrNonceOverflow once the counters are exhausted.
  // Safe to call from several threads.
  [[nodiscard]] base::Result<base::Bytes> SealDatagram(base::ByteView payload);

  // The same sealed datagram written to `out`, for a payload given as
  // consecutive parts (a header and a body, say): the caller places it
  // where it is going to be sent from, with whatever framing it needs
  // around it, and nothing is allocated or assembled on the way. `out` must
  // hold SealedSize(payload size) bytes (ErrShortBuffer otherwise, with the
  // counter untouched). Returns the datagram's length.
  [[nodiscard]] base::Result<std::size_t> SealDatagramInto(std::span<std::uint8_t> out,
                                                           std::initializer_list<base::ByteView> payload);
  static constexpr std::size_t SealedSize(std::size_t payload) { return kDatagramOverhead + payload; }

  // The payload of a sealed datagram, in a new buffer. Errors:
  // "crypto: decrypt failed: short datagram" under 24 bytes, ErrReplay for a
  // stale or repeated counter, "crypto: decrypt failed: ..." when it does not
  // authenticate. A failed datagram changes nothing. Safe to call from
  // several threads, and in parallel with SealDatagram.
  [[nodiscard]] base::Result<base::Bytes> OpenDatagram(base::ByteView datagram);

  // The same with the payload written to `out` (at least datagram.size() -
  // 24 bytes, else ErrShortBuffer), so that a receiver reuses one buffer.
  // Returns the payload's length; on any error `out` holds no plaintext.
  [[nodiscard]] base::Result<std::size_t> OpenDatagramInto(base::ByteView datagram,
                                                           std::span<std::uint8_t> out);

  // The handshake hash at the split, identical on both sides.
  std::array<std::uint8_t, kHashSize> HandshakeHash() const;

 private:
  friend class SessionTestAccess;

  // muSend_ guards send_; muRecv_ guards recv_ and window_. The two are never
  // held together, so one sender and one receiver run in parallel.
  std::mutex muSend_;
  internal::cipherState send_;
  std::mutex muRecv_;
  internal::cipherState recv_;  // its own counter is unused: datagrams carry theirs
  internal::replayWindow window_;
  const base::Secret<kHashSize> hash_;  // immutable, read without a lock
};

}  // namespace crypto
