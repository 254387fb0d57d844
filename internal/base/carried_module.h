#pragma once
// Shared modules the program carries inside itself (the windows, the PDF
// renderer): their libraries are mapped only once a module is needed, and a
// module always matches the program that carries it (one file to install and
// to update). A module, once open, stays loaded until the program ends.

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quorel::base {

// Opens a module from its bytes: they go to a memory file named `name` that
// the dynamic loader opens. Returns the loader's handle.
Result<void*> OpenCarriedModule(std::string_view name, std::string_view bytes);

// Opens a module file (a build without the carried bytes: the tests).
Result<void*> OpenModuleFile(const std::string& path);

// The module's entry point `symbol`; an error names `name`.
Result<void*> ModuleEntry(void* handle, std::string_view name, const char* symbol);

}  // namespace quorel::base
