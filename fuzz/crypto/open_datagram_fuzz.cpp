// Drives OpenDatagram two ways. Mode 0: the input is a datagram for a session
// whose peer never sealed anything, so every input must be refused. Mode 1:
// the input is a script of genuine (or tampered) datagrams at chosen
// counters, and each verdict is compared with a plain model of the replay
// rules (a set of accepted counters instead of a bit mask).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "crypto/session.h"

namespace crypto {
// Sets the sending counter directly (the same friend the unit tests use).
class SessionTestAccess {
 public:
  static void SetSendCounter(Session& s, std::uint64_t n) {
    std::lock_guard lock(s.muSend_);
    s.send_.SetNonce(n);
  }
};
}  // namespace crypto

namespace {

using crypto::Session;

constexpr std::uint64_t kMax = ~std::uint64_t{0};

crypto::internal::cipherState Cipher(std::uint8_t seed) {
  auto c = crypto::internal::newCipher(base::Bytes(32, seed));
  if (!c) std::abort();
  return std::move(*c);
}

// Two ends of one session, keyed directly (no handshake needed per input).
struct Ends {
  std::unique_ptr<Session> a, b;
  Ends() {
    const base::Bytes hash(32, 0);
    a = std::make_unique<Session>(Cipher(1), Cipher(2), hash);
    b = std::make_unique<Session>(Cipher(2), Cipher(1), hash);
  }
};

struct Model {
  bool init = false;
  std::uint64_t max = 0;
  std::set<std::uint64_t> accepted;

  bool Accepts(std::uint64_t c) const {
    if (!init || c > max) return true;
    return max - c < crypto::kReplayWindowSize && accepted.count(c) == 0;
  }
  void Record(std::uint64_t c) {
    if (!init || c > max) max = c;
    init = true;
    accepted.insert(c);
  }
};

void OpenRaw(const std::uint8_t* data, std::size_t size) {
  static Ends ends;  // nothing is ever sealed on this pair
  auto opened = ends.b->OpenDatagram(base::ByteView(data, size));
  if (opened) std::abort();  // a forgery was accepted
  const base::Error& err = opened.error();
  if (!base::Is(err, crypto::ErrDecryptFailed) && !err.Same(crypto::ErrReplay)) std::abort();
}

// Each step is 3 bytes: flags (bit 0: tamper with the datagram; bit 1: jump
// near the end of the counter space) and a signed 16-bit offset from the
// highest counter accepted so far.
void RunScript(const std::uint8_t* data, std::size_t size) {
  Ends ends;
  Model model;
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    const std::uint8_t flags = data[i];
    const auto offset = static_cast<std::int16_t>(data[i + 1] | data[i + 2] << 8);
    const std::uint64_t base_counter = (flags & 2) ? kMax - 300 : model.max;
    const std::uint64_t c = base_counter + static_cast<std::uint64_t>(static_cast<std::int64_t>(offset));
    crypto::SessionTestAccess::SetSendCounter(*ends.a, c);
    const base::ByteView payload(data + i, 3);
    auto sealed = ends.a->SealDatagram(payload);
    if (c == kMax) {
      if (sealed || !sealed.error().Same(crypto::ErrNonceOverflow)) std::abort();
      continue;
    }
    if (!sealed || base::U64LE(sealed->data()) != c) std::abort();
    const bool tamper = flags & 1;
    if (tamper) (*sealed)[sealed->size() - 1 - flags % 16] ^= 0x20;
    auto opened = ends.b->OpenDatagram(*sealed);
    const bool accepts = model.Accepts(c);
    if (!accepts) {
      if (opened || !opened.error().Same(crypto::ErrReplay)) std::abort();
    } else if (tamper) {
      if (opened || !base::Is(opened.error(), crypto::ErrDecryptFailed)) std::abort();
    } else {
      if (!opened || !base::Equal(*opened, payload)) std::abort();
      model.Record(c);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    OpenRaw(data + 1, size - 1);
  } else {
    RunScript(data + 1, size - 1);
  }
  return 0;
}
