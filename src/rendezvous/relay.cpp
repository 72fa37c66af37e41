// The relay's per-datagram path. It runs with the room table's read lock
// held for a whole batch and seals its output in place, so that a forwarded
// datagram costs two MACs, a few comparisons and no allocation.
#include "rendezvous/relay.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "wire/constants.h"
#include "wire/envelope.h"

namespace rendezvous {
namespace {

constexpr std::size_t kBindPayload = wire::kTokenSize;
constexpr std::size_t kUnicastFixed = wire::kTokenSize + wire::kIDSize;

// Seals the envelope whose payload already sits at out[kHeaderSize, +length):
// the envelope code writes the header in front of it and the MAC after it.
std::size_t FinishEnvelope(const Room& room, std::uint8_t type, std::uint8_t* out, std::size_t length) {
  const std::size_t size = wire::kEnvelopeOverhead + length;
  if (wire::SealInPlace(wire::kServiceRelay, type, std::span<std::uint8_t>(out, size), room.mac)) return 0;
  return size;
}

}  // namespace

RelayWorker::RelayWorker(const RoomTable& rooms, const TokenAuthority& tokens, const Settings& settings)
    : rooms_(rooms), tokens_(tokens), settings_(settings), sources_({settings.relay_source}) {
  bind_body_.reserve(wire::kBindOKV6Size);
}

std::size_t RelayWorker::HandleBatch(std::span<const net::Packet> in, std::span<net::Packet> out,
                                     Instant now) {
  std::size_t n = 0;
  // One read lock per batch rather than per datagram.
  RoomTable::ReadLock lock(rooms_);
  for (const net::Packet& p : in) {
    if (n == out.size()) break;
    net::Packet& o = out[n];
    o.len = HandleLocked(p.addr, base::ByteView(p.buf.data(), p.len), o.buf, &o.addr, now);
    if (o.len != 0) ++n;
  }
  return n;
}

std::size_t RelayWorker::Handle(const net::UDPAddr& from, base::ByteView datagram, base::MutableByteView out,
                                net::UDPAddr* to, Instant now) {
  RoomTable::ReadLock lock(rooms_);
  return HandleLocked(from, datagram, out, to, now);
}

std::size_t RelayWorker::HandleLocked(const net::UDPAddr& from, base::ByteView d, base::MutableByteView out,
                                      net::UDPAddr* to, Instant now) {
  // Framing first: a datagram that cannot be a bind or a unicast costs
  // nothing more than these comparisons.
  const auto drop = [&] {
    totals_.dropped.fetch_add(1, std::memory_order_relaxed);
    return std::size_t{0};
  };
  if (d.size() < wire::kEnvelopeOverhead + kBindPayload || d[0] != wire::kServiceRelay ||
      d[1] != wire::kVersion || d[3] != wire::kReserved || out.size() < kRelayOutputBuffer) {
    return drop();
  }
  const std::uint8_t type = d[2];
  const std::size_t length = base::U16BE(d.data() + 4);
  if (d.size() != length + wire::kEnvelopeOverhead) return drop();
  if (type == wire::kMsgBind ? length != kBindPayload
                             : (type != wire::kMsgUnicast || length < kUnicastFixed)) {
    return drop();
  }
  if (!sources_.Take(from, 0, now.mono)) return drop();

  const base::ByteView payload = d.subspan(wire::kHeaderSize, length);
  const base::ByteView token = payload.first(wire::kTokenSize);
  const std::optional<TokenClaims> claims = PeekToken(token);
  if (!claims) return drop();
  Room* room = rooms_.Find(claims->room);
  if (room == nullptr) return drop();

  // The envelope, keyed by the label of the room the token names: a token of
  // one room inside an envelope of another cannot open.
  if (!wire::Open(wire::kServiceRelay, d, room->mac)) return drop();
  if (claims->expiry_unix_ms <= now.unix_ms) return drop();

  net::UDPAddr dest;
  std::size_t data_size = 0;
  bool first_bind = false;
  {
    std::lock_guard<std::mutex> guard(room->relay_mu);
    Member* sender = room->FindMember(claims->member);
    if (sender == nullptr) return drop();
    const bool cached = sender->token_cached && base::ConstantTimeEqual(token, sender->cached_token);
    if (!cached) {
      if (!tokens_.Authentic(token)) return drop();
      std::copy(token.begin(), token.end(), sender->cached_token.begin());
      sender->token_cached = true;
    }
    if (!room->relay_bucket.Take(settings_.relay_room, now.mono) ||
        !room->relay_bytes_bucket.Take(settings_.relay_room_bytes, now.mono, static_cast<double>(d.size()))) {
      return drop();
    }
    // Every authentic datagram moves the member to where it came from, so
    // a member whose address translator picked a new mapping stays reachable.
    first_bind = !sender->relay_bound;
    sender->relay_addr = from;
    sender->relay_bound = true;

    if (type == wire::kMsgUnicast) {
      const base::ByteView dest_id = payload.subspan(wire::kTokenSize, wire::kIDSize);
      wire::Identifier dest_key{};
      std::copy(dest_id.begin(), dest_id.end(), dest_key.begin());
      const Member* target = room->FindMember(dest_key);
      if (target == nullptr || target == sender || !target->relay_bound) return drop();
      dest = target->relay_addr;
      data_size = length - kUnicastFixed;
      const std::size_t wire_size = wire::kEnvelopeOverhead + wire::kDeliveryHeaderSize + data_size;
      ++room->forwarded_datagrams;
      room->forwarded_bytes += wire_size;
    }
  }

  // Once per registration, so it costs nothing on the forwarding path.
  if (first_bind) base::log::Info(kLogRelayBound, {{"room", room->fingerprint}, {"addr", from.ToString()}});

  std::uint8_t* o = out.data();
  if (type == wire::kMsgBind) {
    // A fresh token keeps a member that pings but cannot reach the bootstrap
    // server for a while bound; it becomes the cached one straight away.
    const wire::RelayToken fresh = tokens_.Mint(claims->room, claims->member, now);
    {
      std::lock_guard<std::mutex> guard(room->relay_mu);
      if (Member* sender = room->FindMember(claims->member)) {
        sender->cached_token = fresh;
        sender->token_cached = true;
      }
    }
    bind_body_.clear();
    if (wire::AppendAddr(&bind_body_, from)) return drop();
    bind_body_.insert(bind_body_.end(), fresh.begin(), fresh.end());
    std::memcpy(o + wire::kHeaderSize, bind_body_.data(), bind_body_.size());
    *to = from;
    const std::size_t written = FinishEnvelope(*room, wire::kMsgBindOK, o, bind_body_.size());
    if (written == 0) return drop();
    totals_.binds.fetch_add(1, std::memory_order_relaxed);
    return written;
  }

  const std::size_t delivery_length = wire::kDeliveryHeaderSize + data_size;
  std::memcpy(o + wire::kHeaderSize, claims->member.data(), wire::kIDSize);
  o[wire::kHeaderSize + wire::kIDSize] = wire::kDeliveryFlag;
  if (data_size != 0) {
    std::memcpy(o + wire::kHeaderSize + wire::kDeliveryHeaderSize, payload.data() + kUnicastFixed, data_size);
  }
  *to = dest;
  const std::size_t written = FinishEnvelope(*room, wire::kMsgDelivery, o, delivery_length);
  if (written == 0) return drop();
  totals_.datagrams.fetch_add(1, std::memory_order_relaxed);
  totals_.bytes.fetch_add(written, std::memory_order_relaxed);
  return written;
}

}  // namespace rendezvous
