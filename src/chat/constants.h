// The chat frame's layout and limits, the log's bound used by the rooms
// manager, and the error values of the chat package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace chat {

// Frame: magic, version, sender length (1 byte), text length (2 bytes,
// big-endian), sender, text.
inline constexpr std::string_view kMagic = "QIVC";
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxSenderBytes = 64;
inline constexpr std::size_t kMaxTextBytes = 1024;

// Entries a room's log keeps.
inline constexpr std::size_t kRoomLogSize = 500;

// Shown for a member that sent no nickname.
inline constexpr std::string_view kAnonymousSender = "Игрок";
// The sender of the user's own lines in the local log.
inline constexpr std::string_view kOwnSender = "Вы";
inline constexpr std::string_view kFormatSystem = "[%s] • %s";
inline constexpr std::string_view kFormatChat = "[%s] %s: %s";
inline constexpr std::string_view kLineSeparator = "\r\n";

inline constexpr base::ErrorCode ErrEmptyText{"chat: message text is empty"};
inline constexpr base::ErrorCode ErrInvalidFrame{"chat: invalid frame"};
inline constexpr base::ErrorCode ErrTooLong{"chat: message exceeds 1024 bytes"};

}  // namespace chat
