// The bodies carried in envelopes: the address encoding, the roster of the
// bootstrap server, the relay's bind-OK and delivery bodies, the request
// bodies of create, join, leave, sync and heartbeat, and the texts of the
// bootstrap server's rejection codes. Both directions are here: clients
// build requests and parse replies, our rendezvous service does the reverse,
// and each encoder round-trips with its parser.
//
// Every parser copies what it returns, so results never alias the receive
// buffer, which callers reuse for the next datagram. On any error the
// datagram is to be treated as not received.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "net/address.h"
#include "wire/constants.h"
#include "wire/room.h"

namespace wire {

using PublicKey = std::array<std::uint8_t, kKeySize>;
// Opaque to clients; issued by the bootstrap server, possibly replaced by
// the relay, presented in every relay request.
using RelayToken = std::array<std::uint8_t, kTokenSize>;

struct Peer {
  Identifier ID{};    // member identifier, as relay unicast and delivery carry it
  PublicKey Key{};    // static X25519 public key
  net::UDPAddr Addr;  // as the server saw it
};

struct Roster {
  Identifier Self{};  // own member identifier
  net::UDPAddr Addr;  // own address as the server saw it
  RelayToken Token{};
  std::vector<Peer> Peers;  // the other members, in wire order
  // The static key the room was created with, when the server names it:
  // what a member cannot claim for itself by anything it sends the others.
  std::optional<PublicKey> Creator;
};

// --- Addresses: family (4 or 6), 4 or 16 address bytes, big-endian port ---

struct ParsedAddr {
  net::UDPAddr addr;
  std::size_t size = 0;  // bytes consumed: 7 or 19
};

// Decodes the address at the start of `b`; ErrShortDatagram, or an error
// wrapping ErrBadAddressFamily whose text shows the family byte.
[[nodiscard]] base::Result<ParsedAddr> parseAddr(base::ByteView b);

// The encoded size of `addr` (7 for IPv4, 19 for IPv6), 0 without an IP.
[[nodiscard]] std::size_t EncodedAddrSize(const net::UDPAddr& addr);

// Appends the encoding of `addr`; ErrNoAddress when it has no IP. An
// IPv4-mapped IPv6 address is written as IPv6: unmap it first if the
// receiver should see IPv4.
[[nodiscard]] base::Error AppendAddr(base::Bytes* out, const net::UDPAddr& addr);

// --- Roster ---------------------------------------------------------------

// At least 82 bytes: Self, Addr, Token, a 16-bit peer count and that many
// entries of ID, Key and Addr. Right after the last entry may come the
// creator's key (kRosterCreatorTag, its length, the key); any other bytes
// after the last entry are ignored.
[[nodiscard]] base::Result<Roster> ParseRoster(base::ByteView body);

// The roster body; ErrNoAddress for an address without an IP, and
// ErrTooManyPeers when the count would not fit its 16 bits.
[[nodiscard]] base::Result<base::Bytes> BuildRoster(const Roster& roster);

// --- Relay bodies ---------------------------------------------------------

struct BindOK {
  net::UDPAddr Addr;  // the client's address as the relay saw it
  RelayToken Token{};
};

// Exactly an address and a token (64 or 76 bytes); otherwise the address's
// error, or an error wrapping ErrBadBindOKLength that shows the length.
[[nodiscard]] base::Result<BindOK> ParseBindOK(base::ByteView body);
[[nodiscard]] base::Result<base::Bytes> BuildBindOK(const net::UDPAddr& addr, const RelayToken& token);

struct Delivery {
  Identifier Sender{};
  base::Bytes Data;  // possibly empty
};

// Sender, one ignored byte, data; ErrShortDatagram below 17 bytes.
[[nodiscard]] base::Result<Delivery> ParseDelivery(base::ByteView body);

// The 17 bytes in front of the data, for sealing a delivery straight from
// the received data: Seal(kServiceRelay, kMsgDelivery, {header, data}, key).
[[nodiscard]] std::array<std::uint8_t, kDeliveryHeaderSize> DeliveryHeader(const Identifier& sender);
[[nodiscard]] base::Bytes BuildDelivery(const Identifier& sender, base::ByteView data);

// --- Bootstrap requests (label: the server room label) ---------------------

// Label length, label, key. ErrLabelTooLong for a label over 64 bytes,
// which ServerRoom never produces.
[[nodiscard]] base::Result<base::Bytes> CreatePayload(std::string_view label, const PublicKey& key);
// RoomID of the label, key.
[[nodiscard]] base::Bytes JoinPayload(std::string_view label, const PublicKey& key);
// RoomID of the label, own member identifier (leave, sync, heartbeat).
[[nodiscard]] base::Bytes PeerPayload(std::string_view label, const Identifier& self);

// The server's side of the same bodies. Each must have exactly its size:
// ErrShortDatagram when shorter, ErrBadRequest otherwise (also for a create
// label of 0 or more than 64 bytes).
struct CreateRequest {
  std::string Label;
  PublicKey Key{};
};
struct JoinRequest {
  Identifier Room{};
  PublicKey Key{};
};
struct PeerRequest {
  Identifier Room{};
  Identifier Self{};
};
[[nodiscard]] base::Result<CreateRequest> ParseCreatePayload(base::ByteView body);
[[nodiscard]] base::Result<JoinRequest> ParseJoinPayload(base::ByteView body);
[[nodiscard]] base::Result<PeerRequest> ParsePeerPayload(base::ByteView body);

// --- Rejections -----------------------------------------------------------

// The text of a kMsgReject reason code: "room already exists", "room full",
// "too many rooms", or "error code N". An empty reply counts as code 0.
[[nodiscard]] std::string ErrorText(std::uint8_t code);

}  // namespace wire
