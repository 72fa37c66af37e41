// The pure pieces: payload layout, roster clean-up, roles, labels, slots and
// reconnection delays. No locks, no I/O.
#include "client/internal/payload.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "base/format.h"
#include "base/text.h"
#include "tap/cidr.h"

namespace client {

// Type at byte 0, seq at 1 to 4 and time at 5 to 12: 13 bytes, the offsets unmarshalFrame reads
// back.
std::array<std::uint8_t, kPayloadHeaderSize> frameHeader(std::uint8_t type, std::uint32_t seq,
                                                         std::int64_t time) {
  std::array<std::uint8_t, kPayloadHeaderSize> h{};
  h[0] = type;
  base::PutU32BE(h.data() + 1, seq);
  base::PutU64BE(h.data() + 5, static_cast<std::uint64_t>(time));
  return h;
}

base::Bytes marshalFrame(std::uint8_t type, std::uint32_t seq, std::int64_t time, base::ByteView body) {
  base::Bytes out(kPayloadHeaderSize + body.size());
  // Taking the header from frameHeader keeps this form byte for byte equal to one sent as two
  // parts.
  const auto header = frameHeader(type, seq, time);
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(body.begin(), body.end(), out.begin() + kPayloadHeaderSize);
  return out;
}

std::optional<FrameView> unmarshalFrame(base::ByteView plain) {
  // Exactly 13 bytes is accepted and gives an empty body.
  if (plain.size() < kPayloadHeaderSize) return std::nullopt;
  FrameView f;
  f.type = plain[0];
  f.seq = base::U32BE(plain.data() + 1);
  f.time = static_cast<std::int64_t>(base::U64BE(plain.data() + 5));
  f.body = plain.subspan(kPayloadHeaderSize);
  return f;
}

base::Bytes meshEnvelope(std::uint8_t type, const Key32& sender, base::ByteView body) {
  base::Bytes out(kMeshHeaderSize + body.size());
  out[0] = type;
  std::copy(sender.begin(), sender.end(), out.begin() + 1);
  std::copy(body.begin(), body.end(), out.begin() + kMeshHeaderSize);
  return out;
}

std::vector<wire::Peer> dedupeRoster(const std::vector<wire::Peer>& peers) {
  std::vector<wire::Peer> out;
  // Maps a key to its position in `out`; positions stay right when push_back reallocates, where
  // pointers would not.
  std::unordered_map<std::string, std::size_t> index;
  for (const wire::Peer& p : peers) {
    // wire::PublicKey is fixed at 32 bytes, so only the all-zero key can be
    // invalid here.
    if (std::all_of(p.Key.begin(), p.Key.end(), [](std::uint8_t b) { return b == 0; })) continue;
    std::string k(p.Key.begin(), p.Key.end());
    auto it = index.find(k);
    if (it == index.end()) {
      // The size is read before push_back, so it is the index the new peer is about to take.
      index.emplace(std::move(k), out.size());
      out.push_back(p);
    } else {
      // Overwriting in place keeps the first position: A1, B1, A2 becomes A2, B1.
      out[it->second] = p;
    }
  }
  return out;
}

// An empty or unknown role falls through to the key comparison. With two different keys and no
// roles, exactly one side gets true; equal keys give false on both.
bool decideInitiator(std::string_view role, const Key32& local, const Key32& remote) {
  const std::string_view trimmed = base::TrimSpace(role);
  if (base::EqualFoldAscii(trimmed, kRoleInitiator)) return true;
  if (base::EqualFoldAscii(trimmed, kRoleResponder)) return false;
  return keySortsFirst(local, remote);
}

bool configuredResponder(std::string_view role) {
  return base::EqualFoldAscii(base::TrimSpace(role), kRoleResponder);
}

std::string pubHex(const Key32& key) { return base::HexEncode(base::ByteView(key.data(), kLabelBytes)); }

bool usableUDPAddr(const std::optional<net::UDPAddr>& addr) {
  return addr && addr->port > 0 && addr->ip.valid() && !addr->ip.IsUnspecified();
}

base::Duration reconnectBackoff(int attempt) {
  // Attempts below 1 use the first delay and those past the table the last: attempt 3 reads index
  // 2 (6 s), attempt 9 waits 8 s.
  const int n = std::clamp(attempt, 1, static_cast<int>(kReconnectBackoff.size()));
  return kReconnectBackoff[static_cast<std::size_t>(n - 1)];
}

int slotFromRoster(bool created, const wire::Roster& roster) {
  if (created) return kMinSlot;
  const auto others = static_cast<std::int64_t>(dedupeRoster(roster.Peers).size());
  // Three distinct valid keys give slot 4; an empty roster gives 2, since slot 1 belongs to the
  // creator.
  return static_cast<int>(std::clamp<std::int64_t>(others + 1, kMinJoinerSlot, kMaxSlot));
}

// The parameter shares its name with the namespace, but lookup before `::` ignores variables, so
// base::Format still resolves.
std::string slotCIDR(std::string_view base, int slot) {
  slot = std::clamp(slot, kMinSlot, kMaxSlot);
  auto prefix = net::ParsePrefix(base);
  if (!prefix || !prefix->ip.Is4In6OrV4()) return base::Format(kFallbackSlotCIDR, slot);
  const net::IP ip = prefix->ip.Unmap();
  const base::ByteView b = ip.bytes();
  int bits = prefix->bits;
  // A mapped form counts its prefix over 128 bits; the IPv4 text needs it
  // over 32.
  if (prefix->ip.is_v6()) bits = std::max(0, bits - 96);
  const net::IP moved = net::IP::V4(b[0], b[1], b[2], static_cast<std::uint8_t>(slot));
  return base::Format("%s/%d", moved.ToString(), bits);
}

std::array<std::uint8_t, kSlotPayloadSize> slotPayload(int slot, bool established) {
  const bool in_range = slot >= kMinSlot && slot <= kMaxSlot;
  return {static_cast<std::uint8_t>(in_range ? slot : kMinSlot),
          static_cast<std::uint8_t>(established ? 1 : 0)};
}

// The slot is narrowed to one byte without a range check, unlike in slotPayload, so the caller
// must pass a valid one.
std::array<std::uint8_t, kSlotPayloadSize> fixedSlotPayload(int slot) {
  return {static_cast<std::uint8_t>(slot), kSlotFixedFlag};
}

std::optional<std::array<std::uint8_t, 4>> cidrIPv4(std::string_view cidr) {
  auto prefix = net::ParsePrefix(cidr);
  if (!prefix || !prefix->ip.Is4In6OrV4()) return std::nullopt;
  const net::IP ip = prefix->ip.Unmap();
  const base::ByteView b = ip.bytes();
  if (b.size() != 4) return std::nullopt;
  return std::array<std::uint8_t, 4>{b[0], b[1], b[2], b[3]};
}

// 0 covers text that is not an IPv4 CIDR, an address outside the subnet, and a last byte of 0 or
// 255.
int fixedAddressSlot(std::string_view cidr) {
  const auto ip = cidrIPv4(cidr);
  if (!ip || !tap::InTunnelSubnet(*ip)) return 0;
  const int last = (*ip)[3];
  return last >= kMinSlot && last <= kMaxSlot ? last : 0;
}

std::int64_t durToMs(base::Duration d) {
  if (d <= base::Duration::zero()) return 0;
  // duration_cast truncates, so adding half a millisecond first rounds: 1.5 ms gives 2 and 1.4 ms
  // gives 1. A value of 0.2 ms truncates to 0 and is raised to 1 below.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d + std::chrono::microseconds(500));
  return std::max<std::int64_t>(1, ms.count());
}

std::string peerLabel(int slot, std::string_view pub_hex) {
  if (slot > 0) return base::Format(kSlotLabel, slot);
  // substr from position 0 accepts a shorter label and takes what is there.
  std::string digits(pub_hex.substr(0, kKeyLabelDigits));
  // Only ASCII a to z change, whatever the locale: "3fa9" becomes "3FA9".
  std::transform(digits.begin(), digits.end(), digits.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return std::string(kKeyLabelPrefix) + digits;
}

// Reads the wall clock, which can be set back, so a later call may return a smaller value.
std::int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace client
