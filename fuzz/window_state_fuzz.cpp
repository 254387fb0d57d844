// The module windows' record (.windows.json in the modules folder), read from a
// real file; what reads is written back, and from then on reads and writes
// back the same (the first write may mend text that is not valid UTF-8).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "internal/modules/state.h"

namespace {

bool Same(const quorel::modules::WindowRecord& a, const quorel::modules::WindowRecord& b) {
  return a.id == b.id && a.port == b.port && a.pid == b.pid && a.started == b.started &&
         a.exe == b.exe && a.document == b.document && a.token == b.token;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorel;
  static const std::filesystem::path root = [] {
    auto dir = std::filesystem::temp_directory_path() /
               ("quorel-fuzz-windows-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir;
  }();
  if (FILE* f = std::fopen(modules::StatePath(root).c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  std::vector<modules::WindowRecord> records = modules::LoadWindowState(root);
  modules::SaveWindowState(root, records);
  std::vector<modules::WindowRecord> saved = modules::LoadWindowState(root);
  fuzz::Check(saved.size() == records.size());
  modules::SaveWindowState(root, saved);
  std::vector<modules::WindowRecord> again = modules::LoadWindowState(root);
  fuzz::Check(again.size() == saved.size());
  for (size_t i = 0; i < saved.size(); ++i) {
    fuzz::Check(Same(saved[i], again[i]));
  }
  return 0;
}
