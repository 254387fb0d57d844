#pragma once
// Finding PowerShell on this machine and the usage note for its edition that
// the powershell tool's description carries. Thread-safe.

#include <string>
#include <string_view>

namespace quorel::tools {

// The path of the first executable "pwsh" on PATH, or empty when there is none.
// PowerShell is optional here: the powershell tool exists only when it is found.
std::string FindPowerShell();

// The usage note for the PowerShell found at `path` (empty: none found):
// PowerShell 7 when the file's base name contains "pwsh", else 5.1.
std::string PowerShellEditionGuide(std::string_view path);

}  // namespace quorel::tools
