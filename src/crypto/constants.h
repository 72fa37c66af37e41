// Sizes, names and fixed texts of the cryptography subsystem: X25519 keys,
// the Noise IKpsk2 handshake and the sealed datagrams of a transport session.
// Everything a peer must agree on byte for byte is defined here once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/error.h"

namespace crypto {

// Primitive sizes.
inline constexpr std::size_t kKeySize = 32;        // X25519 keys, cipher keys, pre-shared key
inline constexpr std::size_t kHashSize = 32;       // BLAKE2s-256 output
inline constexpr std::size_t kHashBlockSize = 64;  // BLAKE2s block, the HMAC block length
inline constexpr std::size_t kTagSize = 16;        // Poly1305 tag
inline constexpr std::size_t kNonceSize = 12;      // 4 zero bytes, then the 64-bit counter (LE)
inline constexpr std::size_t kNoncePrefixSize = kNonceSize - 8;

// The counter value that is never used: a cipher state that reaches it is
// exhausted, so a counter can never wrap around to an already used nonce.
inline constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();

// Handshake. Both peers must use the same protocol name: it seeds the hash.
inline constexpr std::string_view kProtocolName = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr int kHandshakeMessages = 2;
// Tokens of the message patterns, with their codes.
enum class Token : std::uint8_t { e = 0, s = 1, ee = 2, es = 3, se = 4, ss = 5, psk = 6 };
inline constexpr std::size_t kTokensPerMessage = 4;
// The pre-message (the responder's static key, known to both) is mixed in by
// NewHandshake; these are messages 0 (initiator) and 1 (responder).
inline constexpr Token kMessagePatterns[kHandshakeMessages][kTokensPerMessage] = {
    {Token::e, Token::es, Token::s, Token::ss},
    {Token::e, Token::ee, Token::se, Token::psk},
};
inline constexpr std::size_t kEncryptedStaticSize = kKeySize + kTagSize;  // 48
// Message sizes without the payload: e, s (encrypted), payload tag; e, payload tag.
inline constexpr std::size_t kMessage0Overhead = kKeySize + kEncryptedStaticSize + kTagSize;  // 96
inline constexpr std::size_t kMessage1Overhead = kKeySize + kTagSize;                         // 48

// Sealed datagrams: an 8-byte little-endian counter, then ciphertext and tag.
inline constexpr std::size_t kCounterSize = 8;
inline constexpr std::size_t kDatagramOverhead = kCounterSize + kTagSize;  // 24
// How many of the most recent counters the replay window remembers.
inline constexpr std::uint64_t kReplayWindowSize = 64;

// Errors other subsystems compare by identity.
inline constexpr base::ErrorCode ErrHandshakeFailed{"crypto: handshake failed"};
inline constexpr base::ErrorCode ErrDecryptFailed{"crypto: decrypt failed"};
inline constexpr base::ErrorCode ErrReplay{"crypto: replayed or stale datagram"};

// Errors of keys and handshake set-up.
inline constexpr base::ErrorCode ErrPrivateKeySize{"crypto: private key must be 32 bytes"};
inline constexpr base::ErrorCode ErrPublicKeySize{"crypto: public key must be 32 bytes"};
inline constexpr base::ErrorCode ErrPublicKeyMismatch{"crypto: public key does not match private key"};
inline constexpr base::ErrorCode ErrPSKSize{"crypto: psk must be 32 bytes"};
inline constexpr base::ErrorCode ErrNoRemoteStatic{
    "crypto: initiator requires the responder static public key"};
inline constexpr base::ErrorCode ErrRemoteStaticSize{"crypto: remote static public key must be 32 bytes"};
inline constexpr base::ErrorCode ErrHandshakeComplete{"crypto: handshake complete"};
inline constexpr base::ErrorCode ErrNotTurnToWrite{"crypto: not this peer's turn to write"};
inline constexpr base::ErrorCode ErrNotTurnToRead{"crypto: not this peer's turn to read"};
inline constexpr base::ErrorCode ErrNonceOverflow{"crypto: nonce overflow"};
// A caller's buffer cannot hold what a sealing or opening writes.
inline constexpr base::ErrorCode ErrShortBuffer{"crypto: output buffer too small"};

// Errors of the primitives, shown inside the errors above.
inline constexpr base::ErrorCode ErrLowOrderPoint{"x25519: low-order point"};
inline constexpr base::ErrorCode ErrX25519{"x25519: key operation failed"};
inline constexpr base::ErrorCode ErrAuthFailed{"chacha20-poly1305: message authentication failed"};
inline constexpr base::ErrorCode ErrCipher{"chacha20-poly1305: cipher operation failed"};

// Formats of wrapped errors ("%w" is the value named in each comment).
inline constexpr std::string_view kFmtGenerateKey = "crypto: generate key: %w";  // the cause
inline constexpr std::string_view kFmtPrivateKey = "crypto: private key: %w";    // the cause
// ErrHandshakeFailed:
inline constexpr std::string_view kFmtShortEphemeral = "%w: short ephemeral";
inline constexpr std::string_view kFmtShortStatic = "%w: short static key";
inline constexpr std::string_view kFmtStaticKey = "%w: static key: %v";
inline constexpr std::string_view kFmtStaticKeyLength = "%w: static key length";
inline constexpr std::string_view kFmtMissingDHKey = "%w: missing dh key";
inline constexpr std::string_view kFmtHandshakeCause = "%w: %v";
// ErrDecryptFailed:
inline constexpr std::string_view kFmtShortDatagram = "%w: short datagram";
inline constexpr std::string_view kFmtDecryptCause = "%w: %v";

}  // namespace crypto
