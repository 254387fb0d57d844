#pragma once
// TestWorkspace: a temporary workspace folder (removed afterwards) and a call
// context that carries it, for tests of the workspace tools.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::tools::testing {

class TestWorkspace {
 public:
  TestWorkspace();

  // The workspace folder with every link resolved, as the tools report paths.
  const std::string& root() const { return root_; }
  // root() + "/" + relative.
  std::string Path(std::string_view relative) const;
  // Writes a file (creating folders) and returns its path.
  std::string Write(std::string_view relative, std::string_view content) const;
  // The file's content; empty when missing.
  std::string Read(std::string_view relative) const;
  // A context carrying the workspace.
  const base::Context& ctx() const { return ctx_; }

 private:
  base::testing::TempDir dir_;
  std::string root_;
  base::Context ctx_;
};

// The JSON text of an argument object.
inline std::string Args(const nlohmann::json& args) { return args.dump(); }

}  // namespace quorel::tools::testing
