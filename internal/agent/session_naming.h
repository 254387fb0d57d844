#pragma once
// Names a fresh session after the first line of its first message, unless the
// workspace preferences ask for random names ("session_naming": "random") or
// the session is a scheduled run ("cron-..."), which keeps its job's name.

#include <functional>
#include <string>
#include <string_view>

#include "internal/agent/preferences.h"
#include "internal/agent/session_namer.h"

namespace quorel::agent {

// The title a first message gives: its first non-empty-trimmed line, cleaned
// and cut to 48 characters; empty when the message gives none.
std::string AutoSessionTitle(std::string_view text);

class AutoSessionNamer final : public SessionNamer {
 public:
  // `prefs` reads the workspace preferences afresh at each use.
  explicit AutoSessionNamer(std::function<Preferences()> prefs) : prefs_(std::move(prefs)) {}
  void NameFreshSession(session::Session& session, std::string_view message) override;

 private:
  std::function<Preferences()> prefs_;
};

}  // namespace quorel::agent
