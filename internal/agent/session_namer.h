#pragma once
// SessionNamer: gives a fresh session a name from its first message before the
// turn stores it. KeepNameSessionNamer leaves the store's name as it is.

#include <string_view>

#include "internal/session/session.h"

namespace quorel::agent {

class SessionNamer {
 public:
  virtual ~SessionNamer() = default;
  virtual void NameFreshSession(session::Session& session, std::string_view message) = 0;
};

class KeepNameSessionNamer final : public SessionNamer {
 public:
  void NameFreshSession(session::Session&, std::string_view) override {}
};

}  // namespace quorel::agent
