// The chat frame's layout and limits, the log's bound used by the rooms
// manager, and the error values of the chat package.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/rate.h"

namespace chat {

// Frame: magic, version, sender length (1 byte), text length (2 bytes,
// big-endian), sender, text.
inline constexpr std::string_view kMagic = "QIVC";
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxSenderBytes = 64;
inline constexpr std::size_t kMaxTextBytes = 1024;

// Nickname announcement: magic, version, nickname length (1 byte, at most
// kMaxSenderBytes), nickname. A member's name as it announces itself over
// the mesh, limited as a chat frame's sender is.
inline constexpr std::string_view kNicknameMagic = "QIVN";
inline constexpr std::uint8_t kNicknameVersion = 1;
inline constexpr std::size_t kNicknameHeaderSize = 6;

// Entries a room's log keeps.
inline constexpr std::size_t kRoomLogSize = 500;

// Chat lines a room takes from one member: 20 at once, then 5 a second.
inline constexpr base::Rate kMemberChatRate{std::chrono::milliseconds(200), 20};
// Members a room's flood guard keeps count of at once.
inline constexpr std::size_t kFloodGuardMembers = 256;

// Shown for a member that sent no nickname.
inline constexpr std::string_view kAnonymousSender = "Игрок";
// The sender of the user's own lines in the local log.
inline constexpr std::string_view kOwnSender = "Вы";
inline constexpr std::string_view kFormatSystem = "[%s] • %s";
inline constexpr std::string_view kFormatChat = "[%s] %s: %s";
inline constexpr std::string_view kLineSeparator = "\r\n";

// A member shown with a tag from its key: the name, then the tag.
inline constexpr std::string_view kFormatTagged = "%s #%s";
// Hex characters of a member's label in its tag: at least this many, more
// only while two members' tags would still read the same.
inline constexpr std::size_t kMinTagChars = 4;
// What a room's name book keeps: the members heard last, and the latest
// names of each.
inline constexpr std::size_t kNameBookMembers = 64;
inline constexpr std::size_t kNamesPerMember = 8;

inline constexpr base::ErrorCode ErrEmptyText{"chat: message text is empty"};
inline constexpr base::ErrorCode ErrInvalidFrame{"chat: invalid frame"};
inline constexpr base::ErrorCode ErrTooLong{"chat: message exceeds 1024 bytes"};

}  // namespace chat
