// Errors are values. An Error is either empty (no error), a distinguished
// value defined once as an ErrorCode (compared by identity, allocation-free),
// or a formatted text that may wrap a cause ("%w"), keeping the cause
// reachable for Is(). Nothing here throws across a subsystem boundary.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base {

// A distinguished error value. Define each one once, as
//   inline constexpr base::ErrorCode ErrX{"pkg: text"};
// Its address is its identity, so copies of the text never compare equal.
struct ErrorCode {
  const char* text;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): `return ErrX;` must work.
  Error(const ErrorCode& code) : code_(&code) {}

  // A new error with its own identity: every Error made by the same call of
  // New compares equal to its copies and to nothing else.
  static Error New(std::string text);

  // Wraps `cause` under `text` (the full text, normally already containing
  // the cause's text where the format had "%w").
  static Error Wrap(std::string text, Error cause);

  explicit operator bool() const { return code_ != nullptr || node_ != nullptr; }
  bool ok() const { return !static_cast<bool>(*this); }

  // The whole text, wrapped causes included. Empty for no error.
  std::string_view Text() const;
  std::string String() const { return std::string(Text()); }

  // The wrapped cause, or an empty Error.
  Error Cause() const;

  // Identity: the same ErrorCode, or copies of the same New/Wrap result.
  bool Same(const Error& other) const { return code_ == other.code_ && node_ == other.node_; }

 private:
  struct Node;
  const ErrorCode* code_ = nullptr;
  std::shared_ptr<const Node> node_;

  friend bool Is(const Error& err, const Error& target);
};

// True when err, or any cause it wraps, is target.
bool Is(const Error& err, const Error& target);
inline bool Is(const Error& err, const ErrorCode& target) { return Is(err, Error(target)); }

}  // namespace base
