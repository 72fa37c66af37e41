/*
 * Converts between UTF-8 bytes and code points, and builds the trimming, lower-casing, quoting and
 * checking helpers on top. The loops over code points share one shape: DecodeRune reports a size
 * of at least 1, and adding it to the index guarantees progress through malformed bytes too. A bad
 * byte comes back as kReplacementChar with size 1, while a U+FFFD really present in the text has
 * size 3, so a caller that must tell them apart tests both. The functions share no mutable state.
 */
#include "base/text.h"

#include <limits>

namespace base {

// The caller must ensure i < s.size(), because s[i] is read unchecked. Size starts at 1 and is
// raised only after every check has passed, so a failure consumes one byte and decoding resumes at
// the next. For E2 82 AC, c goes from 0x2 to 0x82 to 0x20AC, with size 3.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* size) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  *size = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = 0;
  char32_t c = 0;
  char32_t min = 0;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2. Bytes 80 to
  // BF are continuations and fall through to the replacement character.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacementChar;
  }
  if (i + n > s.size()) return kReplacementChar;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kReplacementChar;
    c = (c << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule out everything: E0 80 80 yields 0, below its min of 0x800,
  // and F4 90 80 80 yields 0x110000, past the last code point.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacementChar;
  *size = n;
  return c;
}

void AppendUtf8(std::string* out, char32_t c) {
  // Surrogates and values above 0x10FFFF have no UTF-8 form; replacing them keeps the appended
  // bytes valid whatever the caller passes.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0, sz = 0; i < s.size(); i += sz) {
    DecodeRune(s, i, &sz);
    ++n;
  }
  return n;
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0, sz = 0; i < s.size(); i += sz) {
    // The size test lets a genuine three-byte U+FFFD pass as valid text.
    if (DecodeRune(s, i, &sz) == kReplacementChar && sz == 1) return false;
  }
  return true;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B is left out of this run of spaces because it has no width; IsInvisible covers it.
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool IsInvisible(char32_t c) {
  switch (c) {
    case 0x00AD:  // soft hyphen
    case 0x034F:  // combining grapheme joiner
    case 0x061C:  // Arabic letter mark
    case 0x115F:  // Hangul fillers
    case 0x1160:
    case 0x17B4:  // Khmer inherent vowels
    case 0x17B5:
    case 0x3164:
    case 0xFEFF:  // byte order mark, zero-width no-break space
    case 0xFFA0:
      return true;
    default:
      break;
  }
  if (c >= 0x180B && c <= 0x180F) return true;    // Mongolian selectors and vowel separator
  if (c >= 0x200B && c <= 0x200F) return true;    // zero-width space, joiners, LRM, RLM
  if (c >= 0x202A && c <= 0x202E) return true;    // embeddings and overrides
  if (c >= 0x2060 && c <= 0x206F) return true;    // word joiner, invisible operators, isolates
  if (c >= 0xFE00 && c <= 0xFE0F) return true;    // variation selectors
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;    // interlinear annotation
  if (c >= 0x1BCA0 && c <= 0x1BCA3) return true;  // shorthand format controls
  if (c >= 0x1D173 && c <= 0x1D17A) return true;  // musical formatting
  if (c >= 0xE0000 && c <= 0xE0FFF) return true;  // tags, variation selectors supplement
  return false;
}

bool IsPrint(char32_t c) {
  if (c == ' ') return true;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
  if (IsSpace(c)) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c > 0x10FFFF) return false;
  // Format characters and non-characters that would hide or reorder text.
  if (IsInvisible(c)) return false;
  // The last two code points of each plane are noncharacters. The mask ignores bit 0 and the plane
  // number, so 0xFFFE and 0x1FFFF both match.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  if (c >= 0xF0000) return false;                // private use planes
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  // A start equal to s.size() means that no visible character has been seen yet. End moves past
  // each non-space, so inner spaces stay and only the outer ones are cut. The result is a view
  // into s and must not outlive its bytes.
  std::size_t start = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0, sz = 0; i < s.size(); i += sz) {
    const char32_t c = DecodeRune(s, i, &sz);
    if (IsSpace(c)) continue;
    if (start == s.size()) start = i;
    end = i + sz;
  }
  if (start == s.size()) return s.substr(0, 0);
  return s.substr(start, end - start);
}

// Returns at least one element: empty input gives one empty string, and "a,,b" split on a comma
// gives "a", "" and "b".
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

char32_t LowerRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  // U+00D7, the multiplication sign, sits among the capitals but has no case.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    // In these two runs the capitals are odd, elsewhere in the block even: U+0139 becomes U+013A,
    // while U+0100 becomes U+0101.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
    if (c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c & 1) ? c : c + 1;
  }
  // U+03A2 is an unassigned gap between the Greek capitals.
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek
  if (c >= 0x400 && c <= 0x40F) return c + 80;                // Cyrillic Ѐ..Џ
  if (c >= 0x410 && c <= 0x42F) return c + 32;                // А..Я
  if (c >= 0x460 && c <= 0x4FF) {
    if (c >= 0x482 && c <= 0x489) return c;
    // This capital's partner lies at the end of the run rather than next to it, which shifts the
    // pairs in between to odd capitals.
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) ? c + 1 : c;
    return (c & 1) ? c : c + 1;
  }
  return c;
}

std::string UnicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0, sz = 0; i < s.size(); i += sz) {
    char32_t c = DecodeRune(s, i, &sz);
    if (c == kReplacementChar && sz == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out.push_back(s[i]);  // keep invalid bytes as they are
      continue;
    }
    AppendUtf8(&out, LowerRune(c));
  }
  return out;
}

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHexEscape(std::string* out, char prefix, std::uint32_t v, int digits) {
  out->push_back('\\');
  out->push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out->push_back(kHexDigits[(v >> shift) & 0xF]);
  }
}

void AppendEscaped(std::string* out, char32_t c, char quote) {
  // The backslash is escaped along with the quote, otherwise a literal backslash could be read as
  // the start of an escape. Only the quote in use is escaped.
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(c));
    return;
  }
  if (IsPrint(c)) {
    AppendUtf8(out, c);
    return;
  }
  switch (c) {
    case '\a':
      out->append("\\a");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    case '\v':
      out->append("\\v");
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    AppendHexEscape(out, 'x', c, 2);
  } else if (c < 0x10000) {
    AppendHexEscape(out, 'u', c, 4);
  } else {
    AppendHexEscape(out, 'U', c, 8);
  }
}
}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0, sz = 0; i < s.size(); i += sz) {
    char32_t c = DecodeRune(s, i, &sz);
    if (c == kReplacementChar && sz == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      AppendHexEscape(&out, 'x', static_cast<unsigned char>(s[i]), 2);
      continue;
    }
    AppendEscaped(&out, c, '"');
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t c) {
  std::string out = "'";
  AppendEscaped(&out, c, '\'');
  out.push_back('\'');
  return out;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0, sz = 0; i < s.size(); i += sz) {
    char32_t c = DecodeRune(s, i, &sz);
    if (c == kReplacementChar && sz == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return true;
    if (c == '=' || c == '"' || IsSpace(c) || !IsPrint(c)) return true;
  }
  return false;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0, sz = 0; i < s.size(); i += sz) {
    // Each malformed byte grows to the three bytes of U+FFFD, so the result can exceed the
    // reserved size.
    AppendUtf8(&out, DecodeRune(s, i, &sz));
  }
  return out;
}

// Accumulates the magnitude unsigned, because 2^63, the magnitude of the smallest value, does not
// fit in a signed integer. The output is written only on success.
bool ParseInt64(std::string_view s, std::int64_t* out) {
  if (s.empty()) return false;
  bool neg = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  std::uint64_t v = 0;
  const std::uint64_t limit =
      neg ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
    // Rearranged from v * 10 + d > limit so that the check itself cannot overflow. With v =
    // 922337203685477580 and the positive limit, d = 7 passes and gives the maximum, while d = 8
    // lowers the quotient to 922337203685477579 and is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

}  // namespace base
