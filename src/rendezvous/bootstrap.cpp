// The bootstrap server's rules. Every request is checked in the order of
// its cost: framing, the source address's budget for work that may not
// verify, the MAC with the room's label, then the buckets of the source
// address and port in the room and of the room; only then does anything
// change or get answered.
#include "rendezvous/bootstrap.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "wire/envelope.h"

namespace rendezvous {
namespace log = base::log;

namespace {

void Count(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

BootstrapServer::BootstrapServer(RoomTable& rooms, const TokenAuthority& tokens, const Settings& settings,
                                 base::RandomSource random, std::size_t shard, SourceBudget* sources)
    : rooms_(rooms),
      tokens_(tokens),
      settings_(settings),
      random_(std::move(random)),
      shard_(shard),
      own_sources_(sources != nullptr ? nullptr
                                      : std::make_unique<SourceBudget>(std::array<BucketRate, 2>{
                                            settings.bootstrap_source, settings.bootstrap_reply_bytes})),
      sources_(sources != nullptr ? *sources : *own_sources_),
      members_({settings.bootstrap_member}) {}

bool BootstrapServer::MayVerify(const net::UDPAddr& from, Instant now) {
  if (sources_.Has(from.ip, kRequests, now.mono)) return true;
  Count(counters_.limited_unverified);
  return false;
}

void BootstrapServer::ChargeUnverified(const net::UDPAddr& from, Instant now) {
  Count(counters_.bad_mac);
  (void)sources_.Take(from.ip, kRequests, now.mono);
}

bool BootstrapServer::ChargeVerified(Room& room, const net::UDPAddr& from, Instant now) {
  // Both refusals are logged, at most once an interval per source (or per
  // room), so an operator can tell one flooding member from a room that
  // outgrew its budget; only requests that verified get here, so a forger
  // cannot fill the log with them.
  std::uint64_t held = 0;
  if (!members_.Take(RoomSource{room.id, from}, 0, now.mono)) {
    Count(counters_.limited_source);
    const std::string addr = from.ToString();
    if (limited_log_.Allow(room.fingerprint + " " + addr, &held)) {
      log::Warn(kLogLimited,
                {{"room", room.fingerprint}, {"by", kLimitedBySource}, {"addr", addr}, {"suppressed", held}});
    }
    return false;
  }
  if (!room.bootstrap_bucket.Take(settings_.bootstrap_room, now.mono)) {
    Count(counters_.limited_room);
    if (limited_log_.Allow(room.fingerprint, &held)) {
      log::Warn(kLogLimited, {{"room", room.fingerprint},
                              {"by", kLimitedByRoom},
                              {"addr", from.ToString()},
                              {"suppressed", held}});
    }
    return false;
  }
  return true;
}

base::Bytes BootstrapServer::Handle(const net::UDPAddr& from, base::ByteView datagram, Instant now) {
  if (now.mono - last_expire_ >= kSweepInterval) Expire(now);
  // The cheap checks come before the bucket, the bucket before any MAC.
  if (datagram.size() < wire::kEnvelopeOverhead || datagram[0] != wire::kServiceBootstrap) return {};
  const std::size_t length = base::U16BE(datagram.data() + 4);
  if (datagram.size() != length + wire::kEnvelopeOverhead) return {};
  Count(counters_.requests);
  const std::uint8_t type = datagram[2];
  const base::ByteView payload = datagram.subspan(wire::kHeaderSize, length);

  base::Bytes reply;
  switch (type) {
    case wire::kMsgCreate:
      reply = Create(from, datagram, payload, now);
      break;
    case wire::kMsgJoin:
    case wire::kMsgLeave:
    case wire::kMsgSync:
    case wire::kMsgHeartbeat:
      reply = InRoom(type, from, datagram, payload, now);
      break;
    default:
      return {};
  }
  // What one address receives is bounded in bytes, whatever the requests
  // were: a spoofed source cannot turn small requests into big rosters sent
  // to someone else beyond this budget.
  if (!reply.empty() && !sources_.Take(from.ip, kReplyBytes, now.mono, static_cast<double>(reply.size()))) {
    Count(counters_.limited_reply_bytes);
    return {};
  }
  return reply;
}

base::Bytes BootstrapServer::Create(const net::UDPAddr& from, base::ByteView datagram, base::ByteView payload,
                                    Instant now) {
  base::Result<wire::CreateRequest> req = wire::ParseCreatePayload(payload);
  if (!req) return {};
  if (!MayVerify(from, now)) return {};
  if (!wire::Open(wire::kServiceBootstrap, datagram, base::AsBytes(req->Label))) {
    ChargeUnverified(from, now);
    return {};
  }
  const wire::Identifier id = wire::RoomID(req->Label);
  // The service hands a server only its own shard's rooms.
  if (rooms_.ShardOf(id) != shard_) return {};

  if (Room* existing = rooms_.Find(id)) {
    if (!ChargeVerified(*existing, from, now)) return {};
    Count(counters_.refused_room_exists);
    return Reject(req->Label, wire::kReasonRoomExists);
  }
  // Anyone may seal a create for a label of their own choosing, so making
  // rooms stays charged to the source address.
  if (!sources_.Take(from.ip, kRequests, now.mono)) {
    Count(counters_.limited_unverified);
    return {};
  }
  if (!rooms_.Reserve(settings_.max_rooms)) {
    Count(counters_.refused_too_many_rooms);
    // Spoofed creates could fill the log otherwise.
    std::uint64_t held = 0;
    if (full_log_.Allow(kViaCreate, &held)) {
      log::Warn(kLogRejected, {{"via", kViaCreate},
                               {"reason", wire::kTextTooManyRooms},
                               {"addr", from.ToString()},
                               {"suppressed", held}});
    }
    return Reject(req->Label, wire::kReasonTooManyRooms);
  }
  Member member;
  if (!NewMember(req->Key, from, now, &member)) {
    rooms_.Unreserve();
    return {};
  }
  auto room = std::make_unique<Room>(id, req->Label, tokens_.Fingerprint(req->Label), settings_, now.mono);
  room->creator = req->Key;
  (void)room->bootstrap_bucket.Take(settings_.bootstrap_room, now.mono);
  room->AddMember(member);
  Room* inserted = nullptr;
  {
    RoomTable::WriteLock lock(rooms_, id);
    inserted = &rooms_.Insert(std::move(room));
  }
  Count(counters_.rooms_created);
  counters_.members.fetch_add(1, std::memory_order_relaxed);
  log::Info(kLogRoomCreated,
            {{"room", inserted->fingerprint}, {"addr", from.ToString()}, {"rooms", rooms_.size()}});
  return RosterReply(wire::kMsgCreated, *inserted, inserted->members.back(), from, now);
}

base::Bytes BootstrapServer::InRoom(std::uint8_t type, const net::UDPAddr& from, base::ByteView datagram,
                                    base::ByteView payload, Instant now) {
  // Every request but create names its room by identifier in its first
  // bytes; the room's label is then the key the envelope must open with.
  if (payload.size() < wire::kIDSize) return {};
  wire::Identifier id{};
  std::copy_n(payload.begin(), wire::kIDSize, id.begin());
  if (rooms_.ShardOf(id) != shard_) return {};
  Room* room = rooms_.Find(id);
  if (room == nullptr) return {};
  if (!MayVerify(from, now)) return {};
  if (!wire::Open(wire::kServiceBootstrap, datagram, room->mac)) {
    ChargeUnverified(from, now);
    return {};
  }
  if (!ChargeVerified(*room, from, now)) return {};
  switch (type) {
    case wire::kMsgJoin:
      return Join(*room, from, payload, now);
    case wire::kMsgLeave:
      Leave(*room, from, payload);
      return {};
    default:
      return Alive(type, *room, from, payload, now);
  }
}

base::Bytes BootstrapServer::Join(Room& room, const net::UDPAddr& from, base::ByteView payload, Instant now) {
  base::Result<wire::JoinRequest> req = wire::ParseJoinPayload(payload);
  if (!req) return {};
  auto same = std::find_if(room.members.begin(), room.members.end(),
                           [&](const Member& m) { return m.key == req->Key; });
  if (same != room.members.end()) {
    // The same key registering again: the member itself (from its own
    // address, or a restarted client whose old registration has gone
    // silent) keeps its identifier, so the others' tunnels to it stay. Any
    // other join with that key is left unanswered.
    const bool own_address = same->bootstrap_addr == from;
    if (!own_address && now.mono - same->last_seen < kReplaceAfterSilence) return {};
    same->bootstrap_addr = from;
    same->last_seen = now.mono;
    if (!own_address) {
      // A new client behind the key: the relay learns its address from its
      // first bind, and until then the roster shows the bootstrap one.
      std::lock_guard<std::mutex> lock(room.relay_mu);
      same->relay_bound = false;
      same->token_cached = false;
    }
    Count(counters_.registered_again);
    log::Info(kLogMemberReplaced,
              {{"room", room.fingerprint}, {"addr", from.ToString()}, {"members", room.members.size()}});
    return RosterReply(wire::kMsgJoined, room, *same, from, now);
  }
  if (room.members.size() >= settings_.max_members) {
    Count(counters_.refused_room_full);
    log::Info(kLogRejected, {{"via", kViaJoin},
                             {"room", room.fingerprint},
                             {"reason", wire::kTextRoomFull},
                             {"addr", from.ToString()}});
    return Reject(room.label, wire::kReasonRoomFull);
  }
  Member member;
  if (!NewMember(req->Key, from, now, &member)) return {};
  {
    RoomTable::WriteLock lock(rooms_, room.id);
    room.AddMember(member);
  }
  Count(counters_.joined);
  counters_.members.fetch_add(1, std::memory_order_relaxed);
  log::Info(kLogMemberJoined,
            {{"room", room.fingerprint}, {"addr", from.ToString()}, {"members", room.members.size()}});
  return RosterReply(wire::kMsgJoined, room, room.members.back(), from, now);
}

base::Bytes BootstrapServer::Alive(std::uint8_t type, Room& room, const net::UDPAddr& from,
                                   base::ByteView payload, Instant now) {
  base::Result<wire::PeerRequest> req = wire::ParsePeerPayload(payload);
  if (!req) return {};
  Member* member = room.FindMember(req->Self);
  // A member is known only at the address it registered from: a sync from
  // anywhere else would otherwise hand its relay token to whoever sent it.
  if (member == nullptr || member->bootstrap_addr != from) {
    if (!settings_.reject_unknown_members) return {};
    Count(counters_.refused_unknown_member);
    log::Debug(kLogRejected, {{"via", type == wire::kMsgSync ? kViaSync : kViaHeartbeat},
                              {"room", room.fingerprint},
                              {"reason", kTextUnknownMember},
                              {"addr", from.ToString()}});
    return Reject(room.label, kReasonUnknownMember);
  }
  // Not read by the relay, so no lock is needed to write it.
  member->last_seen = now.mono;
  const std::uint8_t reply = type == wire::kMsgSync ? wire::kMsgSyncRoster : wire::kMsgHeartbeatRoster;
  return RosterReply(reply, room, *member, from, now);
}

void BootstrapServer::Leave(Room& room, const net::UDPAddr& from, base::ByteView payload) {
  base::Result<wire::PeerRequest> req = wire::ParsePeerPayload(payload);
  if (!req) return;
  auto it = std::find_if(room.members.begin(), room.members.end(),
                         [&](const Member& m) { return m.id == req->Self; });
  if (it == room.members.end()) return;  // the second of the two leaves a client sends
  if (it->bootstrap_addr != from) return;
  Count(counters_.left);
  RemoveMember(room, static_cast<std::size_t>(it - room.members.begin()), kLogMemberLeft);
}

void BootstrapServer::Expire(Instant now) {
  last_expire_ = now.mono;
  std::vector<Room*> touched;
  rooms_.ForEachIn(shard_, [&](Room& room) {
    for (const Member& m : room.members) {
      if (now.mono - m.last_seen > settings_.member_timeout) {
        touched.push_back(&room);
        break;
      }
    }
  });
  for (Room* room : touched) {
    // Erasing the last member erases the room, so look at the size first.
    for (std::size_t i = room->members.size(); i-- > 0;) {
      if (now.mono - room->members[i].last_seen <= settings_.member_timeout) continue;
      const bool last = room->members.size() == 1;
      Count(counters_.expired);
      RemoveMember(*room, i, kLogMemberExpired);
      if (last) break;
    }
  }
}

void BootstrapServer::RemoveMember(Room& room, std::size_t index, std::string_view why) {
  const std::string fingerprint = room.fingerprint;
  bool removed_room = false;
  std::size_t left = 0;
  const wire::Identifier id = room.id;
  {
    RoomTable::WriteLock lock(rooms_, id);
    room.EraseMember(index);
    left = room.members.size();
    if (left == 0) {
      rooms_.Erase(id);  // `room` is gone from here on
      removed_room = true;
    }
  }
  counters_.members.fetch_sub(1, std::memory_order_relaxed);
  if (removed_room) Count(counters_.rooms_removed);
  log::Info(why, {{"room", fingerprint}, {"members", left}});
  if (removed_room) log::Info(kLogRoomRemoved, {{"room", fingerprint}, {"rooms", rooms_.size()}});
}

bool BootstrapServer::NewMember(const wire::PublicKey& key, const net::UDPAddr& from, Instant now,
                                Member* out) {
  Member m;
  if (base::Error err = random_(base::MutableByteView(m.id.data(), m.id.size()))) {
    log::Error(base::Errorf(kFormatRandom, err).Text());
    return false;
  }
  m.key = key;
  m.bootstrap_addr = from;
  m.last_seen = now.mono;
  *out = m;
  return true;
}

base::Bytes BootstrapServer::RosterReply(std::uint8_t type, Room& room, const Member& self,
                                         const net::UDPAddr& from, Instant now) {
  wire::Roster roster;
  roster.Self = self.id;
  roster.Addr = from;
  roster.Token = tokens_.Mint(room.id, self.id, now);
  roster.Creator = room.creator;
  roster.Peers.reserve(room.members.size());
  {
    std::lock_guard<std::mutex> lock(room.relay_mu);
    for (Member& m : room.members) {
      if (m.id == self.id) {
        // The token is authentic by construction; the relay need not check
        // its MAC again when the client presents it.
        m.cached_token = roster.Token;
        m.token_cached = true;
        continue;
      }
      roster.Peers.push_back(wire::Peer{m.id, m.key, m.RosterAddr()});
    }
  }
  base::Result<base::Bytes> body = wire::BuildRoster(roster);
  if (!body) return {};
  // The room's keyed MAC: no key set-up per roster.
  base::Result<base::Bytes> sealed = wire::Seal(wire::kServiceBootstrap, type, {*body}, room.mac);
  return sealed ? std::move(*sealed) : base::Bytes{};
}

base::Bytes BootstrapServer::Reject(const std::string& label, std::uint8_t reason) {
  const std::uint8_t body[1] = {reason};
  base::Result<base::Bytes> sealed =
      wire::Seal(wire::kServiceBootstrap, wire::kMsgReject, base::ByteView(body, 1), base::AsBytes(label));
  return sealed ? std::move(*sealed) : base::Bytes{};
}

}  // namespace rendezvous
