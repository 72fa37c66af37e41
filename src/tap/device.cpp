// Validation of the adapter settings and the optional address capability.
#include "tap/device.h"

#include "base/format.h"
#include "base/text.h"
#include "net/address.h"
#include "tap/cidr.h"

namespace tap {

namespace {

bool IsASCIILetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsNameChar(char32_t c) { return IsASCIILetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

}  // namespace

base::Result<std::size_t> Device::ReadFrames(const base::Token& token, std::vector<base::Bytes>& frames) {
  TRY_ASSIGN(base::Bytes frame, ReadFrame(token));
  if (frames.empty()) frames.emplace_back();
  frames[0] = std::move(frame);
  return 1;
}

base::Error Device::WriteFrames(const base::Token& token, std::span<const base::ByteView> frames) {
  base::Error first;
  for (base::ByteView frame : frames) {
    base::Error err = WriteFrame(token, frame);
    if (!err) continue;
    if (!first) first = err;
    if (base::Is(err, ErrClosed) || token.Cancelled()) break;
  }
  return first;
}

base::Error SetCIDR(Device& device, std::string_view cidr) {
  if (auto* setter = dynamic_cast<CIDRSetter*>(&device)) return setter->SetCIDR(cidr);
  return {};
}

std::optional<std::array<std::uint8_t, 6>> HardwareAddressOf(const Device& device) {
  if (const auto* reporter = dynamic_cast<const HardwareAddressReporter*>(&device)) {
    return reporter->HardwareAddress();
  }
  return std::nullopt;
}

base::Error Config::Validate() const {
  if (Name.empty() || Name.size() > kMaxNameBytes) return ErrNameLength;
  for (std::size_t i = 0; i < Name.size();) {
    std::size_t size = 0;
    const char32_t c = base::DecodeRune(Name, i, &size);
    if (i == 0 && !IsASCIILetter(c)) return ErrNameStart;
    if (!IsNameChar(c)) return base::Errorf(kMsgNameChar, c);
    i += size;
  }

  auto prefix = net::ParsePrefix(CIDR);
  if (!prefix) return base::Errorf(kMsgCIDR, prefix.error());
  if (!prefix->ip.Is4In6OrV4()) return ErrCIDRNotIPv4;
  // Only the address is held to the tunnel subnet, as the configuration
  // does: the filter passes nothing else, so a device outside it would carry
  // no game traffic at all. The prefix length stays the user's choice.
  const net::IP ip = prefix->ip.Unmap();
  if (!InTunnelSubnet(ip.bytes().data())) return ErrCIDROutsideSubnet;

  const std::int64_t mtu = EffectiveMTU();
  if (mtu < kMinMTU || mtu > kMaxMTU) return ErrMTU;
  return {};
}

}  // namespace tap
