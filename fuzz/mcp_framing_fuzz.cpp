// What an MCP server writes on its output: the input is the whole answer
// stream of a real server process (a shell that prints it and then reads its
// input away), met by the manager's start, listing and one tool call. Lines,
// log lines, JSON-RPC matching by id, tool lists and call results.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/mcp/config.h"
#include "internal/mcp/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorel;
  static const std::filesystem::path answers =
      std::filesystem::temp_directory_path() / ("quorel-fuzz-mcp-" + std::to_string(getpid()));
  if (FILE* f = std::fopen(answers.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }

  mcp::ManagerOptions options;
  options.request_timeout = std::chrono::seconds(5);
  options.max_line = 64 * 1024;
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  mcp::Manager manager(options);
  manager.Register({.name = "fuzz",
                    .command = "sh",
                    .args = {"-c", "cat \"$1\"; exec cat >/dev/null", "sh", answers.string()},
                    .env = {}});
  const base::Context ctx = base::Context::Background();
  std::vector<mcp::Tool> tools = manager.Discover(ctx);
  if (!tools.empty()) (void)manager.Execute(ctx, tools.front().full_name, R"({"q":1})");
  manager.StopAll();
  return 0;
}
