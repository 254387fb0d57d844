#pragma once
// The plugin packages this program carries: their providers enter the plugin
// table once per process, before any activation reads it.

namespace quorel::app {

// Registers the provider of every plugin package built in ("mailing.registry":
// the contacts registry's `registry` tool; "team-chat": the `team_chat` tool).
// Later calls do nothing.
void RegisterPluginProviders();

}  // namespace quorel::app
