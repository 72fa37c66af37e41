// Result<T>: a value or an Error. Operations that only succeed or fail
// return a plain base::Error (empty on success).
//
//   base::Result<Config> r = Parse(bytes);
//   if (!r) return r.error();
//   TRY(Validate(*r));                 // Error or Result: returns the error
//   TRY_ASSIGN(auto key, DecodeKey(s)); // binds the value on success
#pragma once

#include <tl/expected.hpp>

#include <type_traits>
#include <utility>

#include "base/error.h"

namespace base {

template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  // NOLINTBEGIN(google-explicit-constructor): errors convert implicitly so
  // that `return ErrX;` and `return base::Errorf(...)` read naturally.
  Result(Error err) : Base(tl::unexpect, std::move(err)) {}
  Result(const ErrorCode& code) : Base(tl::unexpect, Error(code)) {}
  // NOLINTEND(google-explicit-constructor)
  Result(const Base& b) : Base(b) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)

  // The error, or an empty Error on success.
  Error err() const { return this->has_value() ? Error() : this->error(); }
};

namespace internal {
inline Error ErrorOf(const Error& e) { return e; }
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r.err();
}
}  // namespace internal

}  // namespace base

#define TQ_CONCAT_INNER(a, b) a##b
#define TQ_CONCAT(a, b) TQ_CONCAT_INNER(a, b)

// Returns the error of an Error or Result expression from the enclosing
// function (whose return type is Error or Result<U>).
#define TRY(expr)                                                      \
  do {                                                                 \
    if (::base::Error tq_try_err_ = ::base::internal::ErrorOf(expr)) { \
      return tq_try_err_;                                              \
    }                                                                  \
  } while (0)

#define TRY_ASSIGN_IMPL(tmp, lhs, expr)                \
  auto tmp = (expr);                                   \
  if (!tmp.has_value()) return std::move(tmp).error(); \
  lhs = std::move(*tmp)

// Evaluates a Result expression; on error returns it, otherwise binds the
// value: TRY_ASSIGN(auto v, F()); or TRY_ASSIGN(existing, F());
#define TRY_ASSIGN(lhs, expr) TRY_ASSIGN_IMPL(TQ_CONCAT(tq_try_tmp_, __LINE__), lhs, expr)
