// An invite: one line that carries a room's name and password, which a
// player copies in the room view and a friend pastes into the room-name
// field of any copy of the program, in any chat it went through:
//
//   qiv-roveru:tq-squad?p=correct%20horse
//   qiv-roveru:12345678                      (a room code without a password)
//
// Both parts are percent-encoded UTF-8: letters, digits, "-" and "_" stay
// as they are, every other byte is "%" and two upper-case hex digits, so
// spaces, slashes, Cyrillic and any other character come back exactly, and
// the line holds no character a chat would end a link at or change. What a
// chat adds around it (words before it, a full stop or a quote after it)
// is not part of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace gui {

inline constexpr std::string_view kInvitePrefix = "qiv-roveru:";
// The query key of the password.
inline constexpr std::string_view kInvitePasswordKey = "p";
// The longest invite a room can have: a name of 48 bytes and a password of
// 64 four-byte characters, each byte encoded, fit well inside.
inline constexpr std::size_t kMaxInviteBytes = 1024;
// What the room-name field takes, in UTF-16 units: a pasted invite fits
// whole with text around it. A text that fills it may have been cut.
inline constexpr std::size_t kRoomFieldLimit = 2048;

struct Invite {
  std::string room;
  std::string password;
  bool operator==(const Invite&) const = default;
};

// The invite line of a room; no "?p=" part for an empty password.
std::string EncodeInvite(std::string_view room, std::string_view password);

// The first invite in `text`: the prefix (any letter case, not inside a
// word), then the encoded parts up to the first character that cannot
// belong to them. Nothing when there is none, or when it is longer than
// kMaxInviteBytes, has no room, an encoding that is broken or does not
// give UTF-8 text without control characters, or names the password twice.
// Query keys it does not know are skipped (a later version may add some).
std::optional<Invite> FindInvite(std::string_view text);

// The length of UTF-8 text in UTF-16 units (what an edit control counts).
std::size_t Utf16Length(std::string_view text);

}  // namespace gui
