#pragma once
// ContextFileCache: the contents of the workspace files the agent reads before
// every model call (preferences, rules, notes), kept by path and read again
// only when the file's modification time or size changes. Thread-safe; the
// lock is never held while a file is read.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quorel::agent {

class ContextFileCache {
 public:
  // The file's content; empty when it is missing or unreadable (a missing
  // file also drops its entry).
  std::string Read(const std::filesystem::path& path);
  // The file's content with the lines that carry injection markers dropped
  // (SanitizeContextFile), filtered once per content: a rules file or a note
  // of megabytes is not looked through again at every model call. Nullopt
  // when the file is missing, unreadable or empty.
  std::optional<std::string> ReadFiltered(const std::filesystem::path& path);

 private:
  struct Entry {
    std::filesystem::file_time_type mtime;
    int64_t size = 0;
    std::string content;
    std::optional<std::string> filtered;
  };
  // The entry for the file as it is now; null when it is missing or unreadable.
  Entry* Current(const std::filesystem::path& path, std::unique_lock<std::mutex>& lock);
  std::mutex mu_;
  std::map<std::filesystem::path, Entry> entries_;
};

}  // namespace quorel::agent
