// Room terms: how what a user types (an eight-digit room code, or a room
// name with a password) becomes the room key, the server room label that
// keys every envelope, and the 16-byte room identifier the servers index.
// Also the checks of room names and passwords with their user-facing texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "wire/constants.h"

namespace wire {

// A room or member identifier.
using Identifier = std::array<std::uint8_t, kIDSize>;

// The first 16 bytes of SHA-256("tq-tunnel-room-v1\0" || label).
[[nodiscard]] Identifier RoomID(std::string_view server_room_label);

// The server room label of a room key: keys under 8 bytes get the prefix
// "tq-room-", keys over 64 bytes are cut to their first 64 bytes (bytes, not
// characters: the label is also a MAC key both sides must agree on).
[[nodiscard]] std::string ServerRoom(std::string_view room_key);

// The room key of the desktop program: a room code without a password
// stays as it is; anything else becomes "qiv-" and 32 hex digits of
// SHA-256(trimmed room || 0 || password). The password is not trimmed.
[[nodiscard]] std::string DeriveWireRoomKey(std::string_view room, std::string_view password);

// Exactly 8 ASCII digits.
[[nodiscard]] bool ValidRoomCode(std::string_view text);

// False for a room code (after trimming), true for a named room.
[[nodiscard]] bool PasswordRequired(std::string_view room);

// A fresh, uniformly drawn room code 10000000..99999999. `source` is the
// random source (the system's by default); its failure is wrapped.
[[nodiscard]] base::Result<std::string> GenerateRoomCode(
    const base::RandomSource& source = base::CryptoRandom);

// ErrRoomName unless the trimmed name is 1..48 ASCII letters, digits, '-'
// or '_'.
[[nodiscard]] base::Error ValidateRoomName(std::string_view name);

// One of the ErrPassword* values, checked in this order: missing (only when
// required; an optional empty password passes), control characters, leading
// or trailing white space, fewer than 4 or more than 64 code points.
[[nodiscard]] base::Error ValidatePassword(std::string_view password, bool required);

}  // namespace wire
