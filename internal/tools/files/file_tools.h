#pragma once
// Handlers of the workspace file tools read, write, list_directory, move_file
// and delete_file, and the text forms they share. Every path argument is
// confined to the workspace of the call context first. Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::tools {

// Lines read collects at most.
inline constexpr int kReadMaxLines = 5001;
// Longest line read accepts.
inline constexpr size_t kReadMaxLineBytes = 1 << 20;
// Bytes of text a whole-file read shows.
inline constexpr size_t kMaxFileRead = 2097152;
// Files with more lines than this, read without an offset, get an outline.
inline constexpr int kReadOutlineThreshold = 500;
// Lines a ranged read without a limit shows.
inline constexpr int kReadDefaultLimit = 100;

// read {path, offset?, limit?}: the file as a fenced block, a range of it with
// "[Lines a-b of n]", or the outline of a large file.
base::Result<std::string> ReadTool(const base::Context& ctx, std::string_view args);
// write {path, content}: replaces the file (creating missing folders) and
// returns "Written N bytes to PATH" with the diff against the old content.
base::Result<std::string> WriteTool(const base::Context& ctx, std::string_view args);
// list_directory {path}: folders first, then files with sizes.
base::Result<std::string> ListDirectoryTool(const base::Context& ctx, std::string_view args);
// move_file {src, dst}: renames, creating the destination's folders.
base::Result<std::string> MoveFileTool(const base::Context& ctx, std::string_view args);
// delete_file {path}: removes a file or an empty folder.
base::Result<std::string> DeleteFileTool(const base::Context& ctx, std::string_view args);

// "1023 B", "1.5 KB", "1.0 MB", "2.0 GB".
std::string HumanSize(int64_t n);

// The outline of a large file: its line count, first 30 lines, the lines that
// begin a func/type/const/var/package declaration, its last 20 lines and a
// hint on ranged reads.
std::string FileOutline(const std::vector<std::string>& lines);

}  // namespace quorel::tools
