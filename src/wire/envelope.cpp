// Envelope sealing and opening. The MAC is HMAC-SHA256 over header and
// payload in one contiguous run, so each side computes it in one pass with
// no copy; long-lived callers key it once per room (crypto::HmacSha256Key).
#include "wire/envelope.h"

#include <algorithm>

#include "crypto/hash.h"

namespace wire {
namespace {

void PutHeader(std::uint8_t* p, std::uint8_t service, std::uint8_t type, std::size_t length) {
  p[0] = service;
  p[1] = kVersion;
  p[2] = type;
  p[3] = kReserved;
  base::PutU16BE(p + 4, static_cast<std::uint16_t>(length));
}

// Appends the MAC over buf[0, n) at buf + n.
void PutMAC(std::uint8_t* buf, std::size_t n, const crypto::HmacSha256Key& mac_key) {
  const crypto::Sha256Digest mac = mac_key.Sum(base::ByteView(buf, n));
  std::copy_n(mac.begin(), kMACSize, buf + n);
}

}  // namespace

base::Result<base::Bytes> Seal(std::uint8_t service, std::uint8_t type, base::ByteView payload,
                               base::ByteView mac_key) {
  return Seal(service, type, {payload}, crypto::HmacSha256Key(mac_key));
}

base::Result<base::Bytes> Seal(std::uint8_t service, std::uint8_t type,
                               std::initializer_list<base::ByteView> payload_parts, base::ByteView mac_key) {
  return Seal(service, type, payload_parts, crypto::HmacSha256Key(mac_key));
}

base::Result<base::Bytes> Seal(std::uint8_t service, std::uint8_t type,
                               std::initializer_list<base::ByteView> payload_parts,
                               const crypto::HmacSha256Key& mac_key) {
  std::size_t length = 0;
  for (base::ByteView part : payload_parts) {
    // Checked part by part so that the sum cannot wrap around.
    if (part.size() > kMaxPayload - length) return ErrPayloadTooLarge;
    length += part.size();
  }
  base::Bytes out(kHeaderSize + length + kMACSize);
  PutHeader(out.data(), service, type, length);
  std::uint8_t* p = out.data() + kHeaderSize;
  for (base::ByteView part : payload_parts) {
    if (!part.empty()) p = std::copy(part.begin(), part.end(), p);
  }
  PutMAC(out.data(), kHeaderSize + length, mac_key);
  return out;
}

base::Error SealInPlace(std::uint8_t service, std::uint8_t type, std::span<std::uint8_t> buf,
                        const crypto::HmacSha256Key& mac_key) {
  if (buf.size() < kEnvelopeOverhead) return ErrShortDatagram;
  const std::size_t length = buf.size() - kEnvelopeOverhead;
  if (length > kMaxPayload) return ErrPayloadTooLarge;
  PutHeader(buf.data(), service, type, length);
  PutMAC(buf.data(), kHeaderSize + length, mac_key);
  return {};
}

base::Result<Message> Open(std::uint8_t service, base::ByteView datagram, base::ByteView mac_key) {
  return Open(service, datagram, crypto::HmacSha256Key(mac_key));
}

base::Result<Message> Open(std::uint8_t service, base::ByteView datagram,
                           const crypto::HmacSha256Key& mac_key) {
  if (datagram.size() < kEnvelopeOverhead) return ErrShortDatagram;
  const std::size_t length = base::U16BE(datagram.data() + 4);
  if (datagram[0] != service || datagram[1] != kVersion || datagram[3] != kReserved ||
      datagram.size() != length + kEnvelopeOverhead) {
    return ErrBadHeader;
  }
  const std::size_t signed_size = kHeaderSize + length;
  const crypto::Sha256Digest want = mac_key.Sum(datagram.first(signed_size));
  // Every byte pair is compared before deciding, so the time taken does not
  // tell a forger how many leading MAC bytes were right.
  if (!base::ConstantTimeEqual(base::ByteView(want.data(), kMACSize),
                               datagram.subspan(signed_size, kMACSize))) {
    return ErrBadMAC;
  }
  return Message{datagram[2], datagram.subspan(kHeaderSize, length)};
}

}  // namespace wire
