/*
 * Opens files and folders for reading and hands out the content of a descriptor line by line. Both
 * ways of opening pass through one check that turns away other kinds of file. The reader fills a
 * buffer in chunks, searches it for line feeds and either fails on an overlong line or returns its
 * head and skips the rest. A returned line is a view into that buffer, so it must be used before
 * the next call to Next.
 */
#include "internal/tools/files/line_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/beneath.h"

namespace quorel::tools {
namespace {

constexpr size_t kChunk = 64 * 1024;

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, and the source is set to -1 so that its
    // destructor does not close the one taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Refuses what is neither a file nor a folder and makes reads block again.
base::Result<FileHandle> CheckOpened(FileHandle handle) {
  // The handle keeps ownership, so the error returns below close the descriptor.
  const int fd = handle.fd();
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Error(std::strerror(errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return base::Error(base::kInvalidArgument, "not a regular file");
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return handle;
}

}  // namespace

base::Result<FileHandle> OpenForReading(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO, which CheckOpened then refuses;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return base::Error(base::kNotFound, std::strerror(err));
    return base::Error(std::strerror(err));
  }
  return CheckOpened(FileHandle(fd));
}

base::Result<FileHandle> OpenForReadingBeneath(int folder, std::string_view relative) {
  QUOREL_ASSIGN_OR_RETURN(base::UniqueFd fd,
                          base::OpenBeneath(folder, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0,
                                            base::BeneathLinks::kNoLinks));
  return CheckOpened(FileHandle(fd.Release()));
}

LineReader::LineReader(int fd, size_t max_line, LongLines long_lines)
    : fd_(fd), max_line_(max_line), long_lines_(long_lines) {}

// Unread bytes start at pos_, and the feed search resumes at scan_. Since dropped_ counts the
// bytes already erased, dropped_ + pos_ is the line's offset from where reading began.
base::Result<std::optional<std::string_view>> LineReader::Next() {
  cut_ = false;
  while (true) {
    if (skipping_) {
      const size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        pos_ = scan_ = nl + 1;
        skipping_ = false;
      } else {
        pos_ = scan_ = buf_.size();
        // At the end of input there is no feed to wait for; leaving the skip lets the code below
        // report the end.
        if (eof_) skipping_ = false;
      }
    }
    if (!skipping_) {
      size_t nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        std::string_view line(buf_.data() + pos_, nl - pos_);
        line_start_ = dropped_ + static_cast<int64_t>(pos_);
        if (line.size() > max_line_) {
          // pos_ does not move, so another call fails the same way.
          if (long_lines_ == LongLines::kFail) return base::Error(kLineTooLong, "line too long");
          cut_ = true;
          line = line.substr(0, max_line_);
        }
        pos_ = scan_ = nl + 1;
        // A cut line keeps a final carriage return, as there it is content and not part of the
        // line end.
        if (!cut_ && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        return std::optional<std::string_view>(line);
      }
      // No feed yet, but the line is already too long. Checking here keeps at most max_line_ bytes
      // waiting before each read, so the buffer stays within max_line_ + kChunk.
      if (buf_.size() - pos_ > max_line_) {
        if (long_lines_ == LongLines::kFail) return base::Error(kLineTooLong, "line too long");
        // The line's head is handed out; the rest is passed over as it comes.
        std::string_view line(buf_.data() + pos_, max_line_);
        line_start_ = dropped_ + static_cast<int64_t>(pos_);
        pos_ = scan_ = pos_ + max_line_;
        cut_ = skipping_ = true;
        return std::optional<std::string_view>(line);
      }
      if (eof_) {
        if (pos_ == buf_.size()) return std::optional<std::string_view>();
        // The last line has no feed. It holds at least one byte here, so back() is valid.
        std::string_view line(buf_.data() + pos_, buf_.size() - pos_);
        line_start_ = dropped_ + static_cast<int64_t>(pos_);
        pos_ = scan_ = buf_.size();
        if (line.back() == '\r') line.remove_suffix(1);
        return std::optional<std::string_view>(line);
      }
    }
    // Drop the lines already handed out before reading more.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      dropped_ += static_cast<int64_t>(pos_);
      pos_ = 0;
    }
    // The bytes kept were already searched, so the next search starts at the new ones.
    scan_ = buf_.size();
    size_t old_size = buf_.size();
    buf_.resize(old_size + kChunk);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old_size, kChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int err = errno;
      // Takes back the room added for the read, so that filler bytes are not mistaken for content.
      buf_.resize(old_size);
      return base::Error(std::strerror(err));
    }
    buf_.resize(old_size + static_cast<size_t>(n));
    if (n == 0) eof_ = true;
  }
}

}  // namespace quorel::tools
