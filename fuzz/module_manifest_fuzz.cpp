// A module's manifest (module.json in a module folder a user installs).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/modules/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)quorel::modules::ParseManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
