#pragma once
// The user's team-chat display name and the settings view: the default name
// from the account, applying a name before a room is created or joined, and
// the state the settings screen shows.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace quorel::teamchat {

class Store;

// Longest default display name, in code points.
inline constexpr size_t kMaxDefaultProfile = 40;

// Where the default name comes from: an environment variable (nullopt when
// unset) and the account name of the process's user (nullopt when unknown).
struct AccountSource {
  std::function<std::optional<std::string>(const char* name)> env;
  std::function<std::optional<std::string>()> account;
};
// The process's environment and getpwuid_r(getuid()).
AccountSource SystemAccount();

// USERNAME, else USER, else the account name (each trimmed), else
// "Пользователь"; at most 40 code points, trimmed again after the cut.
std::string DefaultProfileName(const AccountSource& source = SystemAccount());

// A non-blank name is stored; a blank one keeps a name set earlier, else
// stores the default name. Errors are the database's.
base::Result<> ApplyProfile(Store& store, std::string_view name,
                            const AccountSource& source = SystemAccount());

struct SettingsState {
  bool read_receipts = true;
  std::string profile;
  bool profile_set = false;
  std::string chat_transport;
  bool operator==(const SettingsState&) const = default;
};
// Each value read through its own store call.
SettingsState ReadSettingsState(Store& store);
void Write(base::JsonWriter& w, const SettingsState& s);

}  // namespace quorel::teamchat
