/*
 * Loads shared modules through the dynamic loader: carried bytes are first copied into a memory
 * file, whose /proc path is then opened just like a module file on disk, and the resulting handle
 * serves to look up an entry point.
 */
#include "internal/base/carried_module.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/unique_fd.h"

namespace quorel::base {

Result<void*> OpenModuleFile(const std::string& path) {
  // Never closed: the module's code stays mapped until the program ends.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail("{}", why != nullptr ? why : "dlopen failed");
  }
  return handle;
}

Result<void*> OpenCarriedModule(std::string_view name, std::string_view bytes) {
  if (bytes.empty()) return Fail("{} module: not built into this program", name);
  const std::string file = "quorel-" + std::string(name);
  UniqueFd fd(::memfd_create(file.c_str(), MFD_CLOEXEC));
  if (!fd) return Fail("{} module: memfd_create: {}", name, std::strerror(errno));
  // write may take only part of the bytes, so each round drops what was written and goes on with
  // the rest.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("{} module: write: {}", name, std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // The path names the open descriptor, so fd must live through this call; the loader's mapping
  // outlasts it.
  auto handle = OpenModuleFile("/proc/self/fd/" + std::to_string(fd.get()));
  if (!handle) return Fail("{} module: {}", name, handle.error().What());
  return *handle;
}

Result<void*> ModuleEntry(void* handle, std::string_view name, const char* symbol) {
  void* entry = ::dlsym(handle, symbol);
  if (entry == nullptr) return Fail("{} module: no entry", name);
  return entry;
}

}  // namespace quorel::base
