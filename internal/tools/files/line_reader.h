#pragma once
// Reading workspace files line by line with a bound on the line length, and
// opening them without ever blocking on a pipe or device. Not thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quorel::tools {

// A line longer than the reader allows.
inline constexpr base::ErrorId kLineTooLong{"line too long"};

// An open file descriptor, closed when the object goes away.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens a file for reading. Folders open (their reads fail later, like any
// read error); pipes, sockets and devices are refused ("not a regular file")
// rather than waited on. Errors carry the system's text ("No such file or
// directory"), kNotFound when the file does not exist.
base::Result<FileHandle> OpenForReading(const std::filesystem::path& path);
// The same for `relative` beneath the open folder `folder`, passing no link
// (base::BeneathLinks::kNoLinks): a link on the way fails with
// base::kLeadsOutside.
base::Result<FileHandle> OpenForReadingBeneath(int folder, std::string_view relative);

// Splits what a descriptor delivers into lines: at line feeds, with one
// carriage return before the line feed (or at the very end) dropped; a last
// line without a line feed counts, a final line feed gives no empty line.
class LineReader {
 public:
  // What Next does with a line longer than the bound: fails with
  // kLineTooLong, or gives its first `max_line` bytes (LineCut() then says
  // so) and goes on after the line's end without holding the rest.
  enum class LongLines { kFail, kCut };

  // `max_line` bounds a line's length (without its line feed).
  LineReader(int fd, size_t max_line, LongLines long_lines = LongLines::kFail);

  // The next line (valid until the next call), nullopt at the end, or an
  // error: kLineTooLong, or the system's read error.
  base::Result<std::optional<std::string_view>> Next();
  // Whether the line last returned was cut (LongLines::kCut).
  bool LineCut() const { return cut_; }
  // Where the line last returned starts, in bytes from where the descriptor
  // stood when the reader began.
  int64_t LineStart() const { return line_start_; }

 private:
  int fd_;
  size_t max_line_;
  LongLines long_lines_;
  bool cut_ = false;
  bool skipping_ = false;  // the rest of a cut line is being passed over
  std::string buf_;
  size_t pos_ = 0;   // start of the unread lines in buf_
  size_t scan_ = 0;  // where the search for the next line feed goes on
  bool eof_ = false;
  int64_t dropped_ = 0;  // bytes read and dropped from the front of buf_
  int64_t line_start_ = 0;
};

}  // namespace quorel::tools
