#pragma once
// The page's contacts tab and plugin list: the merged contacts of the
// workspace's mailing folder, the user's own additions to it, and the plugin
// manifests the page builds its tabs from.

#include <filesystem>
#include <functional>
#include <vector>

#include "desktop/bindings/bindings.h"
#include "internal/plugins/manifest.h"

namespace quorel::desktop {

// The mailing folder, looked up on every call; empty when there is none.
using MailingDirSource = std::function<std::filesystem::path()>;
// The plugin manifests, discovered on every call.
using PluginSource = std::function<std::vector<plugins::Manifest>()>;

// Adds ContactsList, ContactsUpsert and ContactsState.
void RegisterContactsBindings(Bindings& b, MailingDirSource dir);
// Adds PluginsList, which never fails.
void RegisterPluginsList(Bindings& b, PluginSource source);

}  // namespace quorel::desktop
