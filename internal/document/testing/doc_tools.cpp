/*
 * Runs command line tools for tests and hands back their output, and writes the files those tools
 * read. The ZIP helpers go through RunTool and use only its output, so a failed unzip is not
 * reported apart from what it printed.
 */
#include "internal/document/testing/doc_tools.h"

#include <fstream>

#include "internal/base/context.h"
#include "internal/base/process.h"

namespace quorel::document::testing {

ToolRun RunTool(const std::vector<std::string>& argv) {
  base::ProcessOptions options;
  options.argv = argv;
  options.timeout = std::chrono::minutes(4);
  options.stdout_cap = 64 << 20;
  auto result = base::RunProcess(base::Context::Background(), options);
  // Exit code -1 marks a run that gave no result, with the reason in err.
  if (!result) return {-1, "", result.error().What()};
  return {result->exit_code, std::move(result->out), std::move(result->err)};
}

std::filesystem::path WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream closes on return, so the bytes are flushed before a caller can pass the path to a
  // tool.
  return path;
}

std::string ZipMember(const std::filesystem::path& zip, std::string_view name) {
  // unzip reads member names as patterns: "[" must be given as "[[]".
  std::string pattern;
  for (char c : name) pattern += c == '[' ? std::string("[[]") : std::string(1, c);
  return RunTool({"unzip", "-p", zip.string(), pattern}).out;
}

std::vector<std::string> ZipNames(const std::filesystem::path& zip) {
  std::vector<std::string> names;
  std::string out = RunTool({"unzip", "-Z1", zip.string()}).out;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    // Accepts a last line without a newline, and empty lines are skipped.
    if (nl == std::string::npos) nl = out.size();
    if (nl > start) names.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return names;
}

}  // namespace quorel::document::testing
