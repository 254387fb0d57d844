// The program's configuration file (config.json in a workspace's .quorel
// folder, which the workspace may ship), read from a real file.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/app/app_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quorel-fuzz-config-" + std::to_string(getpid()) + ".json");
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  (void)quorel::app::LoadAppConfig(path);
  return 0;
}
