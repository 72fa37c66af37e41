/*
 * Writes a room name and an optional password as one line of text, and finds such an invite inside
 * longer text. Reading goes from the prefix to the first character an invite can't hold, checks
 * the length, then splits at the separators before decoding the parts, so an escaped separator
 * stays part of its value. A malformed part rejects the whole invite.
 */
#include "gui/invite.h"

#include "base/text.h"

namespace gui {
namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

bool Plain(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
         ch == '_';
}

// What an invite is made of after its prefix: the plain characters, the
// escapes and the query's separators.
bool InInvite(char ch) { return Plain(ch) || ch == '%' || ch == '?' || ch == '=' || ch == '&'; }

// Works on bytes, not characters: "é" is C3 A9 in UTF-8 and becomes %C3%A9. The unsigned cast
// keeps bytes above 0x7F from giving a negative index into kHex.
void Encode(std::string_view text, std::string* out) {
  for (const char ch : text) {
    if (Plain(ch)) {
      out->push_back(ch);
      continue;
    }
    const auto byte = static_cast<unsigned char>(ch);
    out->push_back('%');
    out->push_back(kHex[byte >> 4]);
    out->push_back(kHex[byte & 0x0F]);
  }
}

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// UTF-8 text without control characters (C0, DEL, C1), or nothing.
std::optional<std::string> Decode(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') {
      if (!Plain(part[i])) return std::nullopt;
      out.push_back(part[i]);
      continue;
    }
    // An escape cut off by the end of the text counts as a bad digit.
    const int hi = i + 1 < part.size() ? HexValue(part[i + 1]) : -1;
    const int lo = i + 2 < part.size() ? HexValue(part[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked only once everything is decoded, as one character may span several escapes.
  if (!base::ValidUtf8(out)) return std::nullopt;
  for (std::size_t i = 0; i < out.size();) {
    std::size_t n = 1;
    const char32_t c = base::DecodeRune(out, i, &n);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
    i += n;
  }
  return out;
}

// Where the prefix starts, not inside a word; npos when it does not occur.
std::size_t FindPrefix(std::string_view text) {
  // The offset found in the lowered copy is used on the original text, so lowering has to keep
  // every byte in place.
  const std::string lower = base::AsciiLower(text);
  for (std::size_t at = lower.find(kInvitePrefix); at != std::string::npos;
       at = lower.find(kInvitePrefix, at + 1)) {
    if (at == 0 || !Plain(text[at - 1])) return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::string EncodeInvite(std::string_view room, std::string_view password) {
  std::string out(kInvitePrefix);
  Encode(room, &out);
  if (!password.empty()) {
    out += '?';
    out += kInvitePasswordKey;
    out += '=';
    Encode(password, &out);
  }
  return out;
}

std::optional<Invite> FindInvite(std::string_view text) {
  const std::size_t at = FindPrefix(text);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + kInvitePrefix.size();
  std::size_t end = start;
  while (end < text.size() && InInvite(text[end])) ++end;
  const std::string_view body = text.substr(start, end - start);
  // The limit counts the encoded bytes, prefix included.
  if (kInvitePrefix.size() + body.size() > kMaxInviteBytes) return std::nullopt;

  const std::size_t query = body.find('?');
  // Without a question mark query is npos, and substr takes the whole body.
  auto room = Decode(body.substr(0, query));
  if (!room || room->empty()) return std::nullopt;
  Invite invite{std::move(*room), {}};
  if (query == std::string_view::npos) return invite;

  bool have_password = false;
  for (const std::string& item : base::Split(body.substr(query + 1), '&')) {
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string_view key = std::string_view(item).substr(0, eq);
    auto value = Decode(std::string_view(item).substr(eq + 1));
    if (!value) return std::nullopt;
    // Unknown keys are skipped, but only after their value has decoded.
    if (key != kInvitePasswordKey) continue;
    // A second password is refused, not left to override the first.
    if (have_password) return std::nullopt;
    have_password = true;
    invite.password = std::move(*value);
  }
  return invite;
}

// Characters from U+10000 up take a surrogate pair: "a" followed by U+1F600 counts 1 + 2 = 3.
std::size_t Utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    units += base::DecodeRune(text, i, &n) >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}

}  // namespace gui
