#pragma once
// The handler choices, "handlers.json" beside the modules root: which module
// the user chose for what (a JSON object of strings). Read again before each
// change; a broken file blocks every change until the user repairs it.
// Thread-safe.

#include <filesystem>
#include <mutex>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace quorel::modules {

inline constexpr base::ErrorId kErrChoiceBroken{"office: файл выбора обработчиков испорчен"};

class Choice {
 public:
  explicit Choice(std::filesystem::path path) : path_(std::move(path)) {}
  // Removes every choice of module `id`.
  base::Result<> Forget(const std::string& id);

 private:
  std::filesystem::path path_;
  std::mutex mu_;
};

}  // namespace quorel::modules
