// Shell commands the model asks to run: the screen that decides whether the
// user is asked, over a tool call's argument text and over the text as one
// command. It reads any text in one pass without faults; a command it lets
// run unasked keeps its verdict with blanks after it; a stretch in single
// quotes holds no expansion.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/permissions/command_screen.h"
#include "internal/permissions/shell_expansion.h"

namespace {

using quorel::fuzz::Check;
using quorel::permissions::CommandNeedsApproval;
using quorel::permissions::ExpansionNeedsApproval;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& command : quorel::permissions::ShellCommandsOf(text)) {
    (void)CommandNeedsApproval(command);
  }
  const bool blank = text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
  if (!blank && !CommandNeedsApproval(text)) {
    Check(!ExpansionNeedsApproval(std::string(text) + " \t"));
  }
  if (text.find('\'') == std::string_view::npos) {
    Check(!ExpansionNeedsApproval("echo '" + std::string(text) + "'"));
  }
  return 0;
}
