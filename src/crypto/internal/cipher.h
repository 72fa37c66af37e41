// The Noise cipher state (a key, a 64-bit nonce counter) shared by the
// handshake and the transport session, and the replay window of the
// session's receiving side.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/constants.h"
#include "crypto/internal/primitives.h"

namespace crypto::internal {

// Without a key every operation copies its input unchanged (the handshake
// before its first MixKey). Not thread-safe; the owner serialises it.
class cipherState {
 public:
  cipherState() = default;
  cipherState(cipherState&&) noexcept = default;
  cipherState& operator=(cipherState&&) noexcept = default;

  // Installs `key` (32 bytes) with the counter back at 0.
  [[nodiscard]] base::Error InitializeKey(base::ByteView key);

  bool has() const { return has_; }
  std::uint64_t n() const { return n_; }
  void SetNonce(std::uint64_t n) { n_ = n; }

  // Output sizes of seal and open for an input of `size` bytes.
  std::size_t SealedSize(std::size_t size) const { return has_ ? size + kTagSize : size; }
  std::size_t OpenedSize(std::size_t size) const { return has_ ? size - kTagSize : size; }

  // Encrypts at the counter n into `out` (SealedSize bytes) and advances n.
  // The counter kMaxNonce is refused (ErrNonceOverflow) and n stays.
  [[nodiscard]] base::Error seal(base::ByteView ad, base::ByteView plaintext, std::uint8_t* out);
  // The same for the concatenation of `parts`, with no associated data.
  [[nodiscard]] base::Error seal(std::span<const base::ByteView> parts, std::uint8_t* out);
  // Decrypts at n into `out` (OpenedSize bytes); n advances only on success.
  [[nodiscard]] base::Error open(base::ByteView ad, base::ByteView ciphertext, std::uint8_t* out);
  // Decrypts at `counter`, leaving n alone (datagrams carry their counter).
  [[nodiscard]] base::Error openAt(std::uint64_t counter, base::ByteView ad, base::ByteView ciphertext,
                                   std::uint8_t* out);

 private:
  std::uint64_t n_ = 0;
  bool has_ = false;
  aeadBox aead_;  // holds the only copy of the key
};

// A cipher state keyed with `key` and counter 0.
[[nodiscard]] base::Result<cipherState> newCipher(base::ByteView key);

// Counters accepted so far, as a sliding window over the 64 most recent.
struct replayWindow {
  std::uint64_t max = 0;   // highest counter accepted
  std::uint64_t seen = 0;  // bit i: counter max - i was accepted
  bool init = false;       // a counter has been accepted

  // ErrReplay when `c` is older than the window or already accepted; the
  // window is not changed.
  [[nodiscard]] base::Error check(std::uint64_t c) const;
  // Marks `c` accepted; call only after check(c) passed and the datagram
  // authenticated, so that forgeries never move the window.
  void record(std::uint64_t c);
};

}  // namespace crypto::internal
