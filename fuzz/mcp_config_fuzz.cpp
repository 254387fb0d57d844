// A workspace's MCP configuration (.quorel/mcp.json): any bytes give servers
// or an error, never a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/check.h"
#include "internal/mcp/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto servers = quorel::mcp::ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (servers) {
    for (const auto& server : *servers) {
      quorel::fuzz::Check(!server.command.empty());  // blank commands are skipped
    }
  }
  return 0;
}
