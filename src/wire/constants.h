// Every byte value, size and fixed text of the rendezvous protocol: the
// envelope, the room terms, the message bodies and the message types of the
// bootstrap and relay services. Clients and our own rendezvous service both
// take them from here, so the two sides cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace wire {

// --- Envelope -------------------------------------------------------------

inline constexpr std::uint8_t kServiceBootstrap = 0x5A;
inline constexpr std::uint8_t kServiceRelay = 0xA7;
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint8_t kReserved = 0;

// service, version, type, reserved, 16-bit payload length.
inline constexpr std::size_t kHeaderSize = 6;
inline constexpr std::size_t kMACSize = 16;
inline constexpr std::size_t kEnvelopeOverhead = kHeaderSize + kMACSize;  // 22
// The width of the length field.
inline constexpr std::size_t kMaxPayload = 65535;
// Receivers read every datagram into a buffer of this size.
inline constexpr std::size_t kReceiveBufferSize = 65535;

// --- Bootstrap message types (service kServiceBootstrap) -------------------

inline constexpr std::uint8_t kMsgCreate = 0x01;     // CreatePayload
inline constexpr std::uint8_t kMsgJoin = 0x02;       // JoinPayload
inline constexpr std::uint8_t kMsgLeave = 0x03;      // PeerPayload, no reply
inline constexpr std::uint8_t kMsgSync = 0x04;       // PeerPayload, full sync
inline constexpr std::uint8_t kMsgHeartbeat = 0x05;  // PeerPayload
inline constexpr std::uint8_t kMsgCreated = 0x81;    // roster
inline constexpr std::uint8_t kMsgJoined = 0x82;     // roster
// Both carry the roster after a sync or a heartbeat; clients treat them alike.
inline constexpr std::uint8_t kMsgSyncRoster = 0x84;
inline constexpr std::uint8_t kMsgHeartbeatRoster = 0x85;
inline constexpr std::uint8_t kMsgReject = 0x8F;  // one reason byte

// Reason codes of a kMsgReject body.
inline constexpr std::uint8_t kReasonRoomExists = 1;
inline constexpr std::uint8_t kReasonRoomFull = 2;
inline constexpr std::uint8_t kReasonTooManyRooms = 3;
// Our rendezvous service answers a sync or heartbeat naming a member it does
// not know (expired, left, lost in a restart) with this reason; the client
// registers again at once.
inline constexpr std::uint8_t kReasonUnknownMember = 4;

// --- Relay message types (service kServiceRelay) ---------------------------

inline constexpr std::uint8_t kMsgBind = 0x11;      // token; also the ping
inline constexpr std::uint8_t kMsgUnicast = 0x12;   // token, destination id, data
inline constexpr std::uint8_t kMsgBindOK = 0x91;    // bind-OK body
inline constexpr std::uint8_t kMsgDelivery = 0x92;  // delivery body

// --- Room terms -----------------------------------------------------------

inline constexpr std::size_t kRoomCodeLength = 8;
inline constexpr std::uint64_t kRoomCodeMin = 10000000;
inline constexpr std::uint64_t kRoomCodeSpan = 90000000;  // codes 10000000..99999999
inline constexpr std::size_t kRoomNameMax = 48;
inline constexpr std::size_t kServerRoomMin = 8;
inline constexpr std::size_t kServerRoomMax = 64;
inline constexpr std::string_view kServerRoomPrefix = "tq-room-";
inline constexpr std::string_view kWireRoomKeyPrefix = "qiv-";
// Hex digits of the derived part of a named room's key: 16 digest bytes.
inline constexpr std::size_t kWireRoomKeyDigestBytes = 16;
// Domain separation of room identifiers; the terminating zero is hashed too.
inline constexpr std::string_view kRoomIDContext{"tq-tunnel-room-v1\0", 18};
inline constexpr std::size_t kPasswordMin = 4;   // code points
inline constexpr std::size_t kPasswordMax = 64;  // code points

// --- Message bodies -------------------------------------------------------

inline constexpr std::size_t kIDSize = 16;     // room and member identifiers
inline constexpr std::size_t kKeySize = 32;    // static X25519 public keys
inline constexpr std::size_t kTokenSize = 57;  // relay tokens

inline constexpr std::uint8_t kFamilyV4 = 4;
inline constexpr std::uint8_t kFamilyV6 = 6;
inline constexpr std::size_t kPortSize = 2;
inline constexpr std::size_t kAddrV4Size = 1 + 4 + kPortSize;   // 7
inline constexpr std::size_t kAddrV6Size = 1 + 16 + kPortSize;  // 19

// Self, an IPv4 address, the token and the peer count.
inline constexpr std::size_t kRosterMinSize = kIDSize + kAddrV4Size + kTokenSize + 2;  // 82
// ID and Key of a peer entry; its address follows.
inline constexpr std::size_t kPeerFixedSize = kIDSize + kKeySize;  // 48
// The fixed part and at least the family byte of the address.
inline constexpr std::size_t kPeerMinSize = kPeerFixedSize + 1;  // 49
inline constexpr std::size_t kMaxPeers = 65535;                  // the width of the peer count
// After the last peer entry a roster may name the member who created the
// room: this tag, this length and that member's static key. Receivers that
// know nothing of it ignore it with every other byte after the entries.
inline constexpr std::uint8_t kRosterCreatorTag = 0xC1;
inline constexpr std::size_t kRosterCreatorSize = 2 + kKeySize;         // 34
inline constexpr std::size_t kBindOKV4Size = kAddrV4Size + kTokenSize;  // 64
inline constexpr std::size_t kBindOKV6Size = kAddrV6Size + kTokenSize;  // 76
// Sender identifier and one byte that receivers ignore.
inline constexpr std::size_t kDeliveryHeaderSize = kIDSize + 1;  // 17
inline constexpr std::uint8_t kDeliveryFlag = 0;
inline constexpr std::size_t kCreateFixedSize = 1 + kKeySize;       // label length byte and key
inline constexpr std::size_t kJoinSize = kIDSize + kKeySize;        // 48
inline constexpr std::size_t kPeerRequestSize = kIDSize + kIDSize;  // 32

// Texts of the bootstrap server's reason codes.
inline constexpr std::string_view kTextRoomExists = "room already exists";
inline constexpr std::string_view kTextRoomFull = "room full";
inline constexpr std::string_view kTextTooManyRooms = "too many rooms";
inline constexpr std::string_view kFormatErrorCode = "error code %d";

// --- Errors ---------------------------------------------------------------

inline constexpr base::ErrorCode ErrShortDatagram{"wire: short datagram"};
inline constexpr base::ErrorCode ErrBadHeader{"wire: bad header"};
inline constexpr base::ErrorCode ErrBadMAC{"wire: bad mac"};
// Seal refuses a payload that its 16-bit length field cannot describe.
inline constexpr base::ErrorCode ErrPayloadTooLarge{"wire: payload too large"};

inline constexpr base::ErrorCode ErrRoomName{
    "wire: room name must be 1..48 ASCII letters, digits, '-' or '_'"};
inline constexpr base::ErrorCode ErrPasswordMissing{"Введите пароль (минимум 4 символа)."};
inline constexpr base::ErrorCode ErrPasswordControl{"Пароль содержит недопустимые управляющие символы."};
inline constexpr base::ErrorCode ErrPasswordSpaces{"Пароль не должен начинаться или заканчиваться пробелом."};
inline constexpr base::ErrorCode ErrPasswordTooShort{"Пароль слишком короткий — минимум 4 символа."};
inline constexpr base::ErrorCode ErrPasswordTooLong{"Пароль слишком длинный — максимум 64 символа."};
inline constexpr std::string_view kFormatGenerateRoomCode = "wire: generate room code: %w";

// The family and length errors carry the offending number in their text
// ("wire: bad address family 5") and wrap these values for identity tests.
inline constexpr base::ErrorCode ErrBadAddressFamily{"wire: bad address family"};
inline constexpr std::string_view kFormatBadAddressFamily = "wire: bad address family %d";
inline constexpr base::ErrorCode ErrBadBindOKLength{"wire: bad bind ok length"};
inline constexpr std::string_view kFormatBadBindOKLength = "wire: bad bind ok length %d";

// Refusals of the encoders: nothing is written that a receiver would misread.
inline constexpr base::ErrorCode ErrNoAddress{"wire: address without an IP"};
inline constexpr base::ErrorCode ErrTooManyPeers{"wire: too many peers for one roster"};
inline constexpr base::ErrorCode ErrLabelTooLong{"wire: room label longer than 64 bytes"};
// A request body of the wrong size, as our rendezvous service sees it.
inline constexpr base::ErrorCode ErrBadRequest{"wire: bad request body"};

}  // namespace wire
