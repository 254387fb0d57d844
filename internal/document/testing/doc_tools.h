#pragma once
// Test helpers: run the outside tools that read our documents back (unzip,
// xmllint, python-docx, poppler, qpdf, LibreOffice) on bytes we wrote.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::document::testing {

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs argv to its end (a few minutes at most); standard input is empty.
ToolRun RunTool(const std::vector<std::string>& argv);
// Writes bytes to a file and returns its path.
std::filesystem::path WriteFile(const std::filesystem::path& path, std::string_view bytes);
// One member of a ZIP archive (via `unzip -p`); empty when absent.
std::string ZipMember(const std::filesystem::path& zip, std::string_view name);
// The member names in archive order (via `unzip -Z1`).
std::vector<std::string> ZipNames(const std::filesystem::path& zip);

}  // namespace quorel::document::testing
