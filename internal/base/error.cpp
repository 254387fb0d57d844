/*
 * Builds errors and links them into cause chains: Wrap goes through WithCause, which stores a copy
 * of the cause, and Is walks those links from the outermost error inwards.
 */
#include "internal/base/error.h"

namespace quorel::base {

Error::Error(std::string text) : text_(std::move(text)) {}

Error::Error(const ErrorId& id) : text_(id.text), id_(&id) {}

Error::Error(const ErrorId& id, std::string text) : text_(std::move(text)), id_(&id) {}

bool Error::Is(const ErrorId& id) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->id_ == &id) return true;
  }
  return false;
}

Error Error::Wrap(std::string_view prefix) const {
  return WithCause(fmt::format("{}: {}", prefix, text_), *this);
}

Error Error::WithCause(std::string text, const Error& cause) {
  Error e(std::move(text));
  // Copying the cause shares its own causes. The new error gets no identity or payload itself;
  // lookups find them here.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error& Error::SetPayload(std::any payload) & {
  payload_ = std::move(payload);
  return *this;
}

Error&& Error::SetPayload(std::any payload) && {
  payload_ = std::move(payload);
  return std::move(*this);
}

}  // namespace quorel::base
