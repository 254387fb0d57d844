// Loads the window module the program carries: its bytes go to a memory file
// that the dynamic loader opens, so the module always matches the program
// (one file to install and to update) and GTK is mapped only here.

#include "desktop/windows/window_module.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "internal/base/log.h"
#include "internal/base/unique_fd.h"

// Set by the program's link (window_module_blob.S); absent in the tests.
extern "C" const char quorel_window_module_start[] __attribute__((weak));
extern "C" const char quorel_window_module_end[] __attribute__((weak));

namespace quorel::desktop {
namespace {

void LogFromModule(std::string_view line) { base::LogLine(line); }

base::Result<WindowModule*> LoadOnce() {
  if (quorel_window_module_start == nullptr || quorel_window_module_end == nullptr ||
      quorel_window_module_end <= quorel_window_module_start) {
    return base::Fail("window module: not built into this program");
  }
  base::UniqueFd fd(::memfd_create("quorel-windows", MFD_CLOEXEC));
  if (!fd) return base::Fail("window module: memfd_create: {}", std::strerror(errno));
  const char* at = quorel_window_module_start;
  while (at < quorel_window_module_end) {
    const ssize_t n = ::write(fd.get(), at, static_cast<size_t>(quorel_window_module_end - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail("window module: write: {}", std::strerror(errno));
    at += n;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
  // Never closed: the windows' code stays mapped until the program ends.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return base::Fail("window module: {}", why != nullptr ? why : "dlopen failed");
  }
  auto entry = reinterpret_cast<WindowModuleEntry>(::dlsym(handle, kWindowModuleEntryName));
  if (entry == nullptr) return base::Fail("window module: no entry");
  WindowModule* module = entry(kWindowModuleVersion, &LogFromModule);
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
