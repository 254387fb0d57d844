/*
 * Walks the colon-separated PATH for a runnable pwsh, and picks a syntax note from the file name
 * alone, without starting the program.
 */
#include "internal/tools/powershell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/text.h"

namespace quorel::tools {

std::string FindPowerShell() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::string();
  std::string_view rest = path;
  while (true) {
    size_t colon = rest.find(':');
    // On the last entry `colon` is npos, so substr takes all that remains; the loop ends only
    // after that entry has been tried.
    std::string_view dir = rest.substr(0, colon);
    // An empty entry means the current folder; the program is never looked up there.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/pwsh";
      struct stat st;
      // The regular-file test is needed because access with X_OK also succeeds on a searchable
      // directory.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::string();
}

std::string PowerShellEditionGuide(std::string_view path) {
  // Only the last path component counts, so "/opt/pwsh/powershell" gets the 5.1 note.
  std::string base = base::ToLowerAscii(std::filesystem::path(path).filename().string());
  if (!path.empty() && base.find("pwsh") != std::string::npos) {
    return "pwsh (PowerShell 7+): поддерживает &&, ||, тернарники, конвейеры как в bash. Скрипт "
           "выполняется через -Command.";
  }
  return "powershell 5.1: операторы &&, || и тернарники НЕ поддерживаются. Для цепочек используй "
         "';' и проверяй 'if ($?) { ... }'. Одна команда на строку.";
}

}  // namespace quorel::tools
