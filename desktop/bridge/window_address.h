#pragma once
// What a window's page is given: its address on the loopback server and the
// script that hands it the per-launch token. Shared by the windows and the
// browser mode; no GTK here.

#include <string>

namespace quorel::desktop {

// The address of a window's page: "/?view=…&env=…&window=…".
std::string WindowAddress(const std::string& origin, const std::string& window,
                          const std::string& effects, const std::string& lang,
                          bool preview_welcome);

// The script run at document start in a window's top frame: only a page of
// our own origin gets the token, whatever the view navigates to.
std::string BridgeScript(const std::string& origin, const std::string& token,
                         const std::string& label);

}  // namespace quorel::desktop
