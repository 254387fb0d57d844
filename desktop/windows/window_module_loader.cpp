// Loads the window module the program carries: its bytes go to a memory file
// that the dynamic loader opens, so the module always matches the program
// (one file to install and to update) and GTK is mapped only here.

#include "desktop/windows/window_module.h"

#include <mutex>
#include <string_view>

#include "internal/base/carried_module.h"
#include "internal/base/log.h"

// Set by the program's link (the module's blob); absent in the tests.
extern "C" const char quorel_window_module_start[] __attribute__((weak));
extern "C" const char quorel_window_module_end[] __attribute__((weak));

namespace quorel::desktop {
namespace {

void LogFromModule(std::string_view line) { base::LogLine(line); }

base::Result<WindowModule*> LoadOnce() {
  std::string_view bytes;
  if (quorel_window_module_start != nullptr &&
      quorel_window_module_end > quorel_window_module_start) {
    bytes = {quorel_window_module_start,
             static_cast<size_t>(quorel_window_module_end - quorel_window_module_start)};
  }
  QUOREL_ASSIGN_OR_RETURN(void* handle, base::OpenCarriedModule("window", bytes));
  QUOREL_ASSIGN_OR_RETURN(void* entry, base::ModuleEntry(handle, "window", kWindowModuleEntryName));
  WindowModule* module =
      reinterpret_cast<WindowModuleEntry>(entry)(kWindowModuleVersion, &LogFromModule);
  if (module == nullptr) return base::Fail("window module: version mismatch");
  return module;
}

}  // namespace

base::Result<WindowModule*> LoadWindowModule() {
  static std::once_flag once;
  static base::Result<WindowModule*> loaded = base::Fail("window module: not loaded");
  std::call_once(once, [] { loaded = LoadOnce(); });
  return loaded;
}

}  // namespace quorel::desktop
