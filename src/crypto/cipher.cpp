// Cipher state operations and the replay window rules.
#include <cstring>

#include "crypto/internal/cipher.h"

namespace crypto::internal {

// Encrypts and decrypts under a running counter and decides which received counters are still
// acceptable. A keyed state turns its counter into the nonce of each AEAD call and steps it
// forward only after success. For datagrams that carry their own counter, the order is check,
// openAt, record, so the window moves only for data that authenticated.
base::Error cipherState::InitializeKey(base::ByteView key) {
  // Marked keyed even if installing fails: the box is then empty and every
  // seal fails, where an unkeyed state would pass plaintext through.
  has_ = true;
  n_ = 0;
  return aead_.SetKey(key);
}

base::Error cipherState::seal(base::ByteView ad, base::ByteView plaintext, std::uint8_t* out) {
  if (!has_) {
    if (!plaintext.empty()) std::memcpy(out, plaintext.data(), plaintext.size());
    return {};
  }
  if (n_ == kMaxNonce) return ErrNonceOverflow;
  const auto nonce = CounterNonce(n_);
  TRY(aead_.Seal(nonce.data(), ad, plaintext, out));
  ++n_;
  return {};
}

base::Error cipherState::seal(std::span<const base::ByteView> parts, std::uint8_t* out) {
  if (!has_) {
    for (base::ByteView part : parts) {
      if (!part.empty())
        out = static_cast<std::uint8_t*>(std::memcpy(out, part.data(), part.size())) + part.size();
    }
    return {};
  }
  if (n_ == kMaxNonce) return ErrNonceOverflow;
  const auto nonce = CounterNonce(n_);
  TRY(aead_.Seal(nonce.data(), parts, out));
  ++n_;
  return {};
}

base::Error cipherState::open(base::ByteView ad, base::ByteView ciphertext, std::uint8_t* out) {
  TRY(openAt(n_, ad, ciphertext, out));
  if (has_) ++n_;
  return {};
}

base::Error cipherState::openAt(std::uint64_t counter, base::ByteView ad, base::ByteView ciphertext,
                                std::uint8_t* out) {
  if (!has_) {
    if (!ciphertext.empty()) std::memcpy(out, ciphertext.data(), ciphertext.size());
    return {};
  }
  const auto nonce = CounterNonce(counter);
  return aead_.Open(nonce.data(), ad, ciphertext, out);
}

base::Result<cipherState> newCipher(base::ByteView key) {
  cipherState cs;
  TRY(cs.InitializeKey(key));
  return cs;
}

base::Error replayWindow::check(std::uint64_t c) const {
  if (!init || c > max) return {};
  // Cannot underflow, since c <= max here. With max 100, counter 97 has age 3 and tests bit 3,
  // while counter 36 has age 64 and is refused.
  const std::uint64_t age = max - c;
  if (age >= kReplayWindowSize) return ErrReplay;
  if ((seen >> age) & 1) return ErrReplay;
  return {};
}

void replayWindow::record(std::uint64_t c) {
  if (!init) {
    init = true;
    max = c;
    seen = 1;
    return;
  }
  if (c > max) {
    const std::uint64_t shift = c - max;
    // Shifting a 64-bit value by 64 or more is undefined, so a longer jump clears the history.
    // Going from 10 to 13 moves the bit of 10 to position 3.
    seen = shift >= kReplayWindowSize ? 0 : seen << shift;
    seen |= 1;
    max = c;
    return;
  }
  // A passed check keeps this shift below 64.
  seen |= std::uint64_t{1} << (max - c);
}

}  // namespace crypto::internal
