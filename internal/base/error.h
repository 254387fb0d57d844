#pragma once
// Errors as values: an Error carries its full text, an optional sentinel identity
// (compared by address, like kNotFound), an optional wrapped cause and payload.

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quorel::base {

// Identity of a sentinel error. Declare each one as an `inline constexpr`
// variable; two errors match when they point at the same ErrorId object.
struct ErrorId {
  std::string_view text;
};

inline constexpr ErrorId kNotFound{"not found"};
inline constexpr ErrorId kCancelled{"context canceled"};
inline constexpr ErrorId kDeadlineExceeded{"context deadline exceeded"};
inline constexpr ErrorId kInvalidArgument{"invalid argument"};
inline constexpr ErrorId kUnavailable{"unavailable"};
inline constexpr ErrorId kPermissionDenied{"permission denied"};
inline constexpr ErrorId kInternal{"internal error"};
inline constexpr ErrorId kClosed{"closed"};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);
  // The sentinel itself, with its own text.
  Error(const ErrorId& id);  // NOLINT(google-explicit-constructor): sentinels read like values
  // A sentinel with a text of the caller's.
  Error(const ErrorId& id, std::string text);

  // Full text, causes included ("bootstrap: open db: not found").
  const std::string& What() const { return text_; }
  // The identity given at construction, if any (not the causes').
  const ErrorId* Id() const { return id_; }
  // Whether this error or any error in its cause chain has the identity.
  bool Is(const ErrorId& id) const;
  const Error* Cause() const { return cause_.get(); }

  // A new error "<prefix>: <this text>" that keeps this one as its cause.
  Error Wrap(std::string_view prefix) const;
  // A new error with the given full text that keeps `cause` as its cause
  // (the "%w" of a formatted message).
  static Error WithCause(std::string text, const Error& cause);

  // Attaches a payload (an HTTP status, say); looked up through the chain.
  Error& SetPayload(std::any payload) &;
  Error&& SetPayload(std::any payload) &&;
  template <class T>
  const T* Payload() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (const T* p = std::any_cast<T>(&e->payload_)) return p;
    }
    return nullptr;
  }

 private:
  std::string text_;
  const ErrorId* id_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::any payload_;
};

// Formats an error with an identity; the text is exactly the formatted message.
template <class... Args>
Error MakeError(const ErrorId& id, fmt::format_string<Args...> format, Args&&... args) {
  return Error(id, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
Error MakeError(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quorel::base

template <>
struct fmt::formatter<quorel::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quorel::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.What(), ctx);
  }
};
