/*
 * Turns a format and a list of type-tagged arguments into text in one pass. Plain characters are
 * copied; each verb takes the next argument, gets a body from the helpers for its kind, and has it
 * padded to the width before it is appended. A format that does not fit its arguments leaves a
 * "%!" mark in the output instead of stopping, and surplus arguments are ignored. When the caller
 * passes a cause, the first %w argument that carries an error is stored there, which is how Errorf
 * learns what to wrap.
 */
#include "base/format.h"

#include <cstdio>

#include "base/text.h"

namespace base::internal {
namespace {

// Width counts code points as RuneCount sees them, not bytes. Text that is already wide enough is
// never cut, and left alignment wins over zero fill.
void Pad(std::string* out, std::string_view body, int width, bool zero, bool left) {
  const int n = static_cast<int>(RuneCount(body));
  if (width <= n) {
    out->append(body);
    return;
  }
  const auto fill = static_cast<std::size_t>(width - n);
  if (left) {
    out->append(body);
    out->append(fill, ' ');
    return;
  }
  // Zeros go between the sign and the digits: -5 with %04d becomes "-005", not "00-5".
  if (zero && !body.empty() && (body[0] == '-' || body[0] == '+')) {
    out->push_back(body[0]);
    out->append(fill, '0');
    out->append(body.substr(1));
    return;
  }
  out->append(fill, zero ? '0' : ' ');
  out->append(body);
}

std::string IntText(const FormatArg& a, int base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  bool neg = false;
  std::uint64_t v = 0;
  if (a.kind() == FormatArg::Kind::kInt) {
    neg = a.i() < 0;
    // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose magnitude
    // does not fit the signed type.
    v = neg ? 0 - static_cast<std::uint64_t>(a.i()) : static_cast<std::uint64_t>(a.i());
  } else {
    v = a.u();
  }
  std::string s;
  // Digits come out lowest first and are put in front: 255 in base 16 gives "f", then "ff". The
  // body runs at least once, so zero prints as "0".
  do {
    s.insert(s.begin(), digits[v % static_cast<std::uint64_t>(base)]);
    v /= static_cast<std::uint64_t>(base);
  } while (v != 0);
  if (neg) s.insert(s.begin(), '-');
  return s;
}

std::string ValueText(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kText:
      return std::string(a.text());
    case FormatArg::Kind::kInt:
    case FormatArg::Kind::kUint:
      return IntText(a, 10, false);
    case FormatArg::Kind::kBool:
      return a.u() ? "true" : "false";
    case FormatArg::Kind::kRune: {
      std::string s;
      AppendUtf8(&s, static_cast<char32_t>(a.u()));
      return s;
    }
    case FormatArg::Kind::kFloat: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", a.f());
      return buf;
    }
    case FormatArg::Kind::kError:
      return a.err()->String();
  }
  return {};
}

bool IsInteger(const FormatArg& a) {
  return a.kind() == FormatArg::Kind::kInt || a.kind() == FormatArg::Kind::kUint ||
         a.kind() == FormatArg::Kind::kRune;
}

}  // namespace

std::string FormatImpl(std::string_view fmt, const FormatArg* args, std::size_t n, Error* cause) {
  std::string out;
  out.reserve(fmt.size() + 16);
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out.push_back(fmt[i]);
      continue;
    }
    if (++i >= fmt.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    bool zero = false;
    bool left = false;
    // Leading zeros are flags and later digits are the width: in "%08d" the 0 sets zero fill and
    // the 8 the width, so 42 prints as "00000042".
    for (; i < fmt.size() && (fmt[i] == '0' || fmt[i] == '-'); ++i) {
      if (fmt[i] == '0') zero = true;
      if (fmt[i] == '-') left = true;
    }
    int width = 0;
    for (; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; ++i) width = width * 10 + (fmt[i] - '0');
    if (i >= fmt.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    const char verb = fmt[i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // `n` does not count the empty argument that Format and Errorf add at the end to keep their
    // array from being empty. "%d" with no argument prints "%!d(MISSING)".
    if (next >= n) {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const FormatArg& a = args[next++];
    std::string body;
    switch (verb) {
      case 'd':
        body = IsInteger(a) ? IntText(a, 10, false) : "%!d(" + ValueText(a) + ")";
        break;
      case 'x':
      case 'X':
        if (IsInteger(a)) {
          body = IntText(a, 16, verb == 'X');
        } else if (a.kind() == FormatArg::Kind::kText) {
          static constexpr char kHex[] = "0123456789abcdef";
          // Text is written byte by byte, so "hi" gives "6869". The unsigned type keeps bytes
          // above 127 from giving a negative index.
          for (unsigned char c : a.text()) {
            body.push_back(kHex[c >> 4]);
            body.push_back(kHex[c & 15]);
          }
        } else {
          body = "%!x(" + ValueText(a) + ")";
        }
        break;
      case 'q':
        body = a.kind() == FormatArg::Kind::kRune ? QuoteRune(static_cast<char32_t>(a.u()))
                                                  : Quote(ValueText(a));
        break;
      case 'w':
        // Later %w arguments print as text but do not replace the first cause. An ErrorCode
        // arrives as text with its code pointer set, so it is turned into an Error here. Format
        // passes no cause, which makes %w print like %v.
        if (cause != nullptr && !*cause) {
          if (a.kind() == FormatArg::Kind::kError) {
            *cause = *a.err();
          } else if (a.code() != nullptr) {
            *cause = Error(*a.code());
          }
        }
        body = ValueText(a);
        break;
      case 'c':
      case 's':
      case 'v':
      default:
        body = ValueText(a);
        break;
    }
    Pad(&out, body, width, zero, left);
  }
  return out;
}

}  // namespace base::internal
