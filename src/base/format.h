// printf-style formatting with the verbs the system's texts use:
//   %s text, %d decimal, %x / %02x hex, %08d zero-padded, %q quoted text (or
//   a single quoted character for a char32_t), %v a value's ordinary text,
//   %w an error's text that Errorf keeps as the cause, %% a percent sign.
// Arguments are type-checked at run time; a mismatch prints "%!verb(type)"
// rather than crashing, so a wrong format can never take a process down.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace base {

class FormatArg {
 public:
  enum class Kind { kText, kInt, kUint, kFloat, kBool, kRune, kError };

  FormatArg(std::string_view v) : kind_(Kind::kText), text_(v) {}                  // NOLINT
  FormatArg(const std::string& v) : kind_(Kind::kText), text_(v) {}                // NOLINT
  FormatArg(const char* v) : kind_(Kind::kText), text_(v) {}                       // NOLINT
  FormatArg(char32_t v) : kind_(Kind::kRune), u_(v) {}                             // NOLINT
  FormatArg(bool v) : kind_(Kind::kBool), u_(v ? 1 : 0) {}                         // NOLINT
  FormatArg(double v) : kind_(Kind::kFloat), f_(v) {}                              // NOLINT
  FormatArg(const Error& v) : kind_(Kind::kError), err_(&v) {}                     // NOLINT
  FormatArg(const ErrorCode& v) : kind_(Kind::kText), text_(v.text), code_(&v) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          !std::is_same_v<T, char32_t>,
                                      int> = 0>
  FormatArg(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = v;
    } else {
      kind_ = Kind::kUint;
      u_ = v;
    }
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  double f() const { return f_; }
  const Error* err() const { return err_; }
  const ErrorCode* code() const { return code_; }

 private:
  Kind kind_ = Kind::kText;
  std::string_view text_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  const Error* err_ = nullptr;
  const ErrorCode* code_ = nullptr;
};

namespace internal {
// Formats; when `cause` is given, stores the first %w argument there.
std::string FormatImpl(std::string_view fmt, const FormatArg* args, std::size_t n, Error* cause);
}  // namespace internal

template <class... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return internal::FormatImpl(fmt, list, sizeof...(Args), nullptr);
}

// A new error from a format. With a %w verb the result wraps that argument,
// so Is(result, cause) holds; without one it is a fresh distinct error.
template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  Error cause;
  std::string text = internal::FormatImpl(fmt, list, sizeof...(Args), &cause);
  if (cause) return Error::Wrap(std::move(text), std::move(cause));
  return Error::New(std::move(text));
}

}  // namespace base
