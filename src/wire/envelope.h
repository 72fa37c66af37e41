// The authenticated envelope around every datagram exchanged with the
// rendezvous service: a 6-byte header, the payload and a 16-byte truncated
// HMAC-SHA256 keyed by the room's server label. Only framing and
// authentication live here; what the payloads mean is in messages.h.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/hash.h"
#include "wire/constants.h"

namespace wire {

// Seals `payload` into a new envelope of exactly payload + 22 bytes (one
// allocation). A payload over kMaxPayload bytes is refused with
// ErrPayloadTooLarge: the length field could not describe it.
[[nodiscard]] base::Result<base::Bytes> Seal(std::uint8_t service, std::uint8_t type, base::ByteView payload,
                                             base::ByteView mac_key);

// The same, with the payload given as consecutive parts (for example a
// token, an identifier and data), so that a body never has to be assembled
// in a buffer of its own before it is sealed.
[[nodiscard]] base::Result<base::Bytes> Seal(std::uint8_t service, std::uint8_t type,
                                             std::initializer_list<base::ByteView> payload_parts,
                                             base::ByteView mac_key);

// The same with the MAC keyed once (a room's label keys every envelope of
// the room): no key set-up per datagram.
[[nodiscard]] base::Result<base::Bytes> Seal(std::uint8_t service, std::uint8_t type,
                                             std::initializer_list<base::ByteView> payload_parts,
                                             const crypto::HmacSha256Key& mac_key);

// Seals an envelope around a payload that already sits at
// buf[kHeaderSize, buf.size() - kMACSize): the header goes in front of it
// and the MAC after it, so a caller that leaves that room around what it
// builds never copies the payload. ErrShortDatagram when `buf` has no room
// for the envelope, ErrPayloadTooLarge as Seal.
[[nodiscard]] base::Error SealInPlace(std::uint8_t service, std::uint8_t type, std::span<std::uint8_t> buf,
                                      const crypto::HmacSha256Key& mac_key);

// An opened envelope. `payload` points into the datagram that was opened
// and is valid only as long as that buffer is left alone.
struct Message {
  std::uint8_t type = 0;
  base::ByteView payload;
};

// Checks framing and MAC of `datagram` for the expected service byte:
// ErrShortDatagram, ErrBadHeader or ErrBadMAC, none of which allocates, so
// that a flood of forged datagrams costs no more than the MAC.
[[nodiscard]] base::Result<Message> Open(std::uint8_t service, base::ByteView datagram,
                                         base::ByteView mac_key);
[[nodiscard]] base::Result<Message> Open(std::uint8_t service, base::ByteView datagram,
                                         const crypto::HmacSha256Key& mac_key);

}  // namespace wire
