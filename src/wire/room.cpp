// Room terms and the checks of what a user types for a room.
#include "wire/room.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "crypto/hash.h"

namespace wire {
namespace {

// Turns typed room input into a chain of values: DeriveWireRoomKey makes the room key, ServerRoom
// fits it into the label's length limits, and RoomID hashes the label to a fixed-size identifier.
// The validators test input without changing it and return an error value. Both sides must run the
// same steps on the same bytes, since a one-byte difference gives another room.
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool IsRoomNameChar(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// Looks at code points, not bytes, and covers the ASCII controls and DEL. The loop advances by the
// size DecodeRune reports.
bool HasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 0;
    const char32_t c = base::DecodeRune(s, i, &n);
    if (c < 0x20 || c == 0x7F) return true;
    i += n;
  }
  return false;
}

}  // namespace

Identifier RoomID(std::string_view server_room_label) {
  const crypto::Sha256Digest d =
      crypto::Sha256({base::AsBytes(kRoomIDContext), base::AsBytes(server_room_label)});
  Identifier id{};
  std::copy_n(d.begin(), id.size(), id.begin());
  return id;
}

std::string ServerRoom(std::string_view room_key) {
  // "abc" becomes "tq-room-abc"; even an empty key yields a non-empty label. Two long keys that
  // agree in their first 64 bytes share a label.
  if (room_key.size() < kServerRoomMin) return std::string(kServerRoomPrefix) + std::string(room_key);
  if (room_key.size() > kServerRoomMax) return std::string(room_key.substr(0, kServerRoomMax));
  return std::string(room_key);
}

std::string DeriveWireRoomKey(std::string_view room, std::string_view password) {
  const std::string_view trimmed = base::TrimSpace(room);
  // A room code typed with a password is hashed like a named room.
  if (password.empty() && ValidRoomCode(trimmed)) return std::string(trimmed);
  // Without the zero byte, room "ab" with password "c" would hash the same as room "a" with
  // password "bc".
  static constexpr std::uint8_t kSeparator[1] = {0};
  const crypto::Sha256Digest d =
      crypto::Sha256({base::AsBytes(trimmed), base::ByteView(kSeparator), base::AsBytes(password)});
  return std::string(kWireRoomKeyPrefix) + base::HexEncode(base::ByteView(d.data(), kWireRoomKeyDigestBytes));
}

bool ValidRoomCode(std::string_view text) {
  return text.size() == kRoomCodeLength && std::all_of(text.begin(), text.end(), IsAsciiDigit);
}

bool PasswordRequired(std::string_view room) { return !ValidRoomCode(base::TrimSpace(room)); }

base::Result<std::string> GenerateRoomCode(const base::RandomSource& source) {
  base::Result<std::uint64_t> n = base::RandomBelow(kRoomCodeSpan, source);
  if (!n) return base::Errorf(kFormatGenerateRoomCode, n.error());
  // The offset keeps the first digit from being 0: a draw of 0 gives 10000000.
  return base::Format("%08d", *n + kRoomCodeMin);
}

base::Error ValidateRoomName(std::string_view name) {
  // Surrounding white space passes here because DeriveWireRoomKey trims the room as well.
  const std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty() || trimmed.size() > kRoomNameMax ||
      !std::all_of(trimmed.begin(), trimmed.end(), IsRoomNameChar)) {
    return ErrRoomName;
  }
  return {};
}

base::Error ValidatePassword(std::string_view password, bool required) {
  if (password.empty()) return required ? base::Error(ErrPasswordMissing) : base::Error();
  if (HasControl(password)) return ErrPasswordControl;
  // Refused rather than trimmed, because DeriveWireRoomKey hashes the password exactly as given.
  if (base::TrimSpace(password).size() != password.size()) return ErrPasswordSpaces;
  // Counts code points: "äöüß" is 8 bytes in UTF-8 but counts as 4, just long enough.
  const std::size_t runes = base::RuneCount(password);
  if (runes < kPasswordMin) return ErrPasswordTooShort;
  if (runes > kPasswordMax) return ErrPasswordTooLong;
  return {};
}

}  // namespace wire
