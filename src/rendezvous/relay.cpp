// The relay's per-datagram path. A batch is first admitted datagram by
// datagram without any lock (framing, the source's bucket, the token's
// claims), then forwarded shard by shard of the rooms its datagrams name,
// each shard's read lock held once for its datagrams of the batch. Output is
// sealed in place, so that a forwarded datagram costs two MACs, a few
// comparisons and no allocation.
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

// Only the worker's own thread writes its totals, so a plain load and store
// does (and costs no locked instruction).
void Add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace

void RelayTotals::AddTo(RelaySums* sums) const {
  sums->received += received.load(std::memory_order_relaxed);
  sums->datagrams += datagrams.load(std::memory_order_relaxed);
  sums->bytes += bytes.load(std::memory_order_relaxed);
  sums->binds += binds.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < kRelayDropReasons; ++i) {
    const std::uint64_t n = dropped[i].load(std::memory_order_relaxed);
    sums->dropped_by[i] += n;
    sums->dropped += n;
  }
}

RelayWorker::RelayWorker(const RoomTable& rooms, const TokenAuthority& tokens, const Settings& settings)
    : rooms_(rooms), tokens_(tokens), settings_(settings), sources_({settings.relay_source}) {
  bind_body_.reserve(wire::kBindOKV6Size);
}

std::size_t RelayWorker::Drop(RelayDrop why) {
  Add(totals_.dropped[static_cast<std::size_t>(why)]);
  return 0;
}

std::size_t RelayWorker::HandleBatch(std::span<const net::Packet> in, std::span<net::Packet> out,
                                     Instant now) {
  std::size_t n = 0;
  std::size_t next = 0;
  while (next < in.size() && n < out.size()) {
    // No more at once than `out` has room for, whatever each one earns.
    const std::size_t count = std::min({in.size() - next, admitted_.size(), out.size() - n});
    const std::span<const net::Packet> part = in.subspan(next, count);
    next += count;
    Add(totals_.received, count);
    for (std::size_t i = 0; i < count; ++i) {
      Admitted& a = admitted_[i];
      const std::optional<TokenClaims> claims =
          Admit(part[i].addr, base::ByteView(part[i].buf.data(), part[i].len), now);
      a.shard = kNoShard;
      if (!claims) continue;
      a.claims = *claims;
      a.shard = rooms_.ShardOf(claims->room);
    }
    // The shards in the order their first datagram came, each locked once;
    // a bootstrap thread changing its shard waits at most for that shard's
    // part of the batch, and never for another shard's.
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t shard = admitted_[i].shard;
      if (shard == kNoShard) continue;
      {
        RoomTable::ShardReadLock lock(rooms_, shard);
        for (std::size_t j = i; j < count; ++j) {
          Admitted& a = admitted_[j];
          if (a.shard != shard) continue;
          a.shard = kNoShard;
          const net::Packet& p = part[j];
          net::Packet& o = out[n];
          o.len = Forward(shard, a.claims, p.addr, base::ByteView(p.buf.data(), p.len), o.buf, &o.addr, now);
          if (o.len != 0) ++n;
        }
      }
      LogBound();
    }
  }
  return n;
}

std::size_t RelayWorker::Handle(const net::UDPAddr& from, base::ByteView datagram, base::MutableByteView out,
                                net::UDPAddr* to, Instant now) {
  Add(totals_.received);
  const std::optional<TokenClaims> claims = Admit(from, datagram, now);
  if (!claims) return 0;
  std::size_t written = 0;
  {
    const std::size_t shard = rooms_.ShardOf(claims->room);
    RoomTable::ShardReadLock lock(rooms_, shard);
    written = Forward(shard, *claims, from, datagram, out, to, now);
  }
  LogBound();
  return written;
}

std::optional<TokenClaims> RelayWorker::Admit(const net::UDPAddr& from, base::ByteView d, Instant now) {
  // Framing first: a datagram that cannot be a bind or a unicast costs
  // nothing more than these comparisons.
  if (d.size() < wire::kEnvelopeOverhead + kBindPayload || d[0] != wire::kServiceRelay ||
      d[1] != wire::kVersion || d[3] != wire::kReserved) {
    Drop(RelayDrop::kFraming);
    return std::nullopt;
  }
  const std::uint8_t type = d[2];
  const std::size_t length = base::U16BE(d.data() + 4);
  if (d.size() != length + wire::kEnvelopeOverhead ||
      (type == wire::kMsgBind ? length != kBindPayload
                              : (type != wire::kMsgUnicast || length < kUnicastFixed))) {
    Drop(RelayDrop::kFraming);
    return std::nullopt;
  }
  if (!sources_.Take(from, 0, now.mono)) {
    Drop(RelayDrop::kSourceLimit);
    return std::nullopt;
  }
  std::optional<TokenClaims> claims = PeekToken(d.subspan(wire::kHeaderSize, wire::kTokenSize));
  if (!claims) Drop(RelayDrop::kBadToken);
  return claims;
}

std::size_t RelayWorker::Forward(std::size_t shard, const TokenClaims& claims, const net::UDPAddr& from,
                                 base::ByteView d, base::MutableByteView out, net::UDPAddr* to, Instant now) {
  if (out.size() < kRelayOutputBuffer) return Drop(RelayDrop::kOther);
  const std::uint8_t type = d[2];
  const std::size_t length = base::U16BE(d.data() + 4);
  const base::ByteView payload = d.subspan(wire::kHeaderSize, length);
  const base::ByteView token = payload.first(wire::kTokenSize);
  Room* room = rooms_.FindIn(shard, claims.room);
  if (room == nullptr) return Drop(RelayDrop::kUnknownRoom);

  // The envelope, keyed by the label of the room the token names: a token of
  // one room inside an envelope of another cannot open.
  if (!wire::Open(wire::kServiceRelay, d, room->mac)) return Drop(RelayDrop::kBadMAC);
  if (claims.expiry_unix_ms <= now.unix_ms) return Drop(RelayDrop::kExpiredToken);

  net::UDPAddr dest;
  std::size_t data_size = 0;
  bool first_bind = false;
  {
    std::lock_guard<std::mutex> guard(room->relay_mu);
    Member* sender = room->FindMember(claims.member);
    if (sender == nullptr) return Drop(RelayDrop::kUnknownMember);
    const bool cached = sender->token_cached && base::ConstantTimeEqual(token, sender->cached_token);
    if (!cached) {
      if (!tokens_.Authentic(token)) return Drop(RelayDrop::kBadToken);
      std::copy(token.begin(), token.end(), sender->cached_token.begin());
      sender->token_cached = true;
    }
    if (!room->relay_bucket.Take(settings_.relay_room, now.mono) ||
        !room->relay_bytes_bucket.Take(settings_.relay_room_bytes, now.mono, static_cast<double>(d.size()))) {
      return Drop(RelayDrop::kRoomLimit);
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
      if (target == nullptr || target == sender || !target->relay_bound) {
        return Drop(RelayDrop::kUnknownDestination);
      }
      dest = target->relay_addr;
      data_size = length - kUnicastFixed;
      const std::size_t wire_size = wire::kEnvelopeOverhead + wire::kDeliveryHeaderSize + data_size;
      ++room->forwarded_datagrams;
      room->forwarded_bytes += wire_size;
    }
  }

  // Once per registration, so it costs nothing on the forwarding path.
  if (first_bind) bound_.emplace_back(room->fingerprint, from);

  std::uint8_t* o = out.data();
  if (type == wire::kMsgBind) {
    // A fresh token keeps a member that pings but cannot reach the bootstrap
    // server for a while bound; it becomes the cached one straight away.
    const wire::RelayToken fresh = tokens_.Mint(claims.room, claims.member, now);
    {
      std::lock_guard<std::mutex> guard(room->relay_mu);
      if (Member* sender = room->FindMember(claims.member)) {
        sender->cached_token = fresh;
        sender->token_cached = true;
      }
    }
    bind_body_.clear();
    if (wire::AppendAddr(&bind_body_, from)) return Drop(RelayDrop::kOther);
    bind_body_.insert(bind_body_.end(), fresh.begin(), fresh.end());
    std::memcpy(o + wire::kHeaderSize, bind_body_.data(), bind_body_.size());
    *to = from;
    const std::size_t written = FinishEnvelope(*room, wire::kMsgBindOK, o, bind_body_.size());
    if (written == 0) return Drop(RelayDrop::kOther);
    Add(totals_.binds);
    return written;
  }

  const std::size_t delivery_length = wire::kDeliveryHeaderSize + data_size;
  std::memcpy(o + wire::kHeaderSize, claims.member.data(), wire::kIDSize);
  o[wire::kHeaderSize + wire::kIDSize] = wire::kDeliveryFlag;
  if (data_size != 0) {
    std::memcpy(o + wire::kHeaderSize + wire::kDeliveryHeaderSize, payload.data() + kUnicastFixed, data_size);
  }
  *to = dest;
  const std::size_t written = FinishEnvelope(*room, wire::kMsgDelivery, o, delivery_length);
  if (written == 0) return Drop(RelayDrop::kOther);
  Add(totals_.datagrams);
  Add(totals_.bytes, written);
  return written;
}

void RelayWorker::LogBound() {
  for (const auto& [fingerprint, addr] : bound_) {
    base::log::Info(kLogRelayBound, {{"room", fingerprint}, {"addr", addr.ToString()}});
  }
  bound_.clear();
}

}  // namespace rendezvous
