// Unicode-aware text helpers shared by every subsystem: UTF-8 decoding,
// white space, trimming, case folding, quoting. One implementation each, so
// that every message and log line quotes and trims the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one code point at s[i]; sets `size` to the bytes consumed (at least
// 1). Invalid or truncated sequences yield kReplacementChar with size 1.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* size);
void AppendUtf8(std::string* out, char32_t c);

// Code points in s; invalid bytes count one each.
std::size_t RuneCount(std::string_view s);
bool ValidUtf8(std::string_view s);

bool IsSpace(char32_t c);  // Unicode white space (U+00A0 and U+3000 included)
bool IsPrint(char32_t c);  // printable; ASCII space is, other spaces are not
// Draws nothing by itself: zero-width spaces and joiners, direction marks,
// embeddings, overrides and isolates, the byte order mark, fillers,
// variation selectors and tag characters. Text from others can hide in
// these, or make two different names look alike.
bool IsInvisible(char32_t c);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// ASCII case folding, for keywords.
std::string AsciiLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
// Unicode lower case (Latin, Latin-1, Latin Extended-A, Greek, Cyrillic),
// for matching texts such as system messages in any language.
std::string UnicodeLower(std::string_view s);
char32_t LowerRune(char32_t c);

// Double-quoted text with backslash escapes; see QuoteRune for characters.
std::string Quote(std::string_view s);
// A single character in single quotes: ' ', '\t', '\''.
std::string QuoteRune(char32_t c);

// Whether a log value must be quoted: empty, or containing a space, '=', '"'
// or a non-printable character.
bool NeedsQuoting(std::string_view s);

// Valid UTF-8, with invalid bytes replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// Parses a decimal integer with optional sign, like strconv.ParseInt.
// Returns false on syntax error or overflow.
bool ParseInt64(std::string_view s, std::int64_t* out);

}  // namespace base
