#pragma once
// Result<T>: a value or an Error (std::expected, marked nodiscard), with the
// helpers that build failures and the two propagation macros.

#include <expected>
#include <utility>

#include "internal/base/error.h"

namespace quorel::base {

template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const Error& e) : std::expected<T, Error>(std::unexpect, e) {}             // NOLINT
  Result(Error&& e) : std::expected<T, Error>(std::unexpect, std::move(e)) {}       // NOLINT
  Result(const ErrorId& id) : std::expected<T, Error>(std::unexpect, Error(id)) {}  // NOLINT
};

// Ok() for Result<void>.
inline Result<> Ok() { return {}; }

// Fail(kNotFound, "load session {}", id) / Fail("bad input {}", x).
template <class... Args>
std::unexpected<Error> Fail(const ErrorId& id, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(MakeError(id, format, std::forward<Args>(args)...));
}
template <class... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(MakeError(format, std::forward<Args>(args)...));
}

}  // namespace quorel::base

#define QUOREL_CONCAT_INNER_(a, b) a##b
#define QUOREL_CONCAT_(a, b) QUOREL_CONCAT_INNER_(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define QUOREL_RETURN_IF_ERROR(expr)                        \
  do {                                                      \
    if (auto quorel_r_ = (expr); !quorel_r_) {              \
      return std::unexpected(std::move(quorel_r_).error()); \
    }                                                       \
  } while (false)

// QUOREL_ASSIGN_OR_RETURN(Type name, expr): declares `name` from the value of
// `expr`, or returns its error from the enclosing function.
#define QUOREL_ASSIGN_OR_RETURN(decl, expr) \
  QUOREL_ASSIGN_OR_RETURN_IMPL_(QUOREL_CONCAT_(quorel_r_, __LINE__), decl, expr)
#define QUOREL_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr)      \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(tmp).value()
