#pragma once
// TempDir: a fresh folder under $TMPDIR (or /tmp), removed with its contents
// when the object goes away.

#include <filesystem>
#include <string>
#include <string_view>

namespace quorel::base::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / relative.
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }
  // Writes a file (creating parent folders) and returns its path.
  std::filesystem::path Write(std::string_view relative, std::string_view content) const;
  // Reads a whole file; empty when missing.
  std::string Read(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace quorel::base::testing
