#pragma once
// The pieces of a module window that need no service: expanding the declared
// arguments, the control token, a free loopback port and waiting for a port
// to answer. Thread-safe.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/modules/manifest.h"

namespace quorel::modules {

// Each element with "{port}", then "{file}", then "{token}" replaced.
std::vector<std::string> ExpandSpec(const std::vector<std::string>& spec, int port,
                                    std::string_view control_file, std::string_view token);

// Adds the pair (flag, root), both trimmed, unless either is blank or the
// pair was added before (`seen`).
void AppendRoot(std::vector<std::string>& args, std::vector<std::string>& seen,
                std::string_view flag, std::string_view root);

// The window program's arguments: the expanded controlArgs, then the read
// and write roots with the window's own flags.
std::vector<std::string> WindowArgs(const Manifest& manifest, int port,
                                    std::string_view control_file, std::string_view token);
// The window's env with "{token}" replaced; nothing when it has none.
std::optional<std::map<std::string, std::string>> BridgeEnv(const WindowSpec* window,
                                                            std::string_view token);
// Whether the window declaration asks for a control token anywhere.
bool UsesControlToken(const WindowSpec& window);

// 32 random bytes as 64 lowercase hexadecimal characters.
std::string NewControlToken();
// A port of 127.0.0.1 that was free a moment ago (the program binds it itself).
base::Result<int> FreeLoopbackPort();
// Succeeds once a TCP connection to 127.0.0.1:port is accepted, trying every
// 150 ms with 300 ms per attempt; else "nothing answered on 127.0.0.1:%d within %s".
base::Result<> WaitForPort(int port, std::chrono::milliseconds limit);

}  // namespace quorel::modules
