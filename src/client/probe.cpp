// The direct probe's layout and authenticator.
#include "client/internal/probe.h"

#include <algorithm>

namespace client {

// Keeps only the leading bytes of the HMAC that fit a ProbeMAC. Sealing and opening both go
// through here, so a change to the label or the cut breaks probes exchanged with peers that lack
// it.
ProbeMAC directProbeMAC(const crypto::HmacSha256Key& room_key, base::ByteView data) {
  const crypto::Sha256Digest sum = room_key.Sum({base::AsBytes(kProbeMACLabel), data});
  ProbeMAC mac{};
  std::copy_n(sum.begin(), mac.size(), mac.begin());
  return mac;
}

base::Bytes sealDirectProbe(std::uint8_t type, std::uint64_t nonce, const crypto::HmacSha256Key& room_key,
                            const Key32& sender) {
  base::Bytes out(kDirectProbeSize);
  out[0] = type;
  std::copy(sender.begin(), sender.end(), out.begin() + 1);
  base::PutU64BE(out.data() + kProbeNonceOffset, nonce);
  // The MAC covers just the bytes in front of its own offset, so those must be final by now.
  const ProbeMAC mac = directProbeMAC(room_key, base::ByteView(out).first(kProbeMACOffset));
  std::copy(mac.begin(), mac.end(), out.begin() + kProbeMACOffset);
  return out;
}

std::optional<DirectProbe> openDirectProbe(base::ByteView datagram, const crypto::HmacSha256Key& room_key) {
  // The exact size keeps every fixed offset below in bounds.
  if (datagram.size() != kDirectProbeSize) return std::nullopt;
  const std::uint8_t type = datagram[0];
  if (type != kDirectProbeRequest && type != kDirectProbeReply) return std::nullopt;
  const ProbeMAC want = directProbeMAC(room_key, datagram.first(kProbeMACOffset));
  // Differences gather over the whole MAC with no early exit, so timing does not tell how many
  // bytes matched; 0x41 against 0x43 leaves 0x02, and later equal bytes cannot clear it.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kProbeMACSize; ++i) diff |= want[i] ^ datagram[kProbeMACOffset + i];
  if (diff != 0) return std::nullopt;
  DirectProbe probe;
  probe.type = type;
  probe.nonce = base::U64BE(datagram.data() + kProbeNonceOffset);
  std::copy_n(datagram.begin() + 1, kKeySize, probe.sender.begin());
  return probe;
}

}  // namespace client
