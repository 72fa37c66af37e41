// Message bodies of the rendezvous protocol. Every length read from the wire
// is checked against what is left before it is used.
#include "wire/messages.h"

#include <algorithm>

#include "base/format.h"

namespace wire {
namespace {

// Converts between the byte bodies inside envelopes and typed structs, in pairs of a builder and a
// parser. Parsers walk the body with an offset or fixed positions, compare sizes before copying,
// and hand back arrays and byte strings of their own. parseAddr and AppendAddr handle the
// variable-length address that rosters and bind-OK bodies embed, so what follows an address is
// found through the size parseAddr reports. Requests other than create carry RoomID of the label
// in place of the label itself. No state is kept between calls.
template <std::size_t N>
std::array<std::uint8_t, N> CopyArray(const std::uint8_t* p) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(p, N, out.begin());
  return out;
}

template <std::size_t N>
void Append(base::Bytes* out, const std::array<std::uint8_t, N>& a) {
  out->insert(out->end(), a.begin(), a.end());
}

// Returns 0 for an unknown family, which parseAddr turns into an error before it computes any size
// from it.
std::size_t AddressBytes(std::uint8_t family) {
  switch (family) {
    case kFamilyV4:
      return 4;
    case kFamilyV6:
      return 16;
    default:
      return 0;
  }
}

}  // namespace

// Bytes after the address are left alone, so callers can pass the whole rest of a body and advance
// by `size`. The family is judged before the length: a lone byte with an unknown family yields
// ErrBadAddressFamily, not ErrShortDatagram.
base::Result<ParsedAddr> parseAddr(base::ByteView b) {
  if (b.empty()) return ErrShortDatagram;
  const std::size_t ip_size = AddressBytes(b[0]);
  if (ip_size == 0)
    return base::Error::Wrap(base::Format(kFormatBadAddressFamily, b[0]), ErrBadAddressFamily);
  // For IPv4 this is 1 + 4 + 2 = 7, for IPv6 1 + 16 + 2 = 19.
  const std::size_t size = 1 + ip_size + kPortSize;
  if (b.size() < size) return ErrShortDatagram;
  ParsedAddr out;
  out.addr.ip = net::IP::FromBytes(b.subspan(1, ip_size));
  out.addr.port = base::U16BE(b.data() + 1 + ip_size);
  out.size = size;
  return out;
}

std::size_t EncodedAddrSize(const net::UDPAddr& addr) {
  if (addr.ip.is_v4()) return kAddrV4Size;
  if (addr.ip.is_v6()) return kAddrV6Size;
  return 0;
}

base::Error AppendAddr(base::Bytes* out, const net::UDPAddr& addr) {
  // Tested before the first push_back, so a refused address leaves `out` unchanged.
  if (!addr.ip.valid()) return ErrNoAddress;
  out->push_back(addr.ip.is_v4() ? kFamilyV4 : kFamilyV6);
  const base::ByteView ip = addr.ip.bytes();
  out->insert(out->end(), ip.begin(), ip.end());
  std::uint8_t port[kPortSize];
  base::PutU16BE(port, addr.port);
  out->insert(out->end(), port, port + kPortSize);
  return {};
}

base::Result<Roster> ParseRoster(base::ByteView body) {
  if (body.size() < kRosterMinSize) return ErrShortDatagram;
  Roster r;
  r.Self = CopyArray<kIDSize>(body.data());
  TRY_ASSIGN(const ParsedAddr self_addr, parseAddr(body.subspan(kIDSize)));
  r.Addr = self_addr.addr;
  std::size_t off = kIDSize + self_addr.size;
  if (body.size() < off + kTokenSize + 2) return ErrShortDatagram;
  r.Token = CopyArray<kTokenSize>(body.data() + off);
  off += kTokenSize;
  const std::size_t count = base::U16BE(body.data() + off);
  off += 2;
  // The count comes from the sender; reserve no more than the body can hold.
  r.Peers.reserve(std::min(count, (body.size() - off) / (kPeerFixedSize + kAddrV4Size)));
  for (std::size_t i = 0; i < count; ++i) {
    if (body.size() - off < kPeerMinSize) return ErrShortDatagram;
    Peer& p = r.Peers.emplace_back();
    p.ID = CopyArray<kIDSize>(body.data() + off);
    p.Key = CopyArray<kKeySize>(body.data() + off + kIDSize);
    TRY_ASSIGN(const ParsedAddr addr, parseAddr(body.subspan(off + kPeerFixedSize)));
    p.Addr = addr.addr;
    off += kPeerFixedSize + addr.size;
  }
  // Anything else here is someone else's extension, ignored as before.
  if (body.size() - off >= kRosterCreatorSize && body[off] == kRosterCreatorTag &&
      body[off + 1] == kKeySize) {
    r.Creator = CopyArray<kKeySize>(body.data() + off + 2);
  }
  return r;
}

base::Result<base::Bytes> BuildRoster(const Roster& roster) {
  if (roster.Peers.size() > kMaxPeers) return ErrTooManyPeers;
  std::size_t size = kIDSize + EncodedAddrSize(roster.Addr) + kTokenSize + 2;
  for (const Peer& p : roster.Peers) size += kPeerFixedSize + EncodedAddrSize(p.Addr);
  if (roster.Creator) size += kRosterCreatorSize;
  base::Bytes out;
  out.reserve(size);
  Append(&out, roster.Self);
  TRY(AppendAddr(&out, roster.Addr));
  Append(&out, roster.Token);
  std::uint8_t count[2];
  base::PutU16BE(count, static_cast<std::uint16_t>(roster.Peers.size()));
  out.insert(out.end(), count, count + 2);
  for (const Peer& p : roster.Peers) {
    Append(&out, p.ID);
    Append(&out, p.Key);
    TRY(AppendAddr(&out, p.Addr));
  }
  if (roster.Creator) {
    out.push_back(kRosterCreatorTag);
    out.push_back(static_cast<std::uint8_t>(kKeySize));
    Append(&out, *roster.Creator);
  }
  return out;
}

base::Result<BindOK> ParseBindOK(base::ByteView body) {
  TRY_ASSIGN(const ParsedAddr addr, parseAddr(body));
  // An exact match, unlike the roster: trailing bytes are refused too. It also guarantees that the
  // token copy below stays inside the body.
  if (body.size() != addr.size + kTokenSize) {
    return base::Error::Wrap(base::Format(kFormatBadBindOKLength, body.size()), ErrBadBindOKLength);
  }
  return BindOK{addr.addr, CopyArray<kTokenSize>(body.data() + addr.size)};
}

base::Result<base::Bytes> BuildBindOK(const net::UDPAddr& addr, const RelayToken& token) {
  base::Bytes out;
  out.reserve(EncodedAddrSize(addr) + kTokenSize);
  TRY(AppendAddr(&out, addr));
  Append(&out, token);
  return out;
}

base::Result<Delivery> ParseDelivery(base::ByteView body) {
  // A body of exactly the header size is valid and gives empty Data. The byte after the sender is
  // skipped without being looked at.
  if (body.size() < kDeliveryHeaderSize) return ErrShortDatagram;
  Delivery d;
  d.Sender = CopyArray<kIDSize>(body.data());
  d.Data = base::ToBytes(body.subspan(kDeliveryHeaderSize));
  return d;
}

std::array<std::uint8_t, kDeliveryHeaderSize> DeliveryHeader(const Identifier& sender) {
  std::array<std::uint8_t, kDeliveryHeaderSize> h{};
  std::copy(sender.begin(), sender.end(), h.begin());
  // Fills the byte between sender and data that ParseDelivery ignores.
  h[kIDSize] = kDeliveryFlag;
  return h;
}

base::Bytes BuildDelivery(const Identifier& sender, base::ByteView data) {
  const auto header = DeliveryHeader(sender);
  base::Bytes out;
  out.reserve(header.size() + data.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

base::Result<base::Bytes> CreatePayload(std::string_view label, const PublicKey& key) {
  // This limit also keeps the length within the single byte written below.
  if (label.size() > kServerRoomMax) return ErrLabelTooLong;
  base::Bytes out;
  out.reserve(kCreateFixedSize + label.size());
  out.push_back(static_cast<std::uint8_t>(label.size()));
  out.insert(out.end(), label.begin(), label.end());
  Append(&out, key);
  return out;
}

base::Bytes JoinPayload(std::string_view label, const PublicKey& key) {
  base::Bytes out;
  out.reserve(kJoinSize);
  Append(&out, RoomID(label));
  Append(&out, key);
  return out;
}

base::Bytes PeerPayload(std::string_view label, const Identifier& self) {
  base::Bytes out;
  out.reserve(kPeerRequestSize);
  Append(&out, RoomID(label));
  Append(&out, self);
  return out;
}

base::Result<CreateRequest> ParseCreatePayload(base::ByteView body) {
  if (body.size() < kCreateFixedSize) return ErrShortDatagram;
  const std::size_t label_size = body[0];
  // Runs before the length checks, so a bad label length is ErrBadRequest even if the body is also
  // cut short.
  if (label_size == 0 || label_size > kServerRoomMax) return ErrBadRequest;
  // Split from the next check to tell a truncated body from one with extra bytes. Together they
  // pin the key to the last kKeySize bytes.
  if (body.size() < kCreateFixedSize + label_size) return ErrShortDatagram;
  if (body.size() != kCreateFixedSize + label_size) return ErrBadRequest;
  CreateRequest r;
  r.Label = std::string(base::AsText(body.subspan(1, label_size)));
  r.Key = CopyArray<kKeySize>(body.data() + 1 + label_size);
  return r;
}

base::Result<JoinRequest> ParseJoinPayload(base::ByteView body) {
  if (body.size() < kJoinSize) return ErrShortDatagram;
  if (body.size() != kJoinSize) return ErrBadRequest;
  // The room arrives already hashed, so it can be matched against RoomID of a known label but does
  // not reveal the label.
  return JoinRequest{CopyArray<kIDSize>(body.data()), CopyArray<kKeySize>(body.data() + kIDSize)};
}

base::Result<PeerRequest> ParsePeerPayload(base::ByteView body) {
  if (body.size() < kPeerRequestSize) return ErrShortDatagram;
  if (body.size() != kPeerRequestSize) return ErrBadRequest;
  return PeerRequest{CopyArray<kIDSize>(body.data()), CopyArray<kIDSize>(body.data() + kIDSize)};
}

std::string ErrorText(std::uint8_t code) {
  switch (code) {
    case kReasonRoomExists:
      return std::string(kTextRoomExists);
    case kReasonRoomFull:
      return std::string(kTextRoomFull);
    case kReasonTooManyRooms:
      return std::string(kTextTooManyRooms);
    // Unknown codes still give a readable text with the number in it.
    default:
      return base::Format(kFormatErrorCode, code);
  }
}

}  // namespace wire
